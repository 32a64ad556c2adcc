// The user at the login form of a loopback identity server, in a headless Chromium: the steps a person
// takes on the sign-in page, for the browser end-to-end test and for the example's sign-in without a
// display. The form is the one both loopback identity servers serve: inputs "#username" and "#password",
// a button "#submit"; escapeHTML is for the text those servers put on their pages.
#pragma once

#include <optional>
#include <string>

#include "HVXAccount/Harness/HeadlessChromium.h"

namespace hvx::harness {

// Opens `signinURL` in a new page and waits until it shows the login form; answers the page, or nullopt
// with `failure` saying why (what the page shows instead).
std::optional<HeadlessChromium::Page> openLoginForm(HeadlessChromium& browser, const std::string& signinURL,
                                                    std::string& failure);

// Types `user` and `password` into the form on `page`, submits it and waits for the identity server's
// redirect to a URL that starts with `redirectPrefix` (the application's scheme and ":"), which it
// answers; nullopt with `failure` saying why.
std::optional<std::string> submitLoginForm(HeadlessChromium& browser, const HeadlessChromium::Page& page,
                                           const std::string& user, const std::string& password,
                                           const std::string& redirectPrefix, std::string& failure);

// `text` with "&", "<", ">" and '"' written as HTML character references, for text and attribute values.
std::string escapeHTML(const std::string& text);

}  // namespace hvx::harness

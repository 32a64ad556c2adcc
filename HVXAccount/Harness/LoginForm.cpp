/*
 * Carries out a sign-in as two steps on one browser and supplies the HTML escaping for pages.
 * openLoginForm yields the page that submitLoginForm then fills in, so the calls go in that order.
 * Each returns nullopt on failure with the reason in `failure`, which a success leaves as it was.
 */
#include "HVXAccount/Harness/LoginForm.h"

namespace hvx::harness {

std::optional<HeadlessChromium::Page> openLoginForm(HeadlessChromium& browser, const std::string& signinURL,
                                                    std::string& failure) {
  auto page = browser.openPage();
  if (!page || !browser.navigate(*page, signinURL)) {
    failure = "the sign-in page did not load: " + browser.failure();
    return std::nullopt;
  }
  // navigate() has already waited for the load event, so one lookup is made, without polling.
  if (!browser.textOf(*page, "#submit")) {
    failure = "the sign-in page shows no login form: " + browser.textOf(*page, "body").value_or("(no body)");
    return std::nullopt;
  }
  return page;
}

std::optional<std::string> submitLoginForm(HeadlessChromium& browser, const HeadlessChromium::Page& page,
                                           const std::string& user, const std::string& password,
                                           const std::string& redirectPrefix, std::string& failure) {
  if (!browser.typeInto(page, "#username", user) || !browser.typeInto(page, "#password", password)) {
    failure = "cannot type into the login form: " + browser.failure();
    return std::nullopt;
  }
  // The mark comes before the click because the redirect can start while click() still waits for
  // its answer; a later mark could skip that request.
  const auto mark = browser.mark();
  if (!browser.click(page, "#submit")) {
    failure = "cannot submit the login form: " + browser.failure();
    return std::nullopt;
  }
  auto redirect = browser.waitForRequest(page, redirectPrefix, mark);
  if (!redirect) failure = "no redirect to " + redirectPrefix + ": " + browser.failure();
  return redirect;
}

std::string escapeHTML(const std::string& text) {
  std::string escaped;
  // Each input character is handled once, so an "&" just written is not escaped again: "a<b" gives
  // "a&lt;b", and "&lt;" gives "&amp;lt;".
  for (const char c : text) {
    switch (c) {
      case '&':
        escaped += "&amp;";
        break;
      case '<':
        escaped += "&lt;";
        break;
      case '>':
        escaped += "&gt;";
        break;
      case '"':
        escaped += "&quot;";
        break;
      default:
        escaped.push_back(c);
    }
  }
  return escaped;
}

}  // namespace hvx::harness

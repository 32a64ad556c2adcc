// Window: a window of the host, named for whatever the library presents on the host's behalf (the
// sign-in in the browser, the Sign in with Apple provider). The library draws nothing itself, so a window
// is only an opaque handle that it passes on: the host's own identifier of the window, for example an
// xdg-desktop-portal parent window identifier ("x11:1e00004", "wayland:<exported handle>"), or the empty
// text when the host has none to give.
//
// Immutable after creation; safe to share between threads.
#pragma once

#include <memory>
#include <string>
#include <utility>

#include "HVXAccount/Platform/Export.h"

namespace hvx::platform {

class HVX_EXPORT Window {
  struct Token {};

 public:
  // A window named by the host's `identifier` (may be empty).
  static std::shared_ptr<Window> create(std::string identifier = {}) {
    return std::make_shared<Window>(Token{}, std::move(identifier));
  }

  Window(Token, std::string identifier) : identifier_(std::move(identifier)) {}
  Window(const Window&) = delete;
  Window& operator=(const Window&) = delete;

  // The host's identifier of the window, as given at creation.
  const std::string& identifier() const { return identifier_; }

 private:
  std::string identifier_;
};

}  // namespace hvx::platform

// Workspace: the user's desktop, as far as the system needs it: opening a URL in the user's default
// browser.
//
// By default a URL is handed to `xdg-open` (the freedesktop.org opener that asks the desktop for the
// default handler), started with an argument vector and no shell, so no byte of the URL is ever read
// as a command. The host, or a test, can install an opener of its own instead: one that talks to the
// desktop portal with its parent window, a recording one, or one that drives a browser.
//
// Thread safety: openURL and setOpener may be called from any thread. An installed opener runs on the
// caller's thread of openURL and must be safe to call from any thread.
#pragma once

#include <functional>
#include <memory>

#include "HVXAccount/Platform/Export.h"
#include "HVXAccount/Platform/URL.h"
#include "HVXAccount/Platform/Window.h"

namespace hvx::platform {

class HVX_EXPORT Workspace {
 public:
  // Opens `url`; `parentWindow` (may be null) is the window the browser is opened for. Answers whether
  // the URL was handed on.
  using Opener = std::function<bool(const URL& url, const std::shared_ptr<Window>& parentWindow)>;

  Workspace() = delete;

  // Opens `url` in the default browser through the installed opener. A URL without a scheme is never
  // opened (false). The answer says only that the opener took the URL, not that a page was shown.
  static bool openURL(const URL& url, const std::shared_ptr<Window>& parentWindow = nullptr);

  // Installs `opener` for the whole process; an empty function restores xdg-open.
  static void setOpener(Opener opener);

  // The default opener: starts `xdg-open <url>` (found through PATH) with only standard input, output
  // and error inherited, and reaps it in the background without waiting for it (xdg-open may run the
  // browser in the foreground). False when it could not be started.
  static bool openWithXdgOpen(const URL& url);
};

}  // namespace hvx::platform

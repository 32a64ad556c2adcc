// HeadlessBrowserUser: the person at the browser, on a machine without a display. Installed as the
// process's browser opener (platform::Workspace), it takes each page the account opens into a headless
// Chromium (the harness's driver) on a thread of its own: on the embedded identity server's sign-in page
// it types the user's e-mail address and password and submits the form, then hands the redirect to the
// application's scheme to the desktop's handler of that scheme, as a browser does with a URL it cannot
// show; any other page (the sign-out page) it loads and reads. Safe to use from any thread.
#pragma once

#include <condition_variable>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "HVXAccount/Harness/HeadlessChromium.h"

namespace hvx::demo {

class HeadlessBrowserUser {
 public:
  // `say` shows a line of progress, `failed` why the user could not go on; both are called on the
  // user's thread.
  using Report = std::function<void(const std::string&)>;
  HeadlessBrowserUser(std::string email, std::string password, std::string authorizationURL,
                      std::string callbackScheme, Report say, Report failed);
  // Takes the opener back, lets the page under way finish (each wait of the driver is bounded) and ends
  // the browser.
  ~HeadlessBrowserUser();
  HeadlessBrowserUser(const HeadlessBrowserUser&) = delete;
  HeadlessBrowserUser& operator=(const HeadlessBrowserUser&) = delete;

  // Starts Chromium and installs the opener; false with `failure` set when Chromium does not start.
  bool start(std::string& failure);

 private:
  void run();
  void visit(const std::string& url);
  void signIn(const std::string& url);

  const std::string email_;
  const std::string password_;
  const std::string authorizationURL_;
  const std::string callbackScheme_;
  const Report say_;
  const Report failed_;
  std::unique_ptr<harness::HeadlessChromium> browser_;

  std::mutex mutex_;
  std::condition_variable changed_;
  std::deque<std::string> pages_;
  bool stopping_ = false;
  std::thread thread_;
};

}  // namespace hvx::demo

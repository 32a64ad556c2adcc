/*
 * Plays a person at a browser with one worker thread and a queue of URLs. start() brings up
 * Chromium, then the thread, then the opener, which queues a URL under mutex_ and wakes the
 * thread. run() takes the URLs in order and sends them to signIn() or visit(), so the browser
 * shows one page at a time. Results reach the owner through the say_ and failed_ callbacks, and
 * the destructor undoes the steps of start() in reverse.
 */
#include "HeadlessBrowserUser.h"

#include <utility>

#include "HVXAccount/Harness/LoginForm.h"
#include "HVXAccount/Platform/Workspace.h"
#include "SchemeHandler.h"

namespace hvx::demo {

namespace {

// Limits both the driver, which gets it at construction, and the wait for the scheme handler in
// signIn().
constexpr auto kBrowserTimeout = std::chrono::seconds(30);

// `url` without its query and fragment: what the user may see of a URL that carries a code.
std::string withoutQuery(const std::string& url) { return url.substr(0, url.find_first_of("?#")); }

}  // namespace

HeadlessBrowserUser::HeadlessBrowserUser(std::string email, std::string password,
                                         std::string authorizationURL, std::string callbackScheme, Report say,
                                         Report failed)
    : email_(std::move(email)),
      password_(std::move(password)),
      authorizationURL_(std::move(authorizationURL)),
      callbackScheme_(std::move(callbackScheme)),
      say_(std::move(say)),
      failed_(std::move(failed)) {}

HeadlessBrowserUser::~HeadlessBrowserUser() {
  // The opener goes first because it holds this object's address and would go on queueing pages
  // for a thread that is ending.
  platform::Workspace::setOpener(nullptr);
  {
    std::lock_guard lock(mutex_);
    stopping_ = true;
  }
  changed_.notify_all();
  if (thread_.joinable()) thread_.join();
  // The worker uses browser_ without a lock, so the browser may go only after the join.
  browser_.reset();
}

bool HeadlessBrowserUser::start(std::string& failure) {
  if (!harness::HeadlessChromium::executablePath()) {
    failure =
        "there is no display and no Chromium to play the user's browser (/usr/bin/chromium; scripts/setup "
        "installs it)";
    return false;
  }
  browser_ = std::make_unique<harness::HeadlessChromium>(kBrowserTimeout);
  if (!browser_->started()) {
    failure = "headless Chromium did not start: " + browser_->failure();
    return false;
  }
  thread_ = std::thread([this] { run(); });
  // Installed last, so a page cannot be queued until a browser and a thread are there to take it.
  platform::Workspace::setOpener([this](const platform::URL& url, const std::shared_ptr<platform::Window>&) {
    {
      std::lock_guard lock(mutex_);
      // False tells the caller that the page was not taken.
      if (stopping_) return false;
      pages_.push_back(url.absoluteString());
    }
    changed_.notify_all();
    return true;
  });
  return true;
}

void HeadlessBrowserUser::run() {
  for (;;) {
    std::string url;
    {
      std::unique_lock lock(mutex_);
      changed_.wait(lock, [this] { return stopping_ || !pages_.empty(); });
      // Stopping wins over waiting pages: URLs still in the queue are dropped.
      if (stopping_) return;
      url = std::move(pages_.front());
      pages_.pop_front();
    }
    // Handled outside the lock, so the opener can queue more pages meanwhile. A prefix match is
    // enough, since the query follows the path: ".../authorize?state=x" signs in, ".../logout" is
    // visited.
    if (url.rfind(authorizationURL_, 0) == 0) {
      signIn(url);
    } else {
      visit(url);
    }
  }
}

void HeadlessBrowserUser::signIn(const std::string& url) {
  std::string failure;
  const auto page = harness::openLoginForm(*browser_, url, failure);
  if (!page) {
    failed_(failure);
    return;
  }
  say_("headless Chromium shows the login form of " + withoutQuery(url) + "; typing " + email_ +
       " and the password, then submitting");
  const auto redirect =
      harness::submitLoginForm(*browser_, *page, email_, password_, callbackScheme_ + ":", failure);
  // Closed before the result is checked, so a failed login leaves no page open either.
  browser_->closePage(*page);
  if (!redirect) {
    failed_(failure);
    return;
  }
  say_("the identity server redirected the browser to " + withoutQuery(*redirect) +
       "?...; the browser hands it to the desktop");
  pid_t pid = 0;
  const int status = launchSchemeHandler(*redirect, kBrowserTimeout, pid, failure);
  if (status < 0) {
    failed_(failure);
  } else if (status != 0) {
    failed_("the handler of x-scheme-handler/" + callbackScheme_ + " (pid " + std::to_string(pid) +
            ") could not hand the callback to the demo (exit status " + std::to_string(status) + ")");
  }
}

void HeadlessBrowserUser::visit(const std::string& url) {
  const auto page = browser_->openPage();
  if (!page || !browser_->navigate(*page, url)) {
    failed_("the browser could not load " + withoutQuery(url) + ": " + browser_->failure());
    return;
  }
  const auto text = browser_->textOf(*page, "body").value_or("");
  browser_->closePage(*page);
  say_("headless Chromium loaded " + withoutQuery(url) + ": \"" + text.substr(0, 120) + "\"");
}

}  // namespace hvx::demo

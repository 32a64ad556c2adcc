// Drives Debian's headless Chromium (/usr/bin/chromium) for the browser end-to-end test and for the
// example's sign-in on a machine without a display, through the Chrome DevTools protocol over the pipe of
// --remote-debugging-pipe (JSON messages ended by a NUL byte, the browser reading descriptor 3 and writing
// descriptor 4): no WebSocket, no other program.
//
// Each browser runs in a new empty profile in a temporary directory, in a process group of its own
// that is killed when the object goes away. Every wait has a time-out; on one, the call answers
// false / nullopt and failure() says what did not arrive. Safe to use from one thread at a time; events
// are read on a thread of its own.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "HVXAccount/Harness/TemporaryDirectory.h"

namespace hvx::harness {

class HeadlessChromium {
 public:
  // The path of Debian's chromium when it is installed and executable, else nullopt.
  static std::optional<std::string> executablePath();

  // Starts the browser and waits until it answers; check started() and failure().
  explicit HeadlessChromium(std::chrono::milliseconds timeout = std::chrono::seconds(30));
  ~HeadlessChromium();
  HeadlessChromium(const HeadlessChromium&) = delete;
  HeadlessChromium& operator=(const HeadlessChromium&) = delete;

  bool started() const { return started_; }
  // What went wrong last, for messages (with the tail of the browser's standard error).
  std::string failure() const;

  // A tab of its own, attached with a session of its own (Page, Network and Runtime enabled).
  struct Page {
    std::string targetID;
    std::string sessionID;
  };
  std::optional<Page> openPage();
  // Navigates and waits for the page's load event.
  bool navigate(const Page& page, const std::string& url);
  // Focuses the element `selector` and types `text` into it.
  bool typeInto(const Page& page, const std::string& selector, const std::string& text);
  // Clicks the element `selector` (its click() method).
  bool click(const Page& page, const std::string& selector);
  // The text content of the element `selector`, or nullopt when there is none.
  std::optional<std::string> textOf(const Page& page, const std::string& selector);
  // Waits for the page to start a request whose URL begins with `prefix` (a redirect to a custom scheme
  // shows only here, as Chromium never navigates to one) and answers that URL. Counts only requests
  // after the mark() given.
  std::optional<std::string> waitForRequest(const Page& page, const std::string& prefix, std::size_t since);
  // Closes the tab and waits until the browser reports it gone.
  bool closePage(const Page& page);

  // The number of events received so far: a mark from which later waits look.
  std::size_t mark() const;

  // Sends `method` with `params` (to `sessionID`'s target, or to the browser) and waits for its answer:
  // the result object, or nullopt on an error answer or a time-out.
  std::optional<nlohmann::json> send(const std::string& method,
                                     nlohmann::json params = nlohmann::json::object(),
                                     const std::string& sessionID = {});
  // Waits for an event for which `matches` holds, among those received after `since`.
  std::optional<nlohmann::json> waitForEvent(const std::function<bool(const nlohmann::json&)>& matches,
                                             std::size_t since, const std::string& what);

 private:
  void readMessages();
  std::optional<nlohmann::json> evaluate(const Page& page, const std::string& expression);
  void fail(std::string reason);

  const std::chrono::milliseconds timeout_;
  TemporaryDirectory profile_;
  pid_t pid_ = -1;
  int toBrowser_ = -1;
  int fromBrowser_ = -1;
  bool started_ = false;
  std::thread reader_;

  mutable std::mutex mutex_;
  std::condition_variable changed_;
  std::map<long long, nlohmann::json> answers_;
  std::vector<nlohmann::json> events_;
  bool closed_ = false;
  long long nextID_ = 1;
  std::string failure_;
};

}  // namespace hvx::harness

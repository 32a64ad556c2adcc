/*
 * Runs a headless Chromium as a child process and drives it with DevTools messages over two pipes,
 * each message a JSON object ended by a NUL byte. The constructor spawns the browser and starts a
 * reader thread, which files answers by id and appends events to a list. send() blocks until the
 * answer to its own id arrives, and the page calls are built on it and on waitForEvent(). One
 * mutex guards answers, events, the closed flag and the failure text. To wait for what an action
 * causes, take mark() before the action and pass it on.
 */
#include "HVXAccount/Harness/HeadlessChromium.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstring>
#include <fstream>
#include <iterator>
#include <sstream>
#include <string_view>

extern char** environ;

namespace hvx::harness {

namespace {

constexpr const char* kExecutable = "/usr/bin/chromium";

// A pipe whose two ends are at descriptors above 9, so that moving them to 3 and 4 in the child never
// finds them there already.
bool makePipe(int ends[2]) {
  int made[2];
  if (::pipe2(made, O_CLOEXEC) != 0) return false;
  for (int i = 0; i < 2; ++i) {
    // The duplicate is the lowest free descriptor from 10 up. It is close-on-exec like the first,
    // so the browser inherits only the copies that dup2 makes at 3 and 4, which do not carry the
    // flag.
    ends[i] = ::fcntl(made[i], F_DUPFD_CLOEXEC, 10);
    ::close(made[i]);
  }
  return ends[0] >= 0 && ends[1] >= 0;
}

// A pipe may take only part of a long message: if 65536 of 100000 bytes are written, the loop goes
// on with the remaining 34464. An interrupted write is repeated; any other error ends it with
// false.
bool writeAll(int descriptor, const std::string& data) {
  const char* next = data.data();
  std::size_t left = data.size();
  while (left > 0) {
    const ssize_t written = ::write(descriptor, next, left);
    if (written < 0 && errno == EINTR) continue;
    if (written <= 0) return false;
    next += written;
    left -= static_cast<std::size_t>(written);
  }
  return true;
}

// A JSON string is also a JavaScript string literal, so a[name="q"] goes into a script as
// "a[name=\"q\"]" and cannot end the literal early. The text must be UTF-8: dump() throws on other
// bytes.
std::string quoted(const std::string& text) { return nlohmann::json(text).dump(); }

}  // namespace

std::optional<std::string> HeadlessChromium::executablePath() {
  if (::access(kExecutable, X_OK) != 0) return std::nullopt;
  return std::string(kExecutable);
}

HeadlessChromium::HeadlessChromium(std::chrono::milliseconds timeout) : timeout_(timeout) {
  const auto executable = executablePath();
  if (!executable) {
    fail(std::string(kExecutable) + " is not installed");
    return;
  }
  // A browser that has gone makes writes fail instead of ending the process.
  std::signal(SIGPIPE, SIG_IGN);
  int toBrowser[2];
  int fromBrowser[2];
  if (!makePipe(toBrowser) || !makePipe(fromBrowser)) {
    fail("cannot make the DevTools pipes");
    return;
  }
  std::vector<std::string> arguments = {*executable,
                                        "--headless",
                                        "--disable-gpu",
                                        "--disable-quic",
                                        "--no-first-run",
                                        "--no-default-browser-check",
                                        "--disable-background-networking",
                                        "--disable-component-update",
                                        "--disable-sync",
                                        "--disable-dev-shm-usage",
                                        "--no-proxy-server",
                                        "--password-store=basic",
                                        "--user-data-dir=" + profile_.path() + "/profile",
                                        "--remote-debugging-pipe"};
  // Chromium's sandbox refuses to run as root; anyone else keeps it.
  if (::geteuid() == 0) arguments.push_back("--no-sandbox");
  arguments.push_back("about:blank");
  // argv points into the strings of arguments, so nothing may be added to that vector from here
  // until the spawn.
  std::vector<char*> argv;
  for (auto& argument : arguments) argv.push_back(argument.data());
  argv.push_back(nullptr);

  const std::string standardError = profile_.path() + "/stderr.log";
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, standardError.c_str(),
                                   O_WRONLY | O_CREAT | O_TRUNC, 0600);
  // With --remote-debugging-pipe Chromium reads commands from descriptor 3 and writes answers and
  // events to 4.
  posix_spawn_file_actions_adddup2(&actions, toBrowser[0], 3);
  posix_spawn_file_actions_adddup2(&actions, fromBrowser[1], 4);
  posix_spawnattr_t attributes;
  posix_spawnattr_init(&attributes);
  // An ignored signal stays ignored across exec, so without this the browser would inherit the
  // SIG_IGN set above.
  sigset_t defaults;
  sigemptyset(&defaults);
  sigaddset(&defaults, SIGPIPE);
  posix_spawnattr_setsigdefault(&attributes, &defaults);
  // Group 0 means a new group whose id is the browser's own pid, which lets the destructor signal
  // the browser and its children together through -pid_.
  posix_spawnattr_setpgroup(&attributes, 0);
  posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETPGROUP | POSIX_SPAWN_SETSIGDEF);
  // The browser gets a session bus address where no bus listens, so it neither uses nor starts services on
  // the caller's own bus (the keyring, the accessibility bus).
  std::vector<std::string> environment;
  for (char** entry = environ; *entry; ++entry) {
    if (std::string_view(*entry).rfind("DBUS_SESSION_BUS_ADDRESS=", 0) != 0) environment.emplace_back(*entry);
  }
  environment.push_back("DBUS_SESSION_BUS_ADDRESS=unix:path=" + profile_.path() + "/no-bus");
  std::vector<char*> envp;
  for (auto& entry : environment) envp.push_back(entry.data());
  envp.push_back(nullptr);
  // posix_spawn returns the error number itself, so the message below is made from that and not
  // from errno.
  const int error =
      ::posix_spawn(&pid_, executable->c_str(), &actions, &attributes, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attributes);
  ::close(toBrowser[0]);
  ::close(fromBrowser[1]);
  // With the browser's ends closed in this process, the reader sees end of file once the last
  // process holding the other end has gone.
  toBrowser_ = toBrowser[1];
  fromBrowser_ = fromBrowser[0];
  if (error != 0) {
    // The destructor signals and reaps only a positive pid, so a failed spawn leaves it just the
    // pipe ends to close.
    pid_ = -1;
    fail("cannot start " + *executable + ": " + std::string(std::strerror(error)));
    return;
  }
  reader_ = std::thread([this] { readMessages(); });
  // The first answer shows that the browser is up. Target discovery makes it report
  // Target.targetDestroyed, which closePage() waits for. If either fails, started_ stays false and
  // the destructor goes straight to the kill.
  started_ = send("Browser.getVersion").has_value() &&
             send("Target.setDiscoverTargets", {{"discover", true}}).has_value();
}

HeadlessChromium::~HeadlessChromium() {
  if (pid_ > 0) {
    if (started_) {
      send("Browser.close");
      std::unique_lock lock(mutex_);
      changed_.wait_for(lock, timeout_, [this] { return closed_; });
    }
    // The whole group, renderers included, while the browser's pid is still reserved (not yet reaped).
    ::kill(-pid_, SIGKILL);
    int status = 0;
    while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
    }
  }
  // The reader ends at end of file, after the group has been killed. Its descriptor is closed only
  // after the join, so the thread never reads from a number that has been closed or reused.
  if (toBrowser_ >= 0) ::close(toBrowser_);
  if (reader_.joinable()) reader_.join();
  if (fromBrowser_ >= 0) ::close(fromBrowser_);
}

std::string HeadlessChromium::failure() const {
  std::string text;
  {
    std::lock_guard lock(mutex_);
    text = failure_;
  }
  std::ifstream log(profile_.path() + "/stderr.log");
  std::string errors((std::istreambuf_iterator<char>(log)), std::istreambuf_iterator<char>());
  // Keeps the last 2000 bytes: of a log of 5000, those from offset 3000 on.
  if (errors.size() > 2000) errors = errors.substr(errors.size() - 2000);
  if (!errors.empty()) text += "\nChromium's standard error ends with:\n" + errors;
  return text;
}

// Replaces any earlier reason. It locks mutex_ itself, so a caller must release its own lock
// first, as send() and waitForEvent() do.
void HeadlessChromium::fail(std::string reason) {
  std::lock_guard lock(mutex_);
  failure_ = std::move(reason);
}

void HeadlessChromium::readMessages() {
  std::string buffer;
  char chunk[65536];
  for (;;) {
    const ssize_t count = ::read(fromBrowser_, chunk, sizeof chunk);
    if (count < 0 && errno == EINTR) continue;
    if (count <= 0) break;
    buffer.append(chunk, static_cast<std::size_t>(count));
    std::size_t end;
    // One read may hold several messages or part of one: after {"id":1}, a NUL and {"me, the first
    // is handled and {"me waits in the buffer for the next read.
    while ((end = buffer.find('\0')) != std::string::npos) {
      auto message = nlohmann::json::parse(buffer.substr(0, end), nullptr, false);
      // Erased before the check below, so that text which is not a JSON object is dropped and the
      // loop moves on.
      buffer.erase(0, end + 1);
      if (!message.is_object()) continue;
      std::lock_guard lock(mutex_);
      if (message.contains("id") && message["id"].is_number_integer()) {
        // The id is copied out first because the message is moved into the map.
        const auto id = message["id"].get<long long>();
        answers_[id] = std::move(message);
      } else {
        events_.push_back(std::move(message));
      }
      changed_.notify_all();
    }
  }
  std::lock_guard lock(mutex_);
  // Wakes every waiter at once when the browser has gone, instead of letting each sit out its
  // timeout.
  closed_ = true;
  changed_.notify_all();
}

std::optional<nlohmann::json> HeadlessChromium::send(const std::string& method, nlohmann::json params,
                                                     const std::string& sessionID) {
  // Ids come from one counter for all sessions, so an answer is matched by id alone.
  long long id = 0;
  {
    std::lock_guard lock(mutex_);
    id = nextID_++;
  }
  nlohmann::json message = {{"id", id}, {"method", method}, {"params", std::move(params)}};
  if (!sessionID.empty()) message["sessionId"] = sessionID;
  if (!writeAll(toBrowser_, message.dump() + std::string(1, '\0'))) {
    fail("cannot send " + method + ": the browser's pipe is closed");
    return std::nullopt;
  }
  // The answer may arrive before this lock is taken; it then lies in answers_ and the wait returns
  // at once.
  std::unique_lock lock(mutex_);
  if (!changed_.wait_for(lock, timeout_, [&] { return answers_.count(id) > 0 || closed_; })) {
    lock.unlock();
    fail("Chromium did not answer " + method + " within " + std::to_string(timeout_.count()) + " ms");
    return std::nullopt;
  }
  const auto found = answers_.find(id);
  if (found == answers_.end()) {
    lock.unlock();
    fail("Chromium went away before it answered " + method);
    return std::nullopt;
  }
  nlohmann::json answer = std::move(found->second);
  answers_.erase(found);
  lock.unlock();
  if (answer.contains("error")) {
    fail(method + " failed: " + answer["error"].dump());
    return std::nullopt;
  }
  return answer.value("result", nlohmann::json::object());
}

// With 12 events stored this gives 12, the index the next event will take. Events are only
// appended, so a mark stays valid.
std::size_t HeadlessChromium::mark() const {
  std::lock_guard lock(mutex_);
  return events_.size();
}

std::optional<nlohmann::json> HeadlessChromium::waitForEvent(
    const std::function<bool(const nlohmann::json&)>& matches, std::size_t since, const std::string& what) {
  std::unique_lock lock(mutex_);
  std::size_t next = since;
  std::optional<nlohmann::json> found;
  // next survives between wake-ups, so each event is tested once. matches runs with mutex_ held
  // and must not call back into this object. closed_ is looked at after the events, so one that
  // came just before the browser went is still found.
  const bool arrived = changed_.wait_for(lock, timeout_, [&] {
    for (; next < events_.size(); ++next) {
      if (matches(events_[next])) {
        found = events_[next];
        return true;
      }
    }
    return closed_;
  });
  lock.unlock();
  if (!found) {
    fail(arrived ? "Chromium went away before " + what
                 : "Chromium did not report " + what + " within " + std::to_string(timeout_.count()) + " ms");
  }
  return found;
}

std::optional<HeadlessChromium::Page> HeadlessChromium::openPage() {
  const auto target = send("Target.createTarget", {{"url", "about:blank"}});
  if (!target || !target->contains("targetId")) return std::nullopt;
  Page page{(*target)["targetId"].get<std::string>(), {}};
  // With flatten, messages of this page carry its sessionId at their top level, where send()
  // writes it and the event filters read it.
  const auto attached = send("Target.attachToTarget", {{"targetId", page.targetID}, {"flatten", true}});
  if (!attached || !attached->contains("sessionId")) return std::nullopt;
  page.sessionID = (*attached)["sessionId"].get<std::string>();
  for (const char* domain : {"Page.enable", "Network.enable", "Runtime.enable"}) {
    if (!send(domain, nlohmann::json::object(), page.sessionID)) return std::nullopt;
  }
  return page;
}

bool HeadlessChromium::navigate(const Page& page, const std::string& url) {
  // Marked before the command, since the load event can arrive ahead of the wait below.
  const std::size_t since = mark();
  const auto navigated = send("Page.navigate", {{"url", url}}, page.sessionID);
  if (!navigated) return false;
  if (navigated->contains("errorText")) {
    fail("Page.navigate to " + url + " failed: " + (*navigated)["errorText"].dump());
    return false;
  }
  return waitForEvent(
             [&](const nlohmann::json& event) {
               return event.value("method", "") == "Page.loadEventFired" &&
                      event.value("sessionId", "") == page.sessionID;
             },
             since, "the load of " + url)
      .has_value();
}

std::optional<nlohmann::json> HeadlessChromium::evaluate(const Page& page, const std::string& expression) {
  const auto evaluated =
      send("Runtime.evaluate", {{"expression", expression}, {"returnByValue", true}}, page.sessionID);
  if (!evaluated) return std::nullopt;
  // A script that throws still gets a normal answer, so send() does not report it.
  if (evaluated->contains("exceptionDetails")) {
    fail("the page threw: " + (*evaluated)["exceptionDetails"].dump());
    return std::nullopt;
  }
  // An undefined result has no "value" and becomes JSON null; nullopt is kept for failure.
  return evaluated->value("result", nlohmann::json::object()).value("value", nlohmann::json());
}

bool HeadlessChromium::typeInto(const Page& page, const std::string& selector, const std::string& text) {
  // Input.insertText goes to whatever has the focus, so the script confirms that the element
  // really took it.
  const auto focused = evaluate(page, "(() => { const e = document.querySelector(" + quoted(selector) +
                                          "); if (!e) return false; e.focus(); "
                                          "return document.activeElement === e; })()");
  if (!focused || *focused != true) {
    fail("no element " + selector + " to type into");
    return false;
  }
  return send("Input.insertText", {{"text", text}}, page.sessionID).has_value();
}

bool HeadlessChromium::click(const Page& page, const std::string& selector) {
  const auto clicked = evaluate(page, "(() => { const e = document.querySelector(" + quoted(selector) +
                                          "); if (!e) return false; e.click(); return true; })()");
  if (!clicked || *clicked != true) {
    fail("no element " + selector + " to click");
    return false;
  }
  return true;
}

std::optional<std::string> HeadlessChromium::textOf(const Page& page, const std::string& selector) {
  const auto text = evaluate(page, "(() => { const e = document.querySelector(" + quoted(selector) +
                                       "); return e ? e.textContent : null; })()");
  // A missing element gives null and so nullopt, without recording a failure; an element without
  // text gives "".
  if (!text || !text->is_string()) return std::nullopt;
  return text->get<std::string>();
}

// since should be a mark taken before the action that causes the request; an earlier mark can
// match an older request with the same prefix.
std::optional<std::string> HeadlessChromium::waitForRequest(const Page& page, const std::string& prefix,
                                                            std::size_t since) {
  const auto event = waitForEvent(
      [&](const nlohmann::json& event) {
        if (event.value("method", "") != "Network.requestWillBeSent") return false;
        if (event.value("sessionId", "") != page.sessionID) return false;
        const auto url = event.value("params", nlohmann::json::object())
                             .value("request", nlohmann::json::object())
                             .value("url", std::string());
        return url.rfind(prefix, 0) == 0;
      },
      since, "a request to " + prefix);
  if (!event) return std::nullopt;
  return (*event)["params"]["request"]["url"].get<std::string>();
}

bool HeadlessChromium::closePage(const Page& page) {
  const std::size_t since = mark();
  if (!send("Target.closeTarget", {{"targetId", page.targetID}})) return false;
  return waitForEvent(
             [&](const nlohmann::json& event) {
               // Matched by target id in the params, not by sessionId, because this event comes
               // from the browser-wide discovery and not from the page's session.
               return event.value("method", "") == "Target.targetDestroyed" &&
                      event.value("params", nlohmann::json::object()).value("targetId", "") == page.targetID;
             },
             since, "the close of the page")
      .has_value();
}

}  // namespace hvx::harness

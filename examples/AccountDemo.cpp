// hvx-account-demo: a host of the HVXAccount library, step by step, with a line of progress for each.
//
//   1. sign in through the user's browser (xdg-open when a display is present; without one, a headless
//      Chromium plays the user) with the authorization code grant and PKCE, the callback of the app's own
//      URL scheme arriving the Linux way: desktop file, second process, local socket;
//   2. show who is signed in (the ID token's claims);
//   3. call the web service through HVXAccountHTTPSession;
//   4. wait until the access token is due for a refresh, and show that 20 parallel calls make one refresh;
//   5. start a second process that finds the sign-in in the keyring;
//   6. sign out: the keyring item is gone;
//   7. sign out of the browser.
//
// By default it runs against an identity server and web service embedded in this process
// (DemoIdentityServer); flags point it at real ones. The main thread runs a GLib main loop, which drains the
// library's main queue and receives the callback; the steps run on a thread of their own and wait for what
// the main loop delivers. Exit status: 0 when every step succeeded, 1 when one failed (with a one-line
// reason), 2 for a missing or bad flag.
#include <glib-unix.h>
#include <glib.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "DemoConfiguration.h"
#include "DemoIdentityServer.h"
#include "HVXAccount/Harness/Subprocess.h"
#include "HVXAccount/Platform/Clock.h"
#include "HVXAccount/Platform/Crypto.h"
#include "HVXAccount/Platform/Dispatch.h"
#include "HVXAccount/Platform/JWT.h"
#include "HVXAccount/Platform/Keychain.h"
#include "HVXAccount/Platform/Log.h"
#include "HVXAccount/Platform/NotificationCenter.h"
#include "HVXAccount/Platform/URL.h"
#include "HVXAccount/Platform/WebAuthenticationSession.h"
#include "HVXAccount/Source/HVXAccount.h"
#include "HVXAccount/Source/HVXAccountHTTPSession.h"
#include "HVXAccount/Source/HVXAuthentication.h"
#include "HeadlessBrowserUser.h"
#include "SchemeHandler.h"

namespace hvx::demo {

namespace {

using std::chrono::seconds;
using Seconds = std::chrono::duration<double>;

// The total in each "[n/7]" heading and in the closing line; the numbers that runSteps passes to
// step() must end at it.
constexpr int kStepCount = 7;
// Step 4 waits for exactly this many answers, so the loop that starts the calls and the wait must
// use the same number.
constexpr int kParallelCalls = 20;
// The gate refreshes a token with fewer than this many seconds left (HVXAccount.h).
constexpr double kRefreshMargin = 60;
// The embedded server's token lifetime: a little over the margin, so the wait for a refresh is short.
constexpr double kEmbeddedTokenLifetime = 65;
// The client ID and the redirect URI below go both to the embedded server and to the library's
// settings, which have to agree on them. The redirect URI's scheme is also the one registered with
// the desktop.
constexpr const char* kEmbeddedClientID = "hvx-account-demo";
constexpr const char* kEmbeddedRedirectURI = "com.halvex.hvxaccount-demo:/callback";
constexpr const char* kDefaultScope = "openid profile email offline_access";
constexpr const char* kEmbeddedUserEmail = "ada@example.com";
constexpr const char* kEmbeddedUserName = "Ada Lovelace";

// Ends the run. Steps throw it, run() or the steps' thread catches it, and its text becomes the
// one-line reason on stderr, so messages should hold no line breaks.
struct Failure : std::runtime_error {
  using std::runtime_error::runtime_error;
};

// ---- Output: whole lines, from any thread.

std::mutex gOutputMutex;

// The log sink and the final failure message take the same mutex, so lines from different threads
// do not mix. The mutex is not recursive: a caller must not already hold it.
void line(const std::string& text) {
  std::lock_guard lock(gOutputMutex);
  std::fputs((text + "\n").c_str(), stdout);
  std::fflush(stdout);
}

void detail(const std::string& text) { line("      " + text); }

void step(int number, const std::string& title) {
  line("[" + std::to_string(number) + "/" + std::to_string(kStepCount) + "] " + title);
}

// The result is cut at 1023 characters. Callers append URLs and error texts with + outside the
// call rather than passing them through the pattern.
std::string format(const char* pattern, ...) {
  char buffer[1024];
  va_list arguments;
  va_start(arguments, pattern);
  std::vsnprintf(buffer, sizeof buffer, pattern, arguments);
  va_end(arguments);
  return buffer;
}

std::string describe(const platform::Error& error) {
  return error.localizedDescription() + " (" + error.domain + " " + std::to_string(error.code) + ")";
}

// A URL as the user may see it: its query values, which carry codes and tokens, left out.
std::string redacted(const std::string& url) {
  const auto parsed = platform::URLComponents::fromString(url);
  const auto items = parsed ? parsed->queryItems() : std::nullopt;
  // Cuts at the first "?" or "#", so a fragment is dropped as well, and a URL that does not parse
  // shows no query at all. For example "app:/callback?code=abc&state=x" becomes
  // "app:/callback?code=...&state=...".
  std::string text = url.substr(0, url.find_first_of("?#"));
  if (!items) return text;
  for (std::size_t i = 0; i < items->size(); ++i) text += (i == 0 ? "?" : "&") + (*items)[i].name + "=...";
  return text;
}

// ---- Flags.

enum class BrowserChoice { Automatic, XdgOpen, Headless };

struct Options {
  BrowserChoice browser = BrowserChoice::Automatic;
  bool verbose = false;
  // Turned off as soon as one flag for a real server is given. While it is on, `settings` below
  // stays unfilled and prepare() takes its values from the embedded server.
  bool embedded = true;
  bool refusesLogin = false;
  bool webServiceDown = false;
  DemoSettings settings;
};

constexpr const char* kUsage =
    "usage: hvx-account-demo [--browser=auto|xdg-open|headless] [--verbose]\n"
    "                        [--simulate=refused-login|web-service-down]\n"
    "   or: hvx-account-demo --authorization-url=URL --token-url=URL --client-id=ID --redirect-uri=URI\n"
    "                        --web-service-url=URL [--web-service-path=PATH] [--scope=SCOPE] "
    "[--audience=AUD]\n"
    "                        [--sign-out-url=URL] [--browser=auto|xdg-open] [--verbose]\n"
    "Without the second form's flags it runs against an identity server and web service of its own.\n";

// Kept apart from Failure so that main can answer it with the usage text and exit status 2.
struct UsageError : std::runtime_error {
  using std::runtime_error::runtime_error;
};

// Checks that `text` (the value of `flag`) is an absolute URL of a scheme in `schemes`; `loopbackHTTP`
// allows http to this machine's loopback interface besides.
void checkURL(const std::string& flag, const std::string& text, bool loopbackHTTP) {
  const auto url = platform::URL::fromString(text);
  // The host check refuses text that parses but names no server, such as a relative path.
  if (!url || url->host().empty()) throw UsageError(flag + " is not an absolute URL: \"" + text + "\"");
  if (url->scheme() == "https") return;
  if (loopbackHTTP && url->scheme() == "http" && platform::isLoopbackHost(url->host())) return;
  throw UsageError(flag + " must be an https URL" +
                   std::string(loopbackHTTP ? " (or http to 127.0.0.1 or localhost)" : "") + ": \"" + text +
                   "\"");
}

// Flags for a real server are gathered in a map and judged only after the loop, so their order
// does not matter and a repeated flag keeps its last value. One such flag is enough to select the
// real server, and then the required ones must all be there.
Options parseOptions(int argc, char** argv) {
  Options options;
  std::map<std::string, std::string> real;
  const std::set<std::string> realFlags = {
      "--authorization-url", "--token-url", "--client-id", "--redirect-uri", "--web-service-url",
      "--web-service-path",  "--scope",     "--audience",  "--sign-out-url"};
  std::optional<std::string> simulate;
  for (int i = 1; i < argc; ++i) {
    std::string flag = argv[i];
    std::optional<std::string> value;
    if (const auto equals = flag.find('='); equals != std::string::npos) {
      value = flag.substr(equals + 1);
      flag.erase(equals);
    }
    // Takes the text after "=", even when it is empty, or else the next argument, whatever it
    // looks like. The second case moves `i` on, so a flag's branch must call this only once.
    const auto takeValue = [&] {
      if (value) return *value;
      if (i + 1 >= argc) throw UsageError(flag + " needs a value");
      return std::string(argv[++i]);
    };
    // "--verbose=x" does not match here and ends up as an unknown flag.
    if (flag == "--verbose" && !value) {
      options.verbose = true;
    } else if (flag == "--browser") {
      const std::string choice = takeValue();
      if (choice == "auto") {
        options.browser = BrowserChoice::Automatic;
      } else if (choice == "xdg-open") {
        options.browser = BrowserChoice::XdgOpen;
      } else if (choice == "headless") {
        options.browser = BrowserChoice::Headless;
      } else {
        throw UsageError("--browser is auto, xdg-open or headless, not \"" + choice + "\"");
      }
    } else if (flag == "--simulate") {
      simulate = takeValue();
      if (*simulate == "refused-login") {
        options.refusesLogin = true;
      } else if (*simulate == "web-service-down") {
        options.webServiceDown = true;
      } else {
        throw UsageError("--simulate is refused-login or web-service-down, not \"" + *simulate + "\"");
      }
    } else if (realFlags.count(flag)) {
      real[flag] = takeValue();
    } else {
      // Uses argv[i] because `flag` has lost everything from its "=" on.
      throw UsageError("unknown flag \"" + std::string(argv[i]) + "\"");
    }
  }
  if (real.empty()) return options;

  options.embedded = false;
  if (simulate) throw UsageError("--simulate works only with the embedded identity server");
  if (options.browser == BrowserChoice::Headless) {
    throw UsageError("--browser=headless fills in only the embedded identity server's login form");
  }
  for (const char* required :
       {"--authorization-url", "--token-url", "--client-id", "--redirect-uri", "--web-service-url"}) {
    // An empty value, as in "--client-id=", counts as missing.
    if (!real.count(required) || real[required].empty()) {
      throw UsageError(std::string(required) +
                       " is missing: a real identity server needs --authorization-url, --token-url, "
                       "--client-id, --redirect-uri and --web-service-url");
    }
  }
  DemoSettings& settings = options.settings;
  settings.authorizationURL = real["--authorization-url"];
  settings.tokenURL = real["--token-url"];
  settings.clientID = real["--client-id"];
  settings.redirectURI = real["--redirect-uri"];
  settings.webServiceURL = real["--web-service-url"];
  settings.webServicePath = real.count("--web-service-path") ? real["--web-service-path"] : "";
  settings.scope = real.count("--scope") ? real["--scope"] : kDefaultScope;
  if (real.count("--audience")) settings.audience = real["--audience"];
  if (real.count("--sign-out-url")) settings.signOutURL = real["--sign-out-url"];
  checkURL("--authorization-url", settings.authorizationURL, true);
  checkURL("--token-url", settings.tokenURL, true);
  // Unlike the identity server's URLs, the web service gets no loopback exception: it must be
  // https even on this machine.
  checkURL("--web-service-url", settings.webServiceURL, false);
  if (settings.signOutURL) checkURL("--sign-out-url", *settings.signOutURL, true);
  const auto redirect = platform::URL::fromString(settings.redirectURI);
  const std::string scheme = redirect ? redirect->scheme() : "";
  // A browser handles http, https and file URLs itself, so a callback of those schemes would not
  // reach the handler that prepare() registers. Text that does not parse gives an empty scheme and
  // is refused here too, which lets prepare() dereference the parsed redirect URI without a check.
  if (scheme.empty() || scheme == "http" || scheme == "https" || scheme == "file") {
    throw UsageError(
        "--redirect-uri must be a URL of the application's own scheme (for example "
        "com.example.app:/callback), not \"" +
        settings.redirectURI + "\"");
  }
  return options;
}

// ---- The library's log: counted refreshes, and the records themselves with --verbose.

class DemoLogSink final : public platform::LogSink {
 public:
  explicit DemoLogSink(bool verbose) : verbose_(verbose) {}
  // Every level is enabled, with or without --verbose, because write() has to see the refresh
  // record to count it; the flag governs only the printing.
  bool isEnabled(platform::LogLevel) const override { return true; }
  // The count compares the start of the unexpanded format, leading spaces included. If the
  // library's wording changes, step 4 counts no refresh and fails. The counter is atomic because
  // the steps' thread reads it while records may arrive on others.
  void write(const platform::LogRecord& record) override {
    // One record per refresh request that the identity server answered with tokens.
    if (record.format.rfind("   authentication was refreshed", 0) == 0) ++refreshes_;
    if (verbose_) {
      std::lock_guard lock(gOutputMutex);
      std::fprintf(stderr, "      [%s] %s\n", record.category.c_str(), record.message.c_str());
    }
  }
  std::size_t refreshes() const { return refreshes_; }

 private:
  const bool verbose_;
  std::atomic<std::size_t> refreshes_{0};
};

// Puts a keyring status in words that tell the user what to do. Callers deal with success first,
// and expectItemStatus with a missing item too, so those have no case here.
std::string keyringProblem(platform::KeychainStatus status) {
  switch (status) {
    case platform::errSecNotAvailable:
      return "no Secret Service answers on the session bus (scripts/demo then runs the demo in a throwaway "
             "keyring)";
    case platform::errSecInteractionNotAllowed:
      return "the keyring is locked, and the demo does not ask for its password: unlock it (for example by "
             "signing in to the desktop, or in Passwords and Keys) and run the demo again";
    case platform::errSecNoSuchKeychain:
      return "the keyring has no default collection to keep the sign-in in";
    default:
      return "the keyring failed with status " + std::to_string(status);
  }
}

// Has to name the very item the account stores its sign-in under, or the checks after sign-in and
// sign-out would look at a different one.
platform::KeychainQuery demoItem() {
  platform::KeychainQuery query;
  query.itemClass = platform::KeychainItemClass::GenericPassword;
  query.account = kDemoKeychainName;
  query.service = kDemoServiceProvider;
  return query;
}

// Reads the kernel's link instead of argv[0], so the path holds whatever the working directory or
// the way the program was started. The scheme handler and the second process both use it.
std::string executablePath() { return std::filesystem::read_symlink("/proc/self/exe").string(); }

// A variable that is set but empty counts as no display.
bool hasDisplay() {
  const char* x11 = std::getenv("DISPLAY");
  const char* wayland = std::getenv("WAYLAND_DISPLAY");
  return (x11 && *x11) || (wayland && *wayland);
}

// ---- The demo.

class Demo {
 public:
  explicit Demo(Options options) : options_(std::move(options)) {}
  int run();

 private:
  // What the main loop delivers to the steps, guarded by mutex_.
  struct Delivered {
    bool signInSucceeded = false;
    std::optional<platform::Error> signInFailed;
    std::optional<std::string> refusedCallback;  // the error of a callback without a code
    // Ends whichever wait is under way unless that wait's condition already holds, and stays set,
    // so later waits fail on it as well.
    std::optional<std::string> browserFailure;
    HVXAccountStatus status = HVXAccountStatusOffline;
    // Never cleared: after a signal, each further waitFor throws at once.
    bool interrupted = false;
  };

  void prepare();
  void runSteps();
  void checkKeyring();
  void signIn();
  void showIdentity();
  void callWebService();
  void refreshOnceForParallelCalls();
  void findSignInInSecondProcess(bool expected);
  void signOut();
  void signOutOfBrowser();
  // Returns whether a waiting sign-in session took the URL, which becomes the listener's answer.
  bool receiveCallback(const std::string& url, pid_t sender);

  // Waits until `done` holds (under the lock), throwing with `what` after `timeout`, on an interrupt, or
  // when the browser user gave up.
  void waitFor(const std::function<bool(const Delivered&)>& done, Seconds timeout, const std::string& what);
  void update(const std::function<void(Delivered&)>& change);
  // Fails with the keyring's reason unless its status for the demo's item is `expected`.
  void expectItemStatus(platform::KeychainStatus expected, const std::string& what);

  const Options options_;
  DemoSettings settings_;
  bool headless_ = false;
  // Made anew for each run with the embedded server, and empty with a real one.
  std::string password_;
  std::string scheme_;
  std::shared_ptr<DemoLogSink> logSink_;
  // Null when the demo runs against a real server. The steps test it to decide whether they can
  // also check the server's side.
  std::unique_ptr<DemoIdentityServer> server_;
  std::unique_ptr<SchemeHandlerRegistration> registration_;
  std::unique_ptr<CallbackListener> listener_;
  std::shared_ptr<DemoConfiguration> configuration_;
  std::shared_ptr<HVXAccount> account_;
  std::unique_ptr<HeadlessBrowserUser> browserUser_;
  std::shared_ptr<HVXAccountHTTPSession> webService_;
  // The number that the web service gave for the access token in step 3, or 0 if its answer had
  // none. Step 4 compares it with the numbers it gets after the refresh.
  int firstAccessTokenNumber_ = 0;

  // Guards delivered_ and also the answers that the callbacks of steps 3 and 4 collect, since
  // those are changed through update() and read in waitFor.
  std::mutex mutex_;
  std::condition_variable changed_;
  Delivered delivered_;
  GMainLoop* loop_ = nullptr;
  // Written by the steps' thread and read by the main thread only after the join, so it needs no
  // lock.
  std::optional<std::string> failure_;
};

// `change` runs with the lock held and must not call update() or waitFor() itself. An empty change
// is useful too: the embedded server's callback passes one to make waiters test their condition
// again when it depends on the server's counters.
void Demo::update(const std::function<void(Delivered&)>& change) {
  {
    std::lock_guard lock(mutex_);
    change(delivered_);
  }
  changed_.notify_all();
}

void Demo::waitFor(const std::function<bool(const Delivered&)>& done, Seconds timeout,
                   const std::string& what) {
  std::unique_lock lock(mutex_);
  const bool ended = changed_.wait_for(lock, timeout, [&] {
    return done(delivered_) || delivered_.interrupted || delivered_.browserFailure.has_value();
  });
  // An interrupt wins even when the awaited thing has happened. A browser failure counts only
  // while it has not, so a sign-in that succeeded just before the browser gave up still passes.
  if (delivered_.interrupted) throw Failure("interrupted");
  if (delivered_.browserFailure && !done(delivered_)) throw Failure(*delivered_.browserFailure);
  if (!ended) throw Failure(format("%s did not happen within %.0f s", what.c_str(), timeout.count()));
}

void Demo::expectItemStatus(platform::KeychainStatus expected, const std::string& what) {
  const auto status = platform::defaultKeychain()->copyMatching(demoItem(), nullptr);
  if (status == expected) return;
  // Success and "not found" are plain answers to whether the item exists, so the wrong one of them
  // is the step's own failure. Other statuses mean that the keyring could not answer, and its
  // reason is reported instead.
  if (status == platform::errSecSuccess || status == platform::errSecItemNotFound) throw Failure(what);
  throw Failure(keyringProblem(status));
}

// Works on the main thread: it sets up, runs the main loop while the steps run on their own
// thread, then takes everything down again whether they succeeded or not. The log sink goes in
// first, so it is there before prepare() uses the library.
int Demo::run() {
  logSink_ = std::make_shared<DemoLogSink>(options_.verbose);
  platform::setLogSink(logSink_);
  platform::setProcessLogSink(
      [](const std::string& message) { detail("the library's process log: " + message); });
  loop_ = g_main_loop_new(nullptr, FALSE);
  // The library's main queue runs whenever its descriptor is readable, between the loop's other work.
  const unsigned mainQueueWatch = g_unix_fd_add(
      platform::mainQueueFileDescriptor(), G_IO_IN,
      [](gint, GIOCondition, gpointer) {
        platform::drainMainQueue();
        return gboolean(G_SOURCE_CONTINUE);
      },
      nullptr);
  std::vector<unsigned> signalWatches;
  for (const int signal : {SIGINT, SIGTERM, SIGHUP}) {
    signalWatches.push_back(g_unix_signal_add(
        signal,
        [](gpointer data) {
          // GLib calls this from the main loop and not inside the signal handler itself, so it may
          // take the mutex. Ctrl-C therefore ends the current wait and the normal teardown still
          // runs.
          static_cast<Demo*>(data)->update([](Delivered& delivered) { delivered.interrupted = true; });
          return gboolean(G_SOURCE_CONTINUE);
        },
        this));
  }

  std::thread steps;
  try {
    // Runs before the thread exists, so when it throws there is nothing to join and the outer
    // catch leads straight to the teardown.
    prepare();
    steps = std::thread([this] {
      // An exception that left the thread's function would end the process through std::terminate,
      // before any teardown.
      try {
        runSteps();
      } catch (const std::exception& failure) {
        failure_ = failure.what();
      }
      // The quit is queued as work for the loop and not called directly. A step can fail before
      // g_main_loop_run has begun, and a quit made that early would be lost, leaving the loop
      // running for good.
      g_idle_add(
          [](gpointer loop) {
            g_main_loop_quit(static_cast<GMainLoop*>(loop));
            return gboolean(G_SOURCE_REMOVE);
          },
          loop_);
    });
    g_main_loop_run(loop_);
    // After the join no step is running, so failure_ and the members below can be used without a
    // lock.
    steps.join();
  } catch (const std::exception& failure) {
    failure_ = failure.what();
  }

  // Everything goes in the reverse order of its making, whatever step was reached; a sign-in still
  // waiting is cancelled, so no session waits for a callback that will not come.
  if (account_) {
    if (const auto session = account_->session()) session->cancel();
    // A run that failed after the sign-in leaves no sign-in behind either.
    if (failure_ && account_->hasAccessToken()) account_->signOut();
  }
  webService_.reset();
  browserUser_.reset();
  listener_.reset();
  registration_.reset();
  account_.reset();
  server_.reset();
  for (const unsigned watch : signalWatches) g_source_remove(watch);
  g_source_remove(mainQueueWatch);
  g_main_loop_unref(loop_);
  // Blocks still queued during the teardown have no loop left to run them, so they are run here.
  platform::drainMainQueue();

  if (failure_) {
    std::lock_guard lock(gOutputMutex);
    std::fprintf(stderr, "hvx-account-demo: failed: %s\n", failure_->c_str());
    return 1;
  }
  line(format("hvx-account-demo: all %d steps succeeded", kStepCount));
  return 0;
}

void Demo::prepare() {
  headless_ = options_.browser == BrowserChoice::Headless ||
              (options_.browser == BrowserChoice::Automatic && !hasDisplay());
  // parseOptions already refuses --browser=headless with a real server, so this is reached by the
  // automatic choice on a machine without a display.
  if (!options_.embedded && headless_) {
    throw Failure(
        "there is no display for your browser, which a real identity server's sign-in needs "
        "(DISPLAY or WAYLAND_DISPLAY)");
  }
  if (options_.embedded) {
    // Nine bytes encode to exactly twelve base64url characters (9 * 8 / 6), so the password needs
    // no padding.
    std::string random(9, '\0');
    if (!platform::randomBytes(reinterpret_cast<unsigned char*>(random.data()), random.size())) {
      throw Failure("no random bytes for the demo user's password");
    }
    password_ = platform::base64URLEncode(random);
    // The options are filled by position and must follow the order of the struct's members. The
    // last one wakes waitFor, so that step 7 tests the browser sign-out count again as soon as the
    // server reports something.
    server_ = std::make_unique<DemoIdentityServer>(DemoIdentityServer::Options{
        kEmbeddedClientID, kEmbeddedRedirectURI, kEmbeddedUserEmail, kEmbeddedUserName, password_,
        kEmbeddedTokenLifetime, options_.refusesLogin, options_.webServiceDown,
        [this] { update([](Delivered&) {}); }});
    // Also filled by position. The certificate file at the end is what lets step 3 accept the
    // embedded web service's self-signed certificate.
    settings_ = DemoSettings{server_->authorizationURL(),
                             server_->tokenURL(),
                             server_->signOutURL(),
                             kEmbeddedClientID,
                             kEmbeddedRedirectURI,
                             kDefaultScope,
                             std::nullopt,
                             server_->webServiceURL(),
                             "profile",
                             server_->certificateFile()};
    line("hvx-account-demo: the HVXAccount library signs a user in and calls a web service, step by step");
    detail("identity server (embedded): " + settings_.authorizationURL +
           " (login page, PKCE S256, rotating "
           "refresh tokens, access tokens of " +
           format("%.0f", kEmbeddedTokenLifetime) + " s)" +
           (options_.refusesLogin ? "; it refuses every login" : ""));
    detail("web service (embedded): " + settings_.webServiceURL +
           (options_.webServiceDown ? " (down: nothing listens there)"
                                    : " over HTTPS, with a self-signed certificate made at start"));
  } else {
    settings_ = options_.settings;
    line("hvx-account-demo: the HVXAccount library signs a user in at " + settings_.authorizationURL +
         " and calls " + settings_.webServiceURL + ", step by step");
  }
  scheme_ = platform::URL::fromString(settings_.redirectURI)->scheme();

  std::string failure;
  // The handler and the listener below are both in place before any step opens a browser, so a
  // quick callback already finds its way back. `failure` receives the reason when either returns
  // null.
  registration_ = SchemeHandlerRegistration::install(scheme_, executablePath(), failure);
  if (!registration_) throw Failure(failure);
  detail("registered " + registration_->desktopFile() + " as the handler of " + registration_->contentType());
  listener_ = CallbackListener::listen(
      [this](const std::string& url, pid_t sender) { return receiveCallback(url, sender); }, failure);
  if (!listener_) throw Failure(failure);
  detail("waiting for callbacks at " + listener_->path() + " (mode 0600, same user only)");

  configuration_ = std::make_shared<DemoConfiguration>(settings_);
  account_ = HVXAccount::accountWithConfiguration(configuration_);
}

// Notes a refusal first and only then passes the URL on to the waiting session. The printed line
// leaves out the query values, which may hold the authorization code.
bool Demo::receiveCallback(const std::string& url, pid_t sender) {
  detail(format("received the callback from process %ld: ", static_cast<long>(sender)) + redacted(url));
  const auto callback = platform::URL::fromString(url);
  if (!callback) return false;
  const auto parameters = HVXAccount::parametersFromURL(*callback);
  // A callback that carries a code is not treated as a refusal, even if it has an error as well.
  // The refusal is recorded before the session ends, so signIn() has the server's own reason at
  // hand when it wakes.
  if (const auto error = parameters.find("error"); error != parameters.end() && !parameters.count("code")) {
    const auto description = parameters.find("error_description");
    update([&](Delivered& delivered) {
      delivered.refusedCallback =
          error->second + (description != parameters.end() ? ": " + description->second : std::string());
    });
  }
  // The session waiting for this scheme ends with the URL, and the account exchanges its code.
  const bool taken = platform::WebAuthenticationSession::handleCallbackURL(*callback);
  if (!taken) detail("no sign-in was waiting for it");
  return taken;
}

// Each step builds on what the earlier ones left: the signed-in account, webService_ from step 3
// and its token number. The first exception ends the sequence, and run() cleans up.
void Demo::runSteps() {
  checkKeyring();
  step(1, "Sign in through the browser");
  signIn();
  step(2, "Who is signed in");
  showIdentity();
  step(3, "Call the web service through HVXAccountHTTPSession");
  callWebService();
  step(4, format("Wait until the access token is due, then %d parallel calls", kParallelCalls));
  refreshOnceForParallelCalls();
  step(5, "A second process finds the sign-in in the keyring");
  findSignInInSecondProcess(true);
  step(6, "Sign out");
  signOut();
  step(7, "Sign out of the browser");
  signOutOfBrowser();
}

void Demo::checkKeyring() {
  // A probe item shows whether the keyring takes the sign-in before the user signs in for nothing.
  auto probe = demoItem();
  // A name of its own keeps the probe from overwriting or deleting a stored sign-in.
  probe.account = std::string(kDemoKeychainName) + ".probe";
  auto stored = probe;
  stored.valueData = platform::KeychainBytes{};
  auto status = platform::defaultKeychain()->add(stored);
  // A duplicate means that an earlier probe was left behind, which shows just as well that the
  // keyring takes items. Both cases go on to the delete, whose status then decides.
  if (status == platform::errSecSuccess || status == platform::errSecDuplicateItem) {
    status = platform::defaultKeychain()->deleteItems(probe);
  }
  if (status != platform::errSecSuccess) throw Failure(keyringProblem(status));
  detail("the keyring (Secret Service) takes and gives back items");
  // A sign-in that an interrupted run left behind would let the account skip step 1: it goes first.
  if (account_->isAuthenticated()) {
    account_->signOut();
    detail("signed out a sign-in that an earlier run left in the keyring");
  }
}

void Demo::signIn() {
  auto observations = std::vector<platform::NotificationObservation>();
  const auto& center = platform::NotificationCenter::defaultCenter();
  // The observers are registered before the sign-in starts, so that no result can be posted
  // unseen. They only record what happened; the step itself waits further down.
  observations.push_back(center->addObserverForName(SignInSucceeded, [this](const platform::Notification&) {
    update([](Delivered& delivered) { delivered.signInSucceeded = true; });
  }));
  observations.push_back(
      center->addObserverForName(SignInFailed, [this](const platform::Notification& posted) {
        // The pointer form of any_cast gives null, and does not throw, when the posted object is
        // not an Error; a general error then stands in for it.
        const auto* error = std::any_cast<platform::Error>(&posted.object);
        update([&](Delivered& delivered) {
          delivered.signInFailed =
              error ? *error
                    : platform::Error::withDescription("HVXAccountDemo", 1, "the sign-in failed", nullptr);
        });
      }));
  auto statusObservation = account_->observeStatus(
      [this](HVXAccountStatus status) { update([&](Delivered& delivered) { delivered.status = status; }); });

  // Five minutes for a person who has to type a password, cut to 90 seconds below when the
  // headless browser does it.
  Seconds timeout = seconds(300);
  if (headless_) {
    browserUser_ = std::make_unique<HeadlessBrowserUser>(
        kEmbeddedUserEmail, password_, settings_.authorizationURL, scheme_, detail,
        [this](const std::string& failure) {
          // The driver's account of a failure ends with the browser's own log: that is for --verbose.
          if (options_.verbose) {
            std::lock_guard lock(gOutputMutex);
            std::fprintf(stderr, "%s\n", failure.c_str());
          }
          // Only the first line is kept, because it becomes the text of a Failure and so the
          // one-line reason.
          update([&](Delivered& delivered) {
            delivered.browserFailure = failure.substr(0, failure.find('\n'));
          });
        });
    detail("no display: starting headless Chromium (a new empty profile) to play the user at the browser");
    std::string failure;
    if (!browserUser_->start(failure)) throw Failure(failure);
    timeout = seconds(90);
  } else if (options_.embedded) {
    detail(std::string("your browser opens the sign-in page: sign in as ") + kEmbeddedUserEmail +
           " with the password " + password_);
  } else {
    detail("your browser opens the identity server's sign-in page: sign in there");
  }
  account_->signInWithWebBrowser(std::nullopt);
  // signInWithWebBrowser returns no result that is used here, so a missing session is how a
  // sign-in that never started is noticed.
  if (!account_->session()) throw Failure("the account opened no sign-in (the line above says why)");
  detail("opened " + redacted(account_->session()->url().absoluteString()) +
         format(" (PKCE S256); waiting up to %.0f s for the callback", timeout.count()));
  // Three things can end the wait, so that a refusal is reported at once and not after the full
  // timeout.
  waitFor(
      [](const Delivered& delivered) {
        return delivered.signInSucceeded || delivered.signInFailed || delivered.refusedCallback;
      },
      timeout, "the sign-in");
  {
    // The refusal is looked at first because it carries the server's own reason, while a failure
    // notification may accompany it. The lock is needed because the main loop may still be
    // writing.
    std::lock_guard lock(mutex_);
    if (delivered_.refusedCallback) {
      throw Failure("the identity server refused the sign-in: " + *delivered_.refusedCallback);
    }
    if (delivered_.signInFailed) {
      throw Failure("the identity server did not exchange the code: " + describe(*delivered_.signInFailed));
    }
  }
  // The success notification and the status change arrive separately. If the status came first it
  // is already recorded, and the wait returns at once.
  waitFor([](const Delivered& delivered) { return delivered.status == HVXAccountStatusSignedIn; },
          seconds(10), "the status change to signed in");
  // Asks the keyring itself, so an account that is signed in only in memory does not pass.
  expectItemStatus(platform::errSecSuccess, "the sign-in was not stored in the keyring");
  detail(
      "the code was exchanged with the PKCE verifier; the account is signed in and its token record is in "
      "the keyring");
}

void Demo::showIdentity() {
  detail("userName " + account_->userName().value_or("(none)") + ", emailAddress " +
         account_->emailAddress().value_or("(none)") + ", halvexID " +
         account_->halvexID().value_or("(none)") + ", isHalvexEmployee " +
         (account_->isHalvexEmployee() ? "yes" : "no"));
  const auto record = account_->authentication();
  const auto idToken = record ? platform::stringValue(record->jwt()) : std::nullopt;
  // Stays empty when there is no ID token to decode, and then the failure message gives no further
  // reason.
  std::string problem;
  const auto decoded = idToken ? platform::JWT::decode(*idToken, &problem) : std::nullopt;
  if (!decoded)
    throw Failure("the sign-in has no readable ID token" + (problem.empty() ? "" : ": " + problem));
  detail("the ID token's claims:");
  for (const auto& [name, value] : decoded->body().items()) {
    // Strings are printed without JSON quotes; numbers, arrays and other values as JSON text.
    detail("  " + name + ": " + (value.is_string() ? value.get<std::string>() : value.dump()));
  }
}

void Demo::callWebService() {
  auto configuration = platform::URLSessionConfiguration::defaultSessionConfiguration();
  // With the embedded service this is the file of its self-signed certificate; parseOptions does
  // not set it for a real one.
  configuration.TLSTrustedCertificatesFile = settings_.webServiceCertificateFile;
  webService_ = HVXAccountHTTPSession::initWithAccount(
      account_, platform::URL::fromString(settings_.webServiceURL), configuration);
  if (!webService_)
    throw Failure("no HTTP session for " + settings_.webServiceURL + " (the line above says why)");
  struct Answer {
    bool done = false;
    std::optional<platform::Value> value;
    std::optional<platform::Error> error;
  };
  // Shared with the completion, because an answer may arrive after the wait has timed out and this
  // method has been left.
  auto answer = std::make_shared<Answer>();
  detail("GET " + settings_.webServiceURL + "/" + settings_.webServicePath + " with the access token");
  webService_->GET(
      settings_.webServicePath, std::nullopt,
      [this, answer](std::optional<platform::Value> value, std::optional<platform::Error> error) {
        // Written inside update(), hence under the same mutex that waitFor holds when it reads
        // `done`. Nothing writes to the answer afterwards, so the lines below read it without a
        // lock.
        update([&](Delivered&) { *answer = {true, std::move(value), std::move(error)}; });
      });
  waitFor([&](const Delivered&) { return answer->done; }, seconds(60), "the web service's answer");
  if (answer->error) throw Failure("the web service did not answer: " + describe(*answer->error));
  detail("the web service answered: " + (answer->value ? answer->value->dump() : std::string("(no JSON)")));
  if (answer->value && answer->value->is_object())
    firstAccessTokenNumber_ = answer->value->value("accessToken", 0);
}

// Brings the access token to the point where it needs a refresh, starts all calls together, then
// checks that they shared one. There are three cases: plenty of time left, a little over the
// margin, or already due, which needs no preparation.
void Demo::refreshOnceForParallelCalls() {
  const auto record = account_->authentication();
  const auto expiry = record ? record->expirationDate() : std::nullopt;
  if (!expiry) throw Failure("the token record has no expiry");
  const double left = platform::timeIntervalBetween(platform::currentDate(), *expiry);
  // With 3600 s left, 3540 is over 30 and the token is marked as due. The embedded server's 65 s
  // token has at most 5 s over the margin, so it takes the waiting branch.
  if (left - kRefreshMargin > 30) {
    // A real server's tokens live long: rather than wait an hour, mark the token as due.
    account_->setNeedsRefresh();
    detail(format(
        "the access token has %.0f s left; rather than wait, the account is told it needs a refresh", left));
  } else if (left > kRefreshMargin) {
    // The extra half second takes the token below the margin and not just onto it: with 64 s left
    // the wait is 4.5 s, after which 59.5 s remain.
    const double wait = left - kRefreshMargin + 0.5;
    detail(
        format("the access token has %.1f s left, and the gate refreshes when fewer than %.0f s remain: "
               "waiting %.1f s",
               left, kRefreshMargin, wait));
    std::unique_lock lock(mutex_);
    // Only an interrupt ends this early. Other updates wake the thread, but the condition sends it
    // back to wait out the time.
    changed_.wait_for(lock, Seconds(wait), [this] { return delivered_.interrupted; });
    if (delivered_.interrupted) throw Failure("interrupted");
  }
  // Both counts are taken just before the calls, so the differences below leave out any earlier
  // refresh.
  const std::size_t serverBefore = server_ ? server_->refreshCount() : 0;
  const std::size_t clientBefore = logSink_->refreshes();
  struct Answers {
    int done = 0;
    std::vector<std::string> errors;
    // A set, so twenty answers that carry the same token number leave a single entry.
    std::set<int> accessTokens;
  };
  auto answers = std::make_shared<Answers>();
  detail(format("%d calls at once, from the global queue", kParallelCalls));
  for (int call = 0; call < kParallelCalls; ++call) {
    // Each call holds the session: a failed step lets go of its own handle while calls may still start.
    platform::DispatchQueue::global()->async([this, session = webService_, answers] {
      session->GET(
          settings_.webServicePath, std::nullopt,
          [this, answers](std::optional<platform::Value> value, std::optional<platform::Error> error) {
            // Completions may overlap, so the counter, the list and the set are changed only under
            // the mutex. A failed call counts as done too, which lets the step report its error
            // without waiting for the timeout.
            update([&](Delivered&) {
              ++answers->done;
              if (error) answers->errors.push_back(describe(*error));
              if (value && value->is_object()) answers->accessTokens.insert(value->value("accessToken", 0));
            });
          });
    });
  }
  waitFor([&](const Delivered&) { return answers->done == kParallelCalls; }, seconds(90),
          format("the answers to %d calls", kParallelCalls));
  if (!answers->errors.empty()) {
    throw Failure(format("%zu of %d calls failed, the first with: ", answers->errors.size(), kParallelCalls) +
                  answers->errors.front());
  }
  const std::size_t clientRefreshes = logSink_->refreshes() - clientBefore;
  if (clientRefreshes != 1) throw Failure(format("the calls made %zu refreshes, not one", clientRefreshes));
  if (server_) {
    const std::size_t serverRefreshes = server_->refreshCount() - serverBefore;
    if (serverRefreshes != 1) {
      throw Failure(format("the identity server answered %zu refreshes, not one", serverRefreshes));
    }
    // With #1 in step 3, the set {2} passes. {1, 2} fails because some calls still used the old
    // token, and {1} because none used a new one.
    if (answers->accessTokens.size() != 1 || *answers->accessTokens.begin() == firstAccessTokenNumber_) {
      throw Failure("the calls did not all carry the one refreshed access token");
    }
    detail(
        format("all %d calls answered; the identity server answered exactly one refresh (the refresh token "
               "rotated once), and every call carried the new access token #%d (step 3's was #%d)",
               kParallelCalls, *answers->accessTokens.begin(), firstAccessTokenNumber_));
  } else {
    detail(format("all %d calls answered, after exactly one refresh", kParallelCalls));
  }
}

void Demo::findSignInInSecondProcess(bool expected) {
  const auto result =
      harness::runProcess({executablePath(), "--find-sign-in"}, {}, {}, std::chrono::seconds(30), true);
  // line() adds a newline of its own. The child's text already carries the indent, so detail() is
  // not used.
  std::string output = result.output;
  while (!output.empty() && output.back() == '\n') output.pop_back();
  if (!output.empty()) line(output);
  // findSignIn exits with 0 when it found a sign-in and 1 when it did not. Comparing with the
  // exact value makes a second process that ends with another status fail the step whichever
  // answer was expected.
  if (result.exitStatus != (expected ? 0 : 1)) {
    throw Failure(expected ? "the second process did not find the sign-in in the keyring"
                           : "the second process still finds a sign-in in the keyring");
  }
}

void Demo::signOut() {
  account_->signOut();
  if (account_->status() != HVXAccountStatusSignedOut) throw Failure("the account is not signed out");
  // The keyring is asked directly, and then a new process, because this account's own status says
  // nothing about what is still stored.
  expectItemStatus(platform::errSecItemNotFound, "the sign-in is still in the keyring");
  detail("signed out: the keyring item is gone, and so is the token record");
  findSignInInSecondProcess(false);
}

void Demo::signOutOfBrowser() {
  if (!settings_.signOutURL) {
    detail("no --sign-out-url given: the identity server keeps the browser's session");
    return;
  }
  // Read before the sign-out page is opened, so a sign-out that finishes quickly still raises the
  // count above it.
  const std::size_t before = server_ ? server_->browserSignOutCount() : 0;
  account_->signOutOfWebBrowser();
  // A real server gives the demo no way to see the browser's session end, so opening the page is
  // all this step can show.
  if (!server_) {
    detail("opened the identity server's sign-out page in your browser");
    return;
  }
  detail("opened the sign-out page; waiting for the identity server to end the browser's session");
  // Tested again whenever the embedded server's callback calls update() with its empty change.
  waitFor([&](const Delivered&) { return server_->browserSignOutCount() > before; },
          seconds(headless_ ? 60 : 300), "the browser's sign-out");
  detail("the identity server ended the browser's session");
}

// ---- The second process of step 5: another process of the same host, which has only the keyring.

int findSignIn() {
  // A quiet sink keeps the library's records out of the output that the parent captures and
  // prints.
  platform::setLogSink(std::make_shared<DemoLogSink>(false));
  DemoSettings settings;
  settings.authorizationURL = settings.tokenURL = "http://127.0.0.1/";  // it sends nothing
  auto account = HVXAccount::accountWithConfiguration(std::make_shared<DemoConfiguration>(settings));
  const long pid = static_cast<long>(::getpid());
  if (!account->isAuthenticated()) {
    std::printf("      second process (pid %ld): no sign-in in the keyring\n", pid);
    return 1;
  }
  const auto record = account->authentication();
  const auto expiry = record ? record->expirationDate() : std::nullopt;
  std::printf(
      "      second process (pid %ld): found the sign-in of %s in the keyring (its access token has %.0f s "
      "left)\n",
      pid, account->emailAddress().value_or("(no e-mail address)").c_str(),
      expiry ? platform::timeIntervalBetween(platform::currentDate(), *expiry) : 0.0);
  return 0;
}

}  // namespace

}  // namespace hvx::demo

int main(int argc, char** argv) {
  using namespace hvx::demo;
  const std::string first = argc > 1 ? argv[1] : "";
  // The two internal modes are handled before parseOptions, which would refuse them as unknown
  // flags. This one is the short-lived second process that passes a callback URL on to the running
  // demo.
  if (first == "--callback") {
    if (argc != 3) {
      std::fprintf(stderr, "hvx-account-demo: --callback takes one URL\n");
      return 2;
    }
    return forwardCallbackURL(argv[2]);
  }
  if (first == "--find-sign-in") return findSignIn();
  if (first == "--help" || first == "-h") {
    // Help that was asked for goes to stdout with status 0; after a bad flag the same text goes to
    // stderr with status 2.
    std::fputs(kUsage, stdout);
    return 0;
  }
  Options options;
  try {
    options = parseOptions(argc, argv);
  } catch (const UsageError& error) {
    std::fprintf(stderr, "hvx-account-demo: %s\n%s", error.what(), kUsage);
    return 2;
  }
  return Demo(std::move(options)).run();
}

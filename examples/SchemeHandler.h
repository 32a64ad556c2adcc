// How the sign-in callback reaches a Linux application: the redirect to the application's own URL scheme
// ends in the browser, which asks the desktop for the handler of "x-scheme-handler/<scheme>". The desktop
// starts a second process of the application with the URL, which hands it over a local socket to the
// process that is waiting for it.
//
//   SchemeHandlerRegistration  a desktop file for the scheme in $XDG_DATA_HOME/applications, made the
//                              scheme's default handler in $XDG_CONFIG_HOME/mimeapps.list for the run
//                              and removed afterwards (GIO, as desktops read it)
//   launchSchemeHandler        what a browser does with such a URL: starts the registered handler
//   CallbackListener           the running application's end of the socket, on the GLib main loop
//   forwardCallbackURL         the second process's end
//
// The socket is "$XDG_RUNTIME_DIR/hvx-account-demo/callback", in a directory of mode 0700 with the socket
// at 0600; each end checks with SO_PEERCRED that the other runs as the same user.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <string>

namespace hvx::demo {

class SchemeHandlerRegistration {
 public:
  // Registers "`executable` --callback <url>" as the handler of `scheme`; nullptr with `failure` set when
  // it cannot. Call before any other GIO application lookup of the process, so that GIO sees the file.
  static std::unique_ptr<SchemeHandlerRegistration> install(const std::string& scheme,
                                                            const std::string& executable,
                                                            std::string& failure);
  // Removes the desktop file and the default, giving the scheme back to the handler it had before.
  ~SchemeHandlerRegistration();
  SchemeHandlerRegistration(const SchemeHandlerRegistration&) = delete;
  SchemeHandlerRegistration& operator=(const SchemeHandlerRegistration&) = delete;

  const std::string& desktopFile() const { return desktopFile_; }
  const std::string& contentType() const { return contentType_; }

 private:
  SchemeHandlerRegistration() = default;
  std::string desktopFile_;
  std::string contentType_;
  std::string previousDefault_;    // the desktop ID of the scheme's handler before, if any
  bool madeMimeAppsList_ = false;  // $XDG_CONFIG_HOME/mimeapps.list did not exist before
};

// Starts the desktop's default handler of `url`'s scheme with `url`, as a browser does with a redirect it
// cannot show, and waits up to `timeout` for it to end. Answers its exit status, or -1 with `failure` set.
int launchSchemeHandler(const std::string& url, std::chrono::milliseconds timeout, pid_t& pid,
                        std::string& failure);

class CallbackListener {
 public:
  // Called on the main thread with a URL handed over and the pid of the process that sent it; answers
  // whether the URL was taken.
  using Handler = std::function<bool(const std::string& url, pid_t sender)>;

  // Listens on the socket, with watches on the thread-default GLib main context; nullptr with `failure`
  // set when it cannot (no XDG_RUNTIME_DIR, a directory that is not private, another demo listening).
  static std::unique_ptr<CallbackListener> listen(Handler handler, std::string& failure);
  // Stops listening and removes the socket and its directory.
  ~CallbackListener();
  CallbackListener(const CallbackListener&) = delete;
  CallbackListener& operator=(const CallbackListener&) = delete;

  const std::string& path() const { return path_; }

 private:
  struct Connection;
  CallbackListener() = default;
  void accept();
  void read(int descriptor);
  void close(int descriptor);

  Handler handler_;
  std::string directory_;
  std::string path_;
  int descriptor_ = -1;
  unsigned watch_ = 0;
  std::map<int, std::unique_ptr<Connection>> connections_;
};

// The second process: hands `url` to the listening demo. Answers the exit status of the process: 0 when
// the URL was taken, 1 otherwise (with a line on standard error saying why).
int forwardCallbackURL(const std::string& url);

}  // namespace hvx::demo

/*
 * Carries a sign-in callback URL from the desktop back into the running demo. The registration
 * writes a desktop entry that runs the given executable with --callback and makes it the scheme's
 * default; launchSchemeHandler() starts whatever default the desktop has and waits for it to end.
 * That second process uses forwardCallbackURL() to send the URL over a Unix socket to
 * CallbackListener, which passes it to its handler and answers "taken" or "not taken". The
 * listener works from GLib's default main loop, so launchSchemeHandler() has to block some other
 * thread, or the answer cannot come while it waits.
 */
#include "SchemeHandler.h"

#include <fcntl.h>
#include <gio/gdesktopappinfo.h>
#include <gio/gio.h>
#include <glib-unix.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <optional>

namespace hvx::demo {

namespace {

// Both the file's name under "applications" and the ID by which GIO looks it up, so the two must
// stay the same.
constexpr const char* kDesktopID = "hvx-account-demo.desktop";
// 65536 bytes; read() refuses a sender once it has sent more.
constexpr std::size_t kMaximumURLLength = 64 * 1024;
// Counted from the accept; data that arrives does not start it again.
constexpr unsigned kConnectionTimeoutSeconds = 5;

std::string errorText(GError* error) { return error ? error->message : "unknown error"; }

// One argument of a desktop file's Exec line, quoted as freedesktop.org's desktop entries ask: '%' doubled,
// and an argument with a reserved character in double quotes, with '"', '`', '$' and '\' escaped by a
// backslash. Others stay bare, as the simple readers of the line (xdg-open without a desktop) need them.
std::string quotedExecArgument(const std::string& argument) {
  // Without a reserved character only '%' changes: /opt/100%/demo becomes /opt/100%%/demo. With
  // one, as in /opt/my app/demo, the whole argument goes into double quotes.
  if (argument.find_first_of(" \t\n\"'\\><~|&;$*?#()`") == std::string::npos) {
    std::string bare;
    for (const char c : argument) bare += c == '%' ? std::string("%%") : std::string(1, c);
    return bare;
  }
  std::string quoted = "\"";
  for (const char c : argument) {
    // The backslash comes before the character it escapes: a$b gives "a\$b".
    if (c == '"' || c == '`' || c == '$' || c == '\\') quoted.push_back('\\');
    if (c == '%') quoted.push_back('%');
    quoted.push_back(c);
  }
  return quoted + "\"";
}

// Where a user's defaults of content types and schemes are kept (freedesktop.org's MIME applications
// associations).
std::string mimeAppsList() { return std::string(g_get_user_config_dir()) + "/mimeapps.list"; }

// The socket's directory and path in $XDG_RUNTIME_DIR; empty with `failure` set when there is none.
std::string socketDirectory(std::string& failure) {
  // An empty or relative value counts as unset, as its first character is not '/'.
  const char* runtime = std::getenv("XDG_RUNTIME_DIR");
  if (!runtime || runtime[0] != '/') {
    failure =
        "XDG_RUNTIME_DIR is not set to an absolute path, so there is no private place for the callback "
        "socket";
    return {};
  }
  return std::string(runtime) + "/hvx-account-demo";
}

sockaddr_un socketAddress(const std::string& path) {
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  // The address starts zeroed and its last byte is left alone, so the path ends in a NUL.
  std::strncpy(address.sun_path, path.c_str(), sizeof address.sun_path - 1);
  return address;
}

// The credentials of the process at the other end of `descriptor`, or nullopt.
std::optional<ucred> peerOf(int descriptor) {
  // The kernel fills these in, not the peer, so the user ID can decide whom to talk to.
  ucred credentials{};
  socklen_t length = sizeof credentials;
  if (::getsockopt(descriptor, SOL_SOCKET, SO_PEERCRED, &credentials, &length) != 0) return std::nullopt;
  return credentials;
}

bool sendAll(int descriptor, const std::string& data) {
  std::size_t sent = 0;
  while (sent < data.size()) {
    // MSG_NOSIGNAL turns a peer that has gone into an error here; otherwise SIGPIPE would by
    // default end the process.
    const ssize_t count = ::send(descriptor, data.data() + sent, data.size() - sent, MSG_NOSIGNAL);
    if (count < 0 && errno == EINTR) continue;
    // On the listener's non-blocking sockets a full buffer also ends up here: the send fails
    // rather than holding up the main loop.
    if (count <= 0) return false;
    sent += static_cast<std::size_t>(count);
  }
  return true;
}

}  // namespace

// ---- The desktop's registration of the scheme.

std::unique_ptr<SchemeHandlerRegistration> SchemeHandlerRegistration::install(const std::string& scheme,
                                                                              const std::string& executable,
                                                                              std::string& failure) {
  // Made before the first step, so a return on failure runs the destructor, which undoes what was
  // done so far. An empty desktopFile_ tells it that there is nothing to undo.
  std::unique_ptr<SchemeHandlerRegistration> registration(new SchemeHandlerRegistration());
  registration->contentType_ = "x-scheme-handler/" + scheme;
  const std::string directory = std::string(g_get_user_data_dir()) + "/applications";
  if (g_mkdir_with_parents(directory.c_str(), 0700) != 0) {
    failure = "cannot make " + directory + ": " + std::strerror(errno);
    return nullptr;
  }
  registration->desktopFile_ = directory + "/" + kDesktopID;

  g_autoptr(GKeyFile) file = g_key_file_new();
  g_key_file_set_string(file, "Desktop Entry", "Type", "Application");
  g_key_file_set_string(file, "Desktop Entry", "Name", "HVXAccount demo (sign-in callback)");
  // The launcher puts the URL in place of %u, so the new process gets it as the argument after
  // --callback.
  g_key_file_set_string(file, "Desktop Entry", "Exec",
                        (quotedExecArgument(executable) + " --callback %u").c_str());
  g_key_file_set_string(file, "Desktop Entry", "MimeType", (registration->contentType_ + ";").c_str());
  // Keeps the entry out of application menus; it is of use only as a handler.
  g_key_file_set_boolean(file, "Desktop Entry", "NoDisplay", TRUE);
  g_key_file_set_boolean(file, "Desktop Entry", "Terminal", FALSE);
  g_autoptr(GError) error = nullptr;
  if (!g_key_file_save_to_file(file, registration->desktopFile_.c_str(), &error)) {
    failure = "cannot write " + registration->desktopFile_ + ": " + errorText(error);
    // Nothing was registered yet, so the destructor must not reset the scheme's associations.
    registration->desktopFile_.clear();
    return nullptr;
  }

  // Has to be asked before the default is set below, since that can create the file.
  registration->madeMimeAppsList_ = !g_file_test(mimeAppsList().c_str(), G_FILE_TEST_EXISTS);
  g_autoptr(GAppInfo) previous = g_app_info_get_default_for_type(registration->contentType_.c_str(), FALSE);
  // Our own ID can be the default if an earlier run did not clean up. It is not kept as the
  // previous one, because the destructor deletes that entry and could not restore it.
  if (previous && g_app_info_get_id(previous) && std::strcmp(g_app_info_get_id(previous), kDesktopID) != 0) {
    registration->previousDefault_ = g_app_info_get_id(previous);
  }
  g_autoptr(GDesktopAppInfo) handler = g_desktop_app_info_new(kDesktopID);
  if (!handler) {
    failure = "GIO does not find " + registration->desktopFile_ + " among the applications";
    return nullptr;
  }
  if (!g_app_info_set_as_default_for_type(G_APP_INFO(handler), registration->contentType_.c_str(), &error)) {
    failure = "cannot make " + std::string(kDesktopID) + " the handler of " + registration->contentType_ +
              ": " + errorText(error);
    return nullptr;
  }
  return registration;
}

// The order matters: the associations are reset first, then an emptied list is judged and removed,
// and the previous default is set last, as the reset would wipe it out again.
SchemeHandlerRegistration::~SchemeHandlerRegistration() {
  if (desktopFile_.empty()) return;
  g_app_info_reset_type_associations(contentType_.c_str());
  ::unlink(desktopFile_.c_str());
  if (madeMimeAppsList_) {
    // The file this run made holds nothing now but empty groups: it goes too.
    g_autoptr(GKeyFile) list = g_key_file_new();
    // A list that cannot be loaded counts as not empty and stays.
    bool empty = g_key_file_load_from_file(list, mimeAppsList().c_str(), G_KEY_FILE_NONE, nullptr);
    gsize groups = 0;
    g_auto(GStrv) names = empty ? g_key_file_get_groups(list, &groups) : nullptr;
    for (gsize i = 0; empty && i < groups; ++i) {
      gsize keys = 0;
      g_auto(GStrv) entries = g_key_file_get_keys(list, names[i], &keys, nullptr);
      // One key in any group is enough to keep the file; a bare "[Default Applications]" has 0
      // keys and does not count.
      empty = keys == 0;
    }
    if (empty) ::unlink(mimeAppsList().c_str());
  }
  if (!previousDefault_.empty()) {
    if (g_autoptr(GDesktopAppInfo) previous = g_desktop_app_info_new(previousDefault_.c_str())) {
      g_app_info_set_as_default_for_type(G_APP_INFO(previous), contentType_.c_str(), nullptr);
    }
  }
}

// Returns the exit status of a handler that ends by itself, and -1 when it cannot be started, is
// too slow or is ended by a signal. `pid` stays 0 until a process has started.
int launchSchemeHandler(const std::string& url, std::chrono::milliseconds timeout, pid_t& pid,
                        std::string& failure) {
  pid = 0;
  g_autofree char* scheme = g_uri_parse_scheme(url.c_str());
  if (!scheme) {
    failure = "the URL has no scheme";
    return -1;
  }
  g_autoptr(GAppInfo) handler = g_app_info_get_default_for_uri_scheme(scheme);
  // The launch call below works on applications that come from a desktop file, so other kinds are
  // turned away.
  if (!handler || !G_IS_DESKTOP_APP_INFO(handler)) {
    failure = "the desktop has no application for x-scheme-handler/" + std::string(scheme);
    return -1;
  }
  // A list of one element on the stack; it borrows the characters of `url`, which outlives the
  // call.
  GList uris{const_cast<char*>(url.c_str()), nullptr, nullptr};
  GPid launched = 0;
  g_autoptr(GError) error = nullptr;
  // G_SPAWN_DO_NOT_REAP_CHILD leaves the child to the waitpid below, which needs it for the exit
  // status. The lambda stores the child's process ID in `launched`.
  const gboolean started = g_desktop_app_info_launch_uris_as_manager(
      G_DESKTOP_APP_INFO(handler), &uris, nullptr,
      static_cast<GSpawnFlags>(G_SPAWN_SEARCH_PATH | G_SPAWN_DO_NOT_REAP_CHILD), nullptr, nullptr,
      [](GDesktopAppInfo*, GPid child, gpointer data) { *static_cast<GPid*>(data) = child; }, &launched,
      &error);
  // A start that reported no process ID leaves `launched` at 0, and there would be nothing to wait
  // for.
  if (!started || launched <= 0) {
    failure = "cannot start the handler of x-scheme-handler/" + std::string(scheme) + ": " + errorText(error);
    return -1;
  }
  // Set before the wait, so the caller can name the process even if it fails.
  pid = launched;
  // Waits for the handler's end without a busy loop: a pidfd becomes readable when the process ends.
  const int handle = static_cast<int>(::syscall(SYS_pidfd_open, launched, 0));
  bool ended = handle < 0;  // without a pidfd, waitpid below waits as long as it takes
  if (handle >= 0) {
    pollfd descriptor{handle, POLLIN, 0};
    int ready;
    while ((ready = ::poll(&descriptor, 1, static_cast<int>(timeout.count()))) < 0 && errno == EINTR) {
    }
    // 0 means that the time ran out and a negative value that poll failed; both count as not
    // ended.
    ended = ready > 0;
    ::close(handle);
  }
  // The child has not been reaped yet, so its process ID cannot belong to another process. Without
  // the kill, waitpid could block for as long as the handler runs.
  if (!ended) ::kill(launched, SIGKILL);
  int status = 0;
  // Reaps a killed child too, so no zombie stays behind.
  while (::waitpid(launched, &status, 0) < 0 && errno == EINTR) {
  }
  if (!ended) {
    failure = "the handler (pid " + std::to_string(launched) + ") did not end within " +
              std::to_string(timeout.count() / 1000) + " s";
    return -1;
  }
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// ---- The running demo's end of the socket.

// One sender: what it has sent so far and the two watches that end it (its data, or the time-out). The
// watches take the connection as their data; close() removes both before it frees the connection.
struct CallbackListener::Connection {
  CallbackListener* listener = nullptr;
  int descriptor = -1;
  std::string received;
  // As the kernel reported it at the accept; read() passes it to the handler with the URL.
  pid_t sender = 0;
  // GLib source IDs; 0 stands for none, and close() skips it.
  unsigned watch = 0;
  unsigned timeout = 0;
};

std::unique_ptr<CallbackListener> CallbackListener::listen(Handler handler, std::string& failure) {
  // The members are filled in as the steps succeed, and the destructor releases just those, so an
  // early return needs little cleaning up of its own.
  std::unique_ptr<CallbackListener> listener(new CallbackListener());
  listener->handler_ = std::move(handler);
  const std::string directory = socketDirectory(failure);
  if (directory.empty()) return nullptr;
  // The directory must be ours and private: whoever can write in it could put their own socket there.
  if (::mkdir(directory.c_str(), 0700) != 0 && errno != EEXIST) {
    failure = "cannot make " + directory + ": " + std::strerror(errno);
    return nullptr;
  }
  // The mkdir above accepts a directory that exists, so it is checked here. lstat does not follow
  // a symbolic link, which therefore fails S_ISDIR. Any right for group or others is refused: 0700
  // & 0077 is 0, but 0750 & 0077 is 0050.
  struct stat status {};
  if (::lstat(directory.c_str(), &status) != 0 || !S_ISDIR(status.st_mode) || status.st_uid != ::getuid() ||
      (status.st_mode & 0077) != 0) {
    failure = directory + " is not a private directory of this user (mode 0700)";
    return nullptr;
  }
  // From here on the destructor tries to remove the directory, so this waits until the checks have
  // passed.
  listener->directory_ = directory;
  const std::string path = directory + "/callback";
  const sockaddr_un address = socketAddress(path);

  // A socket that answers belongs to a demo that runs now; one that does not was left by one that ended.
  const int probe = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (probe >= 0 && ::connect(probe, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0) {
    ::close(probe);
    failure = "another hvx-account-demo is running (it listens at " + path + ")";
    // The directory is in use by the other demo, so the destructor must leave it alone.
    listener->directory_.clear();
    return nullptr;
  }
  // A socket file left at the path has to go, because bind fails on a name that exists.
  if (probe >= 0) ::close(probe);
  ::unlink(path.c_str());

  // Non-blocking, so that the loop in accept() ends with EAGAIN instead of stopping the main loop.
  listener->descriptor_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (listener->descriptor_ < 0 ||
      ::bind(listener->descriptor_, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0 ||
      ::chmod(path.c_str(), 0600) != 0 || ::listen(listener->descriptor_, 8) != 0) {
    failure = "cannot listen at " + path + ": " + std::strerror(errno);
    return nullptr;
  }
  // Set once the socket listens, so the destructor unlinks a path that this object has bound.
  listener->path_ = path;
  // The watch holds the bare address. Returning the unique_ptr moves ownership but not the object,
  // so the address stays good until the destructor removes the watch.
  listener->watch_ = g_unix_fd_add(
      listener->descriptor_, G_IO_IN,
      [](gint, GIOCondition, gpointer data) {
        static_cast<CallbackListener*>(data)->accept();
        return gboolean(G_SOURCE_CONTINUE);
      },
      listener.get());
  return listener;
}

// Connections still open are closed without an answer; each close() erases its entry, which ends
// the loop. The socket file goes before the directory, since rmdir removes only an empty one.
CallbackListener::~CallbackListener() {
  while (!connections_.empty()) close(connections_.begin()->first);
  if (watch_) g_source_remove(watch_);
  if (descriptor_ >= 0) ::close(descriptor_);
  if (!path_.empty()) ::unlink(path_.c_str());
  if (!directory_.empty()) ::rmdir(directory_.c_str());
}

// One wake-up can stand for several waiting senders, so it accepts until none is left.
void CallbackListener::accept() {
  for (;;) {
    const int descriptor = ::accept4(descriptor_, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
    if (descriptor < 0) return;  // EAGAIN: none left; anything else: the next turn tries again
    const auto peer = peerOf(descriptor);
    // A peer whose credentials cannot be read is refused like one of another user.
    if (!peer || peer->uid != ::getuid()) {
      std::fprintf(stderr, "hvx-account-demo: refused a callback connection from user %ld\n",
                   peer ? static_cast<long>(peer->uid) : -1L);
      ::close(descriptor);
      continue;
    }
    auto connection = std::make_unique<Connection>();
    connection->listener = this;
    connection->descriptor = descriptor;
    connection->sender = peer->pid;
    // G_IO_HUP and G_IO_ERR wake read() as well, so a sender that goes away is noticed before the
    // time-out.
    connection->watch = g_unix_fd_add(
        descriptor, static_cast<GIOCondition>(G_IO_IN | G_IO_HUP | G_IO_ERR),
        [](gint, GIOCondition, gpointer data) {
          const auto* connection = static_cast<Connection*>(data);
          // read() may free the connection through close(), so nothing here touches it afterwards.
          connection->listener->read(connection->descriptor);
          return gboolean(G_SOURCE_CONTINUE);
        },
        connection.get());
    connection->timeout = g_timeout_add_seconds(
        kConnectionTimeoutSeconds,
        [](gpointer data) {
          const auto* connection = static_cast<Connection*>(data);
          std::fprintf(stderr, "hvx-account-demo: a callback connection sent no URL within %u s\n",
                       kConnectionTimeoutSeconds);
          connection->listener->close(connection->descriptor);
          return gboolean(G_SOURCE_REMOVE);
        },
        connection.get());
    // The map takes over ownership; the object stays where it is, so the pointers given to both
    // sources remain valid.
    connections_[descriptor] = std::move(connection);
  }
}

// The end of the URL is the sender's end of data, not a line end. Until then the pieces gather in
// `received` across calls, and the handler sees a URL once, complete.
void CallbackListener::read(int descriptor) {
  const auto found = connections_.find(descriptor);
  if (found == connections_.end()) return;
  Connection& connection = *found->second;
  char buffer[4096];
  for (;;) {
    const ssize_t count = ::recv(descriptor, buffer, sizeof buffer, 0);
    if (count < 0 && errno == EINTR) continue;
    if (count < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return;  // more to come
    // A broken connection is dropped without calling the handler, as the URL may be cut short.
    if (count < 0) {
      close(descriptor);
      return;
    }
    if (count == 0) break;  // the sender is done
    connection.received.append(buffer, static_cast<std::size_t>(count));
    // Checked after each piece, so a connection holds at most 65536 + 4096 = 69632 bytes.
    if (connection.received.size() > kMaximumURLLength) {
      sendAll(descriptor, "too long\n");
      close(descriptor);
      return;
    }
  }
  std::string url = connection.received;
  while (!url.empty() && (url.back() == '\n' || url.back() == '\r')) url.pop_back();
  // Runs on the main loop while the sender waits for the answer. The handler must not destroy the
  // listener, which is still used below. An empty URL reaches it too.
  const bool taken = handler_(url, connection.sender);
  sendAll(descriptor, taken ? "taken\n" : "not taken\n");
  close(descriptor);
}

// Does nothing for a descriptor it does not know, so a second call for a closed one does no harm.
void CallbackListener::close(int descriptor) {
  const auto found = connections_.find(descriptor);
  if (found == connections_.end()) return;
  // Moved out of the map rather than erased with it: the object then lives until the function
  // returns, after both sources that point to it are gone.
  std::unique_ptr<Connection> connection = std::move(found->second);
  connections_.erase(found);
  // Removing a source from inside its own callback is allowed; GLib then calls it no more.
  if (connection->watch) g_source_remove(connection->watch);
  // When the time-out itself called this, its callback then returns G_SOURCE_REMOVE for a source
  // already removed, which GLib accepts.
  if (connection->timeout) g_source_remove(connection->timeout);
  ::close(descriptor);
}

// ---- The second process's end.

int forwardCallbackURL(const std::string& url) {
  // Returns 0 when the demo answered that it took the URL, else 1 with the reason on stderr.
  std::string failure;
  const std::string directory = socketDirectory(failure);
  if (directory.empty()) {
    std::fprintf(stderr, "hvx-account-demo --callback: %s\n", failure.c_str());
    return 1;
  }
  const std::string path = directory + "/callback";
  const sockaddr_un address = socketAddress(path);
  const int descriptor = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (descriptor < 0 ||
      ::connect(descriptor, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
    std::fprintf(stderr,
                 "hvx-account-demo --callback: no demo is waiting for a sign-in (nothing listens at %s)\n",
                 path.c_str());
    if (descriptor >= 0) ::close(descriptor);
    return 1;
  }
  const auto peer = peerOf(descriptor);
  // Checked before anything is sent, because the URL carries the sign-in's result and must not
  // reach another user's process.
  if (!peer || peer->uid != ::getuid()) {
    std::fprintf(stderr, "hvx-account-demo --callback: %s belongs to another user; the URL is not sent\n",
                 path.c_str());
    ::close(descriptor);
    return 1;
  }
  std::string answer;
  // Closing the sending half tells the listener that the URL is complete; without it read() would
  // wait for more until its time-out. The other half stays open for the answer.
  if (sendAll(descriptor, url) && ::shutdown(descriptor, SHUT_WR) == 0) {
    char buffer[64];
    pollfd ready{descriptor, POLLIN, 0};
    // Ends when the listener closes, at 64 bytes or more, or after 10 seconds without data. That
    // is longer than the listener's 5 second limit, so a connection it drops shows up here as an
    // empty answer.
    while (answer.size() < sizeof buffer && ::poll(&ready, 1, 10000) > 0) {
      const ssize_t count = ::recv(descriptor, buffer, sizeof buffer, 0);
      if (count <= 0) break;
      answer.append(buffer, static_cast<std::size_t>(count));
    }
  }
  ::close(descriptor);
  // The whole answer must match, line end included, so a partial one counts as a refusal.
  if (answer == "taken\n") {
    std::printf("      second process (pid %ld): handed the callback to the demo (pid %ld)\n",
                static_cast<long>(::getpid()), static_cast<long>(peer->pid));
    std::fflush(stdout);
    return 0;
  }
  // Shows the answer without its line end: "too long\n" is printed as "too long".
  std::fprintf(stderr, "hvx-account-demo --callback: the demo did not take the callback (%s)\n",
               answer.empty() ? "no answer" : answer.substr(0, answer.find('\n')).c_str());
  return 1;
}

}  // namespace hvx::demo

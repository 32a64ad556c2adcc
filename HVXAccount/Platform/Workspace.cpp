/*
 * Hands a URL to the desktop, through the opener the host installed or else by spawning xdg-open.
 * The opener is process-wide state behind a mutex and is looked up afresh at each openURL. Either
 * route's bool goes straight back to the caller.
 */
#include "HVXAccount/Platform/Workspace.h"

#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <mutex>
#include <string>
#include <thread>
#include <utility>

extern char** environ;

namespace hvx::platform {

namespace {

std::mutex gOpenerMutex;
Workspace::Opener gOpener;  // guarded by gOpenerMutex; empty: xdg-open

}  // namespace

bool Workspace::openURL(const URL& url, const std::shared_ptr<Window>& parentWindow) {
  if (url.scheme().empty()) return false;
  Opener opener;
  {
    // Copied under the lock but called after its release, so an opener may itself call setOpener
    // without deadlocking.
    std::lock_guard lock(gOpenerMutex);
    opener = gOpener;
  }
  if (opener) return opener(url, parentWindow);
  return openWithXdgOpen(url);
}

void Workspace::setOpener(Opener opener) {
  std::lock_guard lock(gOpenerMutex);
  gOpener = std::move(opener);
}

bool Workspace::openWithXdgOpen(const URL& url) {
  std::string program = "xdg-open";
  std::string argument = url.absoluteString();
  char* argv[] = {program.data(), argument.data(), nullptr};

  posix_spawn_file_actions_t actions;
  if (posix_spawn_file_actions_init(&actions) != 0) return false;
  // The browser it may start lives on; it gets none of this process's descriptors (sockets, keyring
  // connections) beyond the standard three.
  posix_spawn_file_actions_addclosefrom_np(&actions, STDERR_FILENO + 1);
  pid_t pid = -1;
  const int error = posix_spawnp(&pid, program.c_str(), &actions, nullptr, argv, environ);
  posix_spawn_file_actions_destroy(&actions);
  if (error != 0) return false;
  // Unless waited for, the ended child would stay a zombie. The thread captures just the pid by
  // value, so it can outlive this call.
  std::thread([pid] {
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
  }).detach();
  return true;
}

}  // namespace hvx::platform

/*
 * Starts child processes with pipes on their standard streams and reads what they print. Both
 * runProcess and BackgroundProcess go through spawn(), which feeds the input, closes that pipe and
 * hands back the pid and the output descriptor. runProcess then reads to the end or the deadline
 * and reaps the child, while BackgroundProcess keeps both and reads line by line on demand.
 */
#include "HVXAccount/Harness/Subprocess.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <stdexcept>

extern char** environ;

namespace hvx::harness {
namespace {

// Inherited variables named in `changes` are dropped first, so a set value replaces the old one
// instead of duplicating it. With A=0, B=2, C=3 inherited and changes A="1", B=nullopt, the child
// gets C=3, A=1.
std::vector<std::string> childEnvironment(const EnvironmentChanges& changes) {
  std::vector<std::string> result;
  for (char** entry = environ; *entry; ++entry) {
    const std::string variable(*entry);
    const std::string name = variable.substr(0, variable.find('='));
    if (changes.count(name) == 0) result.push_back(variable);
  }
  for (const auto& [name, value] : changes) {
    if (value) result.push_back(name + "=" + *value);
  }
  return result;
}

// The pointers lead into `strings`, which has to stay alive and unchanged until the spawn is done.
// The closing null ends the array, as exec requires.
std::vector<char*> pointers(std::vector<std::string>& strings) {
  std::vector<char*> result;
  for (auto& string : strings) result.push_back(string.data());
  result.push_back(nullptr);
  return result;
}

// Starts the process with pipes for standard input and output; answers its pid (or -1).
pid_t spawn(const std::vector<std::string>& argv, const EnvironmentChanges& environment,
            const std::string& input, int& outputDescriptor, bool captureStandardError = false) {
  int in[2];
  int out[2];
  // With O_CLOEXEC the child keeps just the copies made by dup2 below. Otherwise it would inherit
  // the write end of its own input pipe and never see the end of its input.
  if (::pipe2(in, O_CLOEXEC) != 0) return -1;
  if (::pipe2(out, O_CLOEXEC) != 0) {
    ::close(in[0]);
    ::close(in[1]);
    return -1;
  }
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, in[0], STDIN_FILENO);
  posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
  if (captureStandardError) posix_spawn_file_actions_adddup2(&actions, out[1], STDERR_FILENO);
  auto arguments = argv;
  auto environmentStrings = childEnvironment(environment);
  auto argumentPointers = pointers(arguments);
  auto environmentPointers = pointers(environmentStrings);
  pid_t pid = -1;
  // posix_spawnp returns the error number itself and does not report through errno.
  const int error = ::posix_spawnp(&pid, argv.at(0).c_str(), &actions, nullptr, argumentPointers.data(),
                                   environmentPointers.data());
  // The parent next closes the child's ends of both pipes; while it held out[1], reading the
  // output would never reach an end.
  posix_spawn_file_actions_destroy(&actions);
  ::close(in[0]);
  ::close(out[1]);
  if (error != 0) {
    ::close(in[1]);
    ::close(out[0]);
    return -1;
  }
  // Small inputs fit the pipe buffer; the child reads them whenever it wants.
  const char* data = input.data();
  std::size_t left = input.size();
  // A write can take fewer bytes than asked, so the loop continues from where it stopped. Output
  // is read only after this loop, so the input has to be small enough not to depend on that.
  while (left > 0) {
    const ssize_t written = ::write(in[1], data, left);
    if (written <= 0) break;
    data += written;
    left -= static_cast<std::size_t>(written);
  }
  ::close(in[1]);
  outputDescriptor = out[0];
  return pid;
}

int exitStatusOf(int status) { return WIFEXITED(status) ? WEXITSTATUS(status) : -1; }

}  // namespace

ProcessResult runProcess(const std::vector<std::string>& argv, const EnvironmentChanges& environment,
                         const std::string& input, std::chrono::milliseconds timeout,
                         bool captureStandardError) {
  ProcessResult result;
  int output = -1;
  const pid_t pid = spawn(argv, environment, input, output, captureStandardError);
  if (pid < 0) return result;
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  bool timedOut = false;
  for (;;) {
    // The remaining time is computed anew each round, so signals and bursts of output do not
    // extend the limit: with 30000 ms allowed and 12000 ms gone, poll waits at most 18000 ms.
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) {
      timedOut = true;
      break;
    }
    struct pollfd descriptor {
      output, POLLIN, 0
    };
    const int ready = ::poll(&descriptor, 1, static_cast<int>(left.count()));
    if (ready < 0 && errno == EINTR) continue;
    if (ready <= 0) continue;
    char buffer[4096];
    const ssize_t count = ::read(output, buffer, sizeof buffer);
    if (count < 0 && errno == EINTR) continue;
    // A count of 0 means that every write end of the pipe is closed.
    if (count <= 0) break;
    result.output.append(buffer, static_cast<std::size_t>(count));
  }
  ::close(output);
  // The kill precedes waitpid so that the wait can return; the child is reaped on both paths and
  // leaves no zombie.
  if (timedOut) ::kill(pid, SIGKILL);
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  // After a time-out the answer is -1 even if the child exited normally just before the kill.
  result.exitStatus = timedOut ? -1 : exitStatusOf(status);
  return result;
}

BackgroundProcess::BackgroundProcess(const std::vector<std::string>& argv,
                                     const EnvironmentChanges& environment, const std::string& input) {
  // When spawning fails, both members stay -1: started() is false, readLine() answers nullopt at
  // once and the destructor has nothing to release.
  pid_ = spawn(argv, environment, input, output_);
}

BackgroundProcess::~BackgroundProcess() {
  if (pid_ > 0) {
    ::kill(pid_, SIGTERM);
    int status = 0;
    // This blocks until the child has ended; only a wait interrupted by a signal is repeated.
    while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
    }
  }
  if (output_ >= 0) ::close(output_);
}

std::optional<std::string> BackgroundProcess::readLine(std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    // The buffer is searched before any read, so lines already received come out even after the
    // pipe has closed. If one read brings "a\nb\nc", this call returns "a", the next "b", and "c"
    // waits for its newline.
    if (const auto newline = buffer_.find('\n'); newline != std::string::npos) {
      std::string line = buffer_.substr(0, newline);
      buffer_.erase(0, newline + 1);
      return line;
    }
    if (output_ < 0) return std::nullopt;
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return std::nullopt;
    struct pollfd descriptor {
      output_, POLLIN, 0
    };
    const int ready = ::poll(&descriptor, 1, static_cast<int>(left.count()));
    if (ready <= 0) continue;
    char buffer[4096];
    const ssize_t count = ::read(output_, buffer, sizeof buffer);
    if (count < 0 && errno == EINTR) continue;
    if (count <= 0) {
      ::close(output_);
      // -1 marks the end of the output for later calls and keeps the destructor from closing the
      // descriptor twice.
      output_ = -1;
      continue;
    }
    buffer_.append(buffer, static_cast<std::size_t>(count));
  }
}

std::string currentExecutablePath() { return std::filesystem::read_symlink("/proc/self/exe").string(); }

}  // namespace hvx::harness

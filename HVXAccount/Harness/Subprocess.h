// Starts helper processes (the running program itself, dbus-daemon, gnome-keyring-daemon, ...) with an
// argument vector (no shell) and an environment, and collects their output.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace hvx::harness {

struct ProcessResult {
  int exitStatus = -1;  // the exit status, or -1 when the process did not exit normally or in time
  std::string output;   // what it wrote to standard output (and standard error, when asked for)
};

// Environment changes for a child: a value sets the variable, nullopt removes it.
using EnvironmentChanges = std::map<std::string, std::optional<std::string>>;

// Runs `argv` (argv[0] is looked up in PATH) with the environment of this process changed by
// `environment`, `input` on its standard input, and waits for it to end; a process still running
// after `timeout` is killed and reported with exitStatus -1. With `captureStandardError`, what it writes
// to standard error joins its output; otherwise standard error is this process's.
ProcessResult runProcess(const std::vector<std::string>& argv, const EnvironmentChanges& environment = {},
                         const std::string& input = {},
                         std::chrono::milliseconds timeout = std::chrono::seconds(30),
                         bool captureStandardError = false);

// A process that runs in the background until this object goes away (then it is killed and reaped).
class BackgroundProcess {
 public:
  // Starts `argv` as runProcess does; its standard input gets `input` and is then closed, its standard
  // output goes to the pipe read by readLine().
  BackgroundProcess(const std::vector<std::string>& argv, const EnvironmentChanges& environment = {},
                    const std::string& input = {});
  ~BackgroundProcess();
  BackgroundProcess(const BackgroundProcess&) = delete;
  BackgroundProcess& operator=(const BackgroundProcess&) = delete;

  bool started() const { return pid_ > 0; }
  pid_t pid() const { return pid_; }
  // The next line of its standard output (without the newline), or nullopt at its end or after `timeout`.
  std::optional<std::string> readLine(std::chrono::milliseconds timeout = std::chrono::seconds(10));

 private:
  pid_t pid_ = -1;
  int output_ = -1;
  std::string buffer_;
};

// The path of the running executable.
std::string currentExecutablePath();

}  // namespace hvx::harness

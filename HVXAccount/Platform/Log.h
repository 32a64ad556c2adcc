// Log: the system's unified-log handles and the plain process log.
//
// A LogHandle names a subsystem and a category. Messages have a level (info or error) and a constant
// printf-style format in the unified log's dialect:
//   "%{public}@"  a text argument shown as it is
//   "%@"          a text argument that is private: shown as "<private>" unless revealing is turned on
//   "%{private}@" the same, spelled out; "%s" and "%{public}s" as "%@" and "%{public}@"
//   "%.0f", "%f", "%.Nf"   a number argument
//   "%ld", "%d", "%lu"     an integer argument
//   "%%"          a percent sign
// Callers test isEnabled(level) before building expensive arguments.
//
// Records go to the installed LogSink: by default the systemd journal when its socket exists, else
// standard error for errors only. Tests install a CapturingLogSink. All operations are thread-safe.
#pragma once

#include <cstdint>
#include <functional>
#include <initializer_list>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "HVXAccount/Platform/Export.h"

namespace hvx::platform {

enum class LogLevel { Info, Error };

using LogArgument = std::variant<std::string, double, long long>;

struct LogRecord {
  std::string subsystem;
  std::string category;
  LogLevel level = LogLevel::Info;
  std::string format;                  // the constant format, as written by the caller
  std::string message;                 // the rendered text, private arguments redacted unless revealed
  std::vector<LogArgument> arguments;  // the arguments as given, for tests
};

// Where records go. isEnabled and write are called from any thread, also from several at once: an
// implementation makes both safe for that itself.
class HVX_EXPORT LogSink {
 public:
  virtual ~LogSink() = default;
  // Whether a record of `level` would be kept; asked before the record is made.
  virtual bool isEnabled(LogLevel level) const { return true; }
  virtual void write(const LogRecord& record) = 0;
};

// Keeps every record it is given, for tests.
class HVX_EXPORT CapturingLogSink final : public LogSink {
 public:
  void write(const LogRecord& record) override;
  std::vector<LogRecord> records() const;
  // Records whose format equals `format` exactly.
  std::vector<LogRecord> recordsWithFormat(std::string_view format) const;
  std::size_t countWithFormat(std::string_view format) const;
  void clear();

 private:
  mutable std::mutex mutex_;
  std::vector<LogRecord> records_;
};

class HVX_EXPORT LogHandle {
 public:
  LogHandle(std::string subsystem, std::string category);
  LogHandle(const LogHandle&) = delete;
  LogHandle& operator=(const LogHandle&) = delete;

  const std::string& subsystem() const { return subsystem_; }
  const std::string& category() const { return category_; }

  // Whether a message of `level` would be recorded by the installed sink.
  bool isEnabled(LogLevel level) const;
  // Renders `format` with `arguments` and hands the record to the sink (when enabled).
  void write(LogLevel level, std::string_view format,
             std::initializer_list<LogArgument> arguments = {}) const;
  void info(std::string_view format, std::initializer_list<LogArgument> arguments = {}) const {
    write(LogLevel::Info, format, arguments);
  }
  void error(std::string_view format, std::initializer_list<LogArgument> arguments = {}) const {
    write(LogLevel::Error, format, arguments);
  }

 private:
  std::string subsystem_;
  std::string category_;
};

// Renders a format of the dialect above. Missing arguments render as "(null)"; extra ones are ignored.
HVX_EXPORT std::string renderLogFormat(std::string_view format, const std::vector<LogArgument>& arguments,
                                       bool revealPrivate);

// Installs `sink` for every handle; nullptr restores the default sink. Every sink installed stays alive
// until the process ends, so messages are written without a lock.
HVX_EXPORT void setLogSink(std::shared_ptr<LogSink> sink);
// Shows private arguments in the clear (off by default).
HVX_EXPORT void setLogRevealsPrivateData(bool reveal);

// The plain process log: one line on standard error with time, process name and pid, then `message`.
HVX_EXPORT void processLog(std::string_view message);
// Installs a receiver of process-log messages (tests); an empty function restores standard error.
HVX_EXPORT void setProcessLogSink(std::function<void(const std::string&)> sink);

}  // namespace hvx::platform

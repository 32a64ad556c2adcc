/*
 * Renders printf-style messages with private arguments hidden and hands them to one sink shared by
 * the whole process. A LogHandle asks the current sink whether the level is wanted, builds a
 * LogRecord, has renderLogFormat make the text, and passes the record on. The sink is a published
 * pointer; when none is installed, a default sink made on first use takes over. The process log is
 * a separate path with its own receiver, guarded by a mutex and untouched by levels or privacy.
 */
#include "HVXAccount/Platform/Log.h"

#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <systemd/sd-journal.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <ctime>

#include "HVXAccount/Platform/PublishedPointer.h"

namespace hvx::platform {

namespace {

std::atomic<bool> gRevealPrivate{false};

// Writes to the systemd journal when its socket exists; otherwise errors go to standard error.
class DefaultLogSink final : public LogSink {
 public:
  DefaultLogSink() {
    // Looked up once, when the sink is made: a journal socket that appears later is not noticed.
    struct stat info {};
    journal_ = ::stat("/run/systemd/journal/socket", &info) == 0 && S_ISSOCK(info.st_mode);
  }
  bool isEnabled(LogLevel level) const override { return journal_ || level == LogLevel::Error; }
  void write(const LogRecord& record) override {
    if (journal_) {
      // Each text is passed as the argument of a %s, so percent signs in a message are not read as
      // conversions. Priorities 3 and 6 are syslog's error and informational levels.
      sd_journal_send("MESSAGE=%s", record.message.c_str(), "PRIORITY=%d",
                      record.level == LogLevel::Error ? 3 : 6, "SYSLOG_IDENTIFIER=%s",
                      record.subsystem.c_str(), "HVX_SUBSYSTEM=%s", record.subsystem.c_str(),
                      "HVX_CATEGORY=%s", record.category.c_str(), nullptr);
      return;
    }
    if (record.level != LogLevel::Error) return;
    std::string line = "[" + record.subsystem + ":" + record.category + "] " + record.message + "\n";
    (void)!::write(STDERR_FILENO, line.data(), line.size());
  }

 private:
  bool journal_ = false;
};

// Allocated once and not freed, so that code logging during the process's exit still finds it.
internal::PublishedPointer<LogSink>& installedSink() {
  static internal::PublishedPointer<LogSink>* const sink = new internal::PublishedPointer<LogSink>();
  return *sink;
}

// The installed sink, or the default one; read with one atomic load on every message.
LogSink* currentSink() {
  static LogSink* const fallback = new DefaultLogSink();
  LogSink* sink = installedSink().get();
  return sink ? sink : fallback;
}

std::string argumentText(const LogArgument& argument) {
  if (auto text = std::get_if<std::string>(&argument)) return *text;
  if (auto number = std::get_if<double>(&argument)) {
    char buffer[64];
    std::snprintf(buffer, sizeof buffer, "%g", *number);
    return buffer;
  }
  return std::to_string(std::get<long long>(argument));
}

double argumentNumber(const LogArgument& argument) {
  if (auto number = std::get_if<double>(&argument)) return *number;
  if (auto integer = std::get_if<long long>(&argument)) return static_cast<double>(*integer);
  return std::strtod(std::get<std::string>(argument).c_str(), nullptr);
}

// A double loses its fraction (2.9 gives 2, -2.9 gives -2); NaN and the infinities give 0 because
// converting them is undefined. A text is read up to its first non-digit: "12ab" gives 12, "ab"
// gives 0.
long long argumentInteger(const LogArgument& argument) {
  if (auto integer = std::get_if<long long>(&argument)) return *integer;
  if (auto number = std::get_if<double>(&argument))
    return std::isfinite(*number) ? static_cast<long long>(*number) : 0;
  return std::strtoll(std::get<std::string>(argument).c_str(), nullptr, 10);
}

std::mutex& processLogMutex() {
  static std::mutex mutex;
  return mutex;
}

// Callers hold processLogMutex while they use the answered reference.
std::function<void(const std::string&)>& processLogSink() {
  static std::function<void(const std::string&)> sink;
  return sink;
}

}  // namespace

void CapturingLogSink::write(const LogRecord& record) {
  std::lock_guard lock(mutex_);
  records_.push_back(record);
}

std::vector<LogRecord> CapturingLogSink::records() const {
  std::lock_guard lock(mutex_);
  return records_;
}

std::vector<LogRecord> CapturingLogSink::recordsWithFormat(std::string_view format) const {
  std::lock_guard lock(mutex_);
  std::vector<LogRecord> matching;
  for (const auto& record : records_)
    if (record.format == format) matching.push_back(record);
  return matching;
}

std::size_t CapturingLogSink::countWithFormat(std::string_view format) const {
  std::lock_guard lock(mutex_);
  std::size_t count = 0;
  for (const auto& record : records_) count += record.format == format;
  return count;
}

void CapturingLogSink::clear() {
  std::lock_guard lock(mutex_);
  records_.clear();
}

LogHandle::LogHandle(std::string subsystem, std::string category)
    : subsystem_(std::move(subsystem)), category_(std::move(category)) {}

bool LogHandle::isEnabled(LogLevel level) const { return currentSink()->isEnabled(level); }

void LogHandle::write(LogLevel level, std::string_view format,
                      std::initializer_list<LogArgument> arguments) const {
  // One pointer serves both the check and the write, so a sink installed in between does not get a
  // record it was never asked about. PublishedPointer keeps replaced sinks alive, so the plain
  // pointer stays valid.
  LogSink* sink = currentSink();
  if (!sink->isEnabled(level)) return;
  LogRecord record;
  record.subsystem = subsystem_;
  record.category = category_;
  record.level = level;
  record.format = std::string(format);
  // Kept unredacted, even for private arguments; only the rendered message hides them.
  record.arguments.assign(arguments.begin(), arguments.end());
  record.message = renderLogFormat(format, record.arguments, gRevealPrivate.load());
  sink->write(record);
}

// Walks the format once; i stands on the percent sign while j reads ahead to the conversion
// letter. With "sync" and 2.5, "%@ took %.1f s" gives "<private> took 2.5 s"; with "%{public}@" in
// front it gives "sync took 2.5 s".
std::string renderLogFormat(std::string_view format, const std::vector<LogArgument>& arguments,
                            bool revealPrivate) {
  std::string out;
  std::size_t next = 0;
  // Answers the next argument, or null once they run out. A redacted argument is taken too, so the
  // ones after it still line up; "%%" takes none.
  auto take = [&]() -> const LogArgument* { return next < arguments.size() ? &arguments[next++] : nullptr; };
  for (std::size_t i = 0; i < format.size(); ++i) {
    char c = format[i];
    if (c != '%' || i + 1 == format.size()) {
      out += c;
      continue;
    }
    std::size_t j = i + 1;
    if (format[j] == '%') {
      out += '%';
      i = j;
      continue;
    }
    bool isPrivate = true;  // objects are private unless marked public
    bool explicitPrivacy = false;
    if (format[j] == '{') {
      std::size_t close = format.find('}', j);
      if (close == std::string_view::npos) {
        out += format.substr(i);
        break;
      }
      std::string_view privacy = format.substr(j + 1, close - j - 1);
      // The word public anywhere between the braces is enough; other contents, even none, make the
      // argument private, scalars included.
      isPrivate = privacy.find("public") == std::string_view::npos;
      explicitPrivacy = true;
      j = close + 1;
    }
    // Flags, width, precision and length modifiers.
    std::size_t specStart = j;
    while (j < format.size() && std::strchr("-+ #0123456789.lhqjzt", format[j])) ++j;
    if (j == format.size()) {
      out += format.substr(i);
      break;
    }
    char conversion = format[j];
    std::string modifiers(format.substr(specStart, j - specStart));
    const LogArgument* argument = take();
    if (conversion == '@' || conversion == 's') {  // texts are private unless marked public
      if (!argument) {
        out += "(null)";
      } else if (isPrivate && !revealPrivate) {
        out += "<private>";
      } else {
        out += argumentText(*argument);
      }
    } else if (!argument) {
      out += "(null)";
    } else {
      // Scalars are public unless explicitly marked private.
      if (explicitPrivacy && isPrivate && !revealPrivate) {
        out += "<private>";
      } else {
        char buffer[128];
        std::string lengthless;
        // The value is passed as a double or a long long whatever length the caller wrote, and
        // snprintf's format must agree: "%ld" becomes "%lld", "%5.2lf" becomes "%5.2f". A %c is
        // printed as a number.
        for (char s : modifiers)
          if (!std::strchr("lhqjzt", s)) lengthless += s;
        if (std::strchr("fFeEgGaA", conversion)) {
          std::string f = "%" + lengthless + conversion;
          std::snprintf(buffer, sizeof buffer, f.c_str(), argumentNumber(*argument));
        } else if (std::strchr("diuxXoc", conversion)) {
          std::string f = "%" + lengthless + "ll" + (conversion == 'c' ? 'd' : conversion);
          std::snprintf(buffer, sizeof buffer, f.c_str(), argumentInteger(*argument));
        } else {
          // A conversion not known here is shown as text, without its value: "%5p" stays "%5p".
          // Its argument is already used up.
          std::snprintf(buffer, sizeof buffer, "%%%s%c", modifiers.c_str(), conversion);
        }
        out += buffer;
      }
    }
    i = j;
  }
  return out;
}

void setLogSink(std::shared_ptr<LogSink> sink) { installedSink().set(std::move(sink)); }

void setLogRevealsPrivateData(bool reveal) { gRevealPrivate.store(reveal); }

void processLog(std::string_view message) {
  std::function<void(const std::string&)> sink;
  {
    std::lock_guard lock(processLogMutex());
    // Copied under the lock and called after its release, so a receiver may itself call processLog
    // or setProcessLogSink without deadlock.
    sink = processLogSink();
  }
  if (sink) {
    sink(std::string(message));
    return;
  }
  char stamp[64];
  std::time_t now = std::time(nullptr);
  std::tm local{};
  localtime_r(&now, &local);
  std::strftime(stamp, sizeof stamp, "%Y-%m-%d %H:%M:%S", &local);
  const char* name = program_invocation_short_name ? program_invocation_short_name : "process";
  std::string line =
      std::string(stamp) + " " + name + "[" + std::to_string(::getpid()) + "] " + std::string(message) + "\n";
  (void)!::write(STDERR_FILENO, line.data(), line.size());
}

void setProcessLogSink(std::function<void(const std::string&)> sink) {
  std::lock_guard lock(processLogMutex());
  processLogSink() = std::move(sink);
}

}  // namespace hvx::platform

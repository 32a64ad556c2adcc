/*
 * Checks how log messages are rendered, filtered by level and delivered. A call on the handle from
 * HVXAccount::log() ends in the sink that setLogSink installed, or in the default one when none is
 * set; renderLogFormat is also tested directly, without a sink. The log sink, the switch that
 * reveals private data and the processLog sink are settings shared by the whole process, so tests
 * change them through ScopedSeam objects whose effect ends with their scope. A setting left behind
 * would change what later tests see.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "HVXAccount/Platform/Log.h"
#include "HVXAccount/Source/HVXAccount.h"
#include "HVXAccount/Tests/Support/ScopedSeam.h"

namespace hvx::platform {
namespace {

// One rendering to check. The arguments go to the conversions from left to right, and there may be
// fewer of them than the format asks for.
struct RenderCase {
  const char* format;
  std::vector<LogArgument> arguments;
  bool reveal;
  const char* expected;
};

// Strings are hidden unless marked public, while numbers are shown unless marked private:
// "%{private}ld of %ld" with 7 and 9 gives "<private> of 9". A conversion without an argument
// becomes "(null)". An unsupported conversion still uses up its argument, so "%n%{public}@" with
// "a" and "b" gives "%nb". Revealing turns "<private>" back into the value, even where the format
// says private.
TEST(LogRender, FormatsOfTheSystemsMessages) {
  const RenderCase cases[] = {
      {"account status changed from %{public}@ to %{public}@",
       {std::string("offline"), std::string("signed in")},
       false,
       "account status changed from offline to signed in"},
      {"Failed to decode JWT: %@",
       {std::string("not three parts")},
       false,
       "Failed to decode JWT: <private>"},
      {"Failed to decode JWT: %@",
       {std::string("not three parts")},
       true,
       "Failed to decode JWT: not three parts"},
      {"   authentication was refreshed (%.0f seconds left)",
       {3599.6},
       false,
       "   authentication was refreshed (3600 seconds left)"},
      {"Request failed: %{public}@ (%ld)",
       {std::string("not found"), 404LL},
       false,
       "Request failed: not found (404)"},
      {"100%% done", {}, false, "100% done"},
      {"missing %{public}@ and %ld", {}, false, "missing (null) and (null)"},
      {"%{private}@", {std::string("secret")}, false, "<private>"},
      {"%s and %{public}s", {std::string("secret"), std::string("shown")}, false, "<private> and shown"},
      {"%{private}ld of %ld", {7LL, 9LL}, false, "<private> of 9"},
      {"%{private}ld", {7LL}, true, "7"},
      // Conversions outside the dialect are written out as they stand, never handed to printf.
      {"%n%{public}@", {std::string("a"), std::string("b")}, false, "%nb"},
      {"trailing %", {}, false, "trailing %"},
      {"%{public", {std::string("a")}, false, "%{public"},
  };
  for (const auto& c : cases) {
    // The format is added to a failure so that the failing row can be found.
    EXPECT_EQ(renderLogFormat(c.format, c.arguments, c.reveal), c.expected) << c.format;
  }
}

TEST(LogHandle, CapturesRecordsWithLevelAndFormat) {
  // The test keeps its own shared pointer, so it can read the records after handing the sink over.
  auto sink = std::make_shared<CapturingLogSink>();
  // Must be in place before the first log call and stay alive until the last one, or records would
  // go to the default sink.
  test::ScopedSeam<setLogSink> capturing(sink);
  HVXAccount::log().error("Failed to decode JWT: %@", {std::string("bad")});
  HVXAccount::log().info("attempting to retrieve authentication from keychain");
  auto records = sink->records();
  // Stops here on a wrong count, since the checks below index into the vector.
  ASSERT_EQ(records.size(), 2u);
  EXPECT_EQ(records[0].level, LogLevel::Error);
  EXPECT_EQ(records[0].subsystem, "com.Halvex.HVXAccount");
  EXPECT_EQ(records[0].category, "account");
  EXPECT_EQ(records[0].message, "Failed to decode JWT: <private>");
  EXPECT_EQ(sink->countWithFormat("attempting to retrieve authentication from keychain"), 1u);
}

// Installing a sink for the test and restoring the default after it.
class LogCapture : public ::testing::Test {
 protected:
  // Declared before the seam because members are initialised in order of declaration, and the seam
  // is built from this pointer.
  std::shared_ptr<CapturingLogSink> sink_ = std::make_shared<CapturingLogSink>();
  test::ScopedSeam<setLogSink> sinkSeam_{sink_};
};

// The handle is fetched once, before the switch changes, yet the second message is revealed. The
// setting therefore takes effect per message and is not fixed when the handle is obtained.
TEST_F(LogCapture, RevealingPrivateDataShowsPrivateArgumentsUntilTurnedOff) {
  const LogHandle& log = HVXAccount::log();
  log.error("Failed to decode JWT: %@", {std::string("bad token")});
  {
    // Lives for this block alone, so the third message is hidden again.
    test::ScopedSeam<setLogRevealsPrivateData> revealing(true);
    log.error("Failed to decode JWT: %@", {std::string("bad token")});
  }
  log.error("Failed to decode JWT: %@", {std::string("bad token")});
  auto records = sink_->records();
  ASSERT_EQ(records.size(), 3u);
  EXPECT_EQ(records[0].message, "Failed to decode JWT: <private>");
  EXPECT_EQ(records[1].message, "Failed to decode JWT: bad token");
  EXPECT_EQ(records[2].message, "Failed to decode JWT: <private>");
}

// A sink that records nothing below error level: handles report it, and skip writing.
TEST(LogHandle, DisabledLevelsAreReportedAndNotWritten) {
  struct ErrorsOnly final : LogSink {
    bool isEnabled(LogLevel level) const override { return level == LogLevel::Error; }
    // Does no filtering of its own, so an Info entry in levels would show that the handle had
    // called write() despite isEnabled() being false.
    void write(const LogRecord& record) override { levels.push_back(record.level); }
    std::vector<LogLevel> levels;
  };
  auto sink = std::make_shared<ErrorsOnly>();
  test::ScopedSeam<setLogSink> capturing(sink);
  EXPECT_FALSE(HVXAccount::log().isEnabled(LogLevel::Info));
  EXPECT_TRUE(HVXAccount::log().isEnabled(LogLevel::Error));
  HVXAccount::log().info("network reachability for %{public}@ did change: %{public}@",
                         {std::string("c"), std::string("Reachable")});
  HVXAccount::log().error("failed to refresh authentication: %{public}@", {std::string("timed out")});
  EXPECT_EQ(sink->levels, std::vector<LogLevel>{LogLevel::Error});
}

// Without a sink installed, records go to the systemd journal when it runs here; otherwise only errors
// are written, to standard error.
TEST(LogHandle, DefaultSinkIsTheJournalOrStandardErrorForErrors) {
  // A null sink selects the default one.
  setLogSink(nullptr);
  struct stat info {};
  // The expectation follows the machine: the journal counts as running when this path exists and
  // is a socket, so the test holds on hosts with and without systemd.
  const bool journal = ::stat("/run/systemd/journal/socket", &info) == 0 && S_ISSOCK(info.st_mode);
  const LogHandle& log = HVXAccount::log();
  EXPECT_TRUE(log.isEnabled(LogLevel::Error));
  EXPECT_EQ(log.isEnabled(LogLevel::Info), journal);
  ::testing::internal::CaptureStderr();
  // Without a journal this message must leave no trace; the exact comparison below would fail on
  // an extra line.
  log.info("attempting to refresh authentication ...");
  log.error("Failed to decode JWT: %@", {std::string("secret token")});
  const std::string written = ::testing::internal::GetCapturedStderr();
  if (journal) {
    EXPECT_EQ(written, "");
  } else {
    // The form is subsystem and category in brackets, then the message and a newline, with the
    // private argument still hidden.
    EXPECT_EQ(written, "[com.Halvex.HVXAccount:account] Failed to decode JWT: <private>\n");
  }
}

// First the default output is matched against a pattern, then a sink takes one message, and
// finally output must return to standard error once that sink is gone.
TEST(ProcessLog, WritesOneStampedLineToStandardErrorUnlessCaptured) {
  ::testing::internal::CaptureStderr();
  processLog("HTTPS is required for sending oAuth credentials.");
  const std::string line = ::testing::internal::GetCapturedStderr();
  // Date and time, then the name LogTests with this process's id in brackets, then the text.
  const std::regex stamped("\\d{4}-\\d{2}-\\d{2} \\d{2}:\\d{2}:\\d{2} LogTests\\[" +
                           std::to_string(::getpid()) +
                           "\\] HTTPS is required for sending oAuth credentials\\.\n");
  // regex_match has to cover the whole output, so a second line or stray text would fail.
  EXPECT_TRUE(std::regex_match(line, stamped)) << line;

  // Declared outside the block because the sink's lambda holds it by reference and it is read
  // after the sink is gone.
  std::vector<std::string> captured;
  {
    test::ScopedSeam<setProcessLogSink> capturing(
        [&](const std::string& message) { captured.push_back(message); });
    ::testing::internal::CaptureStderr();
    processLog("Failed to acquire a secure cloud URL.");
  }
  // The capture begun inside the block is still running, so the text collected next covers both
  // messages: the first must be missing from it, the second present.
  processLog("after the sink is gone");
  const std::string afterRestore = ::testing::internal::GetCapturedStderr();
  EXPECT_EQ(captured, std::vector<std::string>{"Failed to acquire a secure cloud URL."});
  EXPECT_EQ(afterRestore.find("Failed to acquire"), std::string::npos);
  EXPECT_NE(afterRestore.find("after the sink is gone"), std::string::npos);
}

TEST(LogHandle, SharedHandleIsMadeOnceAcrossThreads) {
  // Sized up front so that each thread writes its own element and the vector never grows; no lock
  // is needed.
  std::vector<const LogHandle*> seen(8);
  std::vector<std::thread> threads;
  // i is captured by value, since the loop changes it while threads are running.
  for (int i = 0; i < 8; ++i) threads.emplace_back([&, i] { seen[i] = &hvx::HVXAccount::log(); });
  // Joining comes before the reads below, which makes the threads' writes visible here.
  for (auto& t : threads) t.join();
  for (auto* handle : seen) EXPECT_EQ(handle, &hvx::HVXAccount::log());
}

}  // namespace
}  // namespace hvx::platform

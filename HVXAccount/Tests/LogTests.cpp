#include <gtest/gtest.h>

#include <thread>
#include <vector>

#include "HVXAccount/Platform/Log.h"
#include "HVXAccount/Source/HVXAccount.h"

namespace hvx::platform {
namespace {

struct RenderCase {
  const char* format;
  std::vector<LogArgument> arguments;
  bool reveal;
  const char* expected;
};

TEST(LogRender, FormatsOfTheSystemsMessages) {
  const RenderCase cases[] = {
      {"account status changed from %{public}@ to %{public}@", {std::string("offline"), std::string("signed in")},
       false, "account status changed from offline to signed in"},
      {"Failed to decode JWT: %@", {std::string("not three parts")}, false, "Failed to decode JWT: <private>"},
      {"Failed to decode JWT: %@", {std::string("not three parts")}, true, "Failed to decode JWT: not three parts"},
      {"   authentication was refreshed (%.0f seconds left)", {3599.6}, false,
       "   authentication was refreshed (3600 seconds left)"},
      {"Request failed: %{public}@ (%ld)", {std::string("not found"), 404LL}, false, "Request failed: not found (404)"},
      {"100%% done", {}, false, "100% done"},
      {"missing %{public}@ and %ld", {}, false, "missing (null) and (null)"},
      {"%{private}@", {std::string("secret")}, false, "<private>"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(renderLogFormat(c.format, c.arguments, c.reveal), c.expected) << c.format;
  }
}

TEST(LogHandle, CapturesRecordsWithLevelAndFormat) {
  auto sink = std::make_shared<CapturingLogSink>();
  setLogSink(sink);
  HVXAccount::log().error("Failed to decode JWT: %@", {std::string("bad")});
  HVXAccount::log().info("attempting to retrieve authentication from keychain");
  setLogSink(nullptr);
  auto records = sink->records();
  ASSERT_EQ(records.size(), 2u);
  EXPECT_EQ(records[0].level, LogLevel::Error);
  EXPECT_EQ(records[0].subsystem, "com.Halvex.HVXAccount");
  EXPECT_EQ(records[0].category, "account");
  EXPECT_EQ(records[0].message, "Failed to decode JWT: <private>");
  EXPECT_EQ(sink->countWithFormat("attempting to retrieve authentication from keychain"), 1u);
}

TEST(LogHandle, SharedHandleIsMadeOnceAcrossThreads) {
  std::vector<const LogHandle*> seen(8);
  std::vector<std::thread> threads;
  for (int i = 0; i < 8; ++i) threads.emplace_back([&, i] { seen[i] = &hvx::HVXAccount::log(); });
  for (auto& t : threads) t.join();
  for (auto* handle : seen) EXPECT_EQ(handle, &hvx::HVXAccount::log());
}

}  // namespace
}  // namespace hvx::platform

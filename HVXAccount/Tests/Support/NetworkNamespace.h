// Runs tests inside a network namespace of their own, where the test may take links down and up without
// touching the machine's network, and nothing it does can leave the namespace (its only link is loopback,
// which starts down).
//
// A suite registers its namespace tests with registerNamespaceTest() from a static initialiser; they exist
// only in the copy of the test program that runNamespaceTests() starts: that copy is forked, moved into a
// new network namespace with unshare(CLONE_NEWNET) and then executes the test program afresh (so no thread
// of the parent is inherited), running only the namespace tests.
#pragma once

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace hvx::test {

// Registers `body` as test `suite`.`name` in the namespace copy of the program; does nothing otherwise.
// Answers true so it can initialise a static.
bool registerNamespaceTest(const char* suite, const char* name, std::function<void()> body, const char* file,
                           int line);

// Defines test `suite`.`name` (at namespace scope) that runs only in the namespace copy of the program.
#define HVX_NAMESPACE_TEST(suite, name)                                                              \
  static void suite##_##name##_body();                                                               \
  [[maybe_unused]] static const bool suite##_##name##_registered =                                   \
      ::hvx::test::registerNamespaceTest(#suite, #name, &suite##_##name##_body, __FILE__, __LINE__); \
  static void suite##_##name##_body()

// True in the copy of the program that runs inside the namespace.
bool insideTestNamespace();

struct NamespaceRun {
  bool ran = false;        // false: the namespace could not be made (see skipReason)
  std::string skipReason;  // why not, for GTEST_SKIP
  int exitStatus = -1;     // the namespace copy's exit status (0: every namespace test passed)
};

// Runs the namespace tests of `suite` in a new network namespace and waits for them (at most `timeout`).
// Needs root (CAP_SYS_ADMIN); without it answers ran == false with the reason.
NamespaceRun runNamespaceTests(const std::string& suite,
                               std::chrono::seconds timeout = std::chrono::seconds(240));

// rtnetlink helpers for the namespace's own links.

// Sets link `name` up or down (RTM_NEWLINK); false with a test failure when the kernel refuses.
bool setLinkUp(const std::string& name, bool up);
// The names of every link in the current network namespace.
std::vector<std::string> linkNames();
// Packets sent by link `name` so far (its 64-bit statistics); none when unknown.
std::optional<unsigned long long> transmittedPackets(const std::string& name);
// True when the kernel has a route to the numeric address `address` (RTM_GETROUTE).
bool kernelHasRouteTo(const std::string& address);

}  // namespace hvx::test

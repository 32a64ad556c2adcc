// The default browser: an installed opener, and xdg-open started with an argument vector.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdlib>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "HVXAccount/Platform/Workspace.h"
#include "HVXAccount/Tests/Support/MainQueuePump.h"
#include "HVXAccount/Tests/Support/ScopedSeam.h"
#include "HVXAccount/Tests/Support/Subprocess.h"

namespace hvx::platform {
namespace {

URL url(const char* text) { return *URL::fromString(text); }

TEST(Workspace, TheInstalledOpenerGetsTheURLAndTheWindowAndARelativeURLOpensNothing) {
  std::vector<std::pair<std::string, std::shared_ptr<Window>>> opened;
  test::ScopedSeam<Workspace::setOpener> recording(
      [&](const URL& target, const std::shared_ptr<Window>& window) {
        opened.emplace_back(target.absoluteString(), window);
        // Answering false shows that openURL passes the opener's answer on.
        return false;
      });
  const auto window = Window::create("wayland:handle");
  EXPECT_FALSE(Workspace::openURL(url("https://login.halvex.test/authorize?a=1"), window))
      << "the opener's answer";
  // Neither text has a scheme. A false result alone would prove little, as the opener answers
  // false too; the single entry in `opened` shows that these two never reached it.
  EXPECT_FALSE(Workspace::openURL(url("authorize?a=1")));
  EXPECT_FALSE(Workspace::openURL(url("-n")));
  ASSERT_EQ(opened.size(), 1u);
  EXPECT_EQ(opened[0].first, "https://login.halvex.test/authorize?a=1");
  EXPECT_EQ(opened[0].second, window);
}

// Runs with PATH set to `directory` only, then restores it.
class PathOf {
 public:
  explicit PathOf(const std::string& directory) : previous_(std::getenv("PATH") ? std::getenv("PATH") : "") {
    ::setenv("PATH", directory.c_str(), 1);
  }
  // The environment belongs to the whole process, so PATH has to come back even when a failed
  // ASSERT leaves the test early.
  ~PathOf() { ::setenv("PATH", previous_.c_str(), 1); }

 private:
  std::string previous_;
};

TEST(Workspace, XdgOpenGetsTheURLAsItsOneArgumentAndNoShellReadsIt) {
  test::TemporaryDirectory directory;
  const std::string script = directory.path() + "/xdg-open";
  {
    // Writes its argument count and arguments, then renames the file into place (so it appears whole).
    std::ofstream out(script);
    // The cd puts the output beside the script, whatever directory the child starts in. The
    // argument count comes first, so that one argument can be told from several.
    out << "#!/bin/sh\ncd \"$(dirname \"$0\")\"\n{ echo \"$#\"; for a in \"$@\"; do echo \"$a\"; done; } > "
           "arguments.part\nmv arguments.part arguments\n";
  }
  ASSERT_EQ(::chmod(script.c_str(), 0700), 0);
  // Everything a shell would act on that a URL may hold: command substitution, ";", "&", quotes.
  const auto hostile =
      url("https://login.halvex.test/authorize?a=$(mkdir$IFS'pwned')&b=;mkdir$IFS'pwned2';&c='x'");
  {
    // The test's directory comes first, so its xdg-open wins over an installed one; the system
    // directories stay because the script needs dirname and mv.
    PathOf path(directory.path() + ":/usr/bin:/bin");
    ASSERT_TRUE(Workspace::openURL(hostile));
  }
  const std::string written = directory.path() + "/arguments";
  // The script runs as a process of its own, so its result is polled for, with a limit of ten
  // seconds.
  ASSERT_TRUE(test::pumpMainQueueUntil([&] { return ::access(written.c_str(), F_OK) == 0; },
                                       std::chrono::seconds(10), "xdg-open's arguments"));
  std::ifstream in(written);
  const std::string arguments((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  // A URL split at "&", ";" or "$" would change the count or the text.
  EXPECT_EQ(arguments, "1\n" + hostile.absoluteString() + "\n");
  EXPECT_NE(::access((directory.path() + "/pwned").c_str(), F_OK), 0);
  // A shell started from the test's own working directory would have left its directories here,
  // not beside the script.
  EXPECT_NE(::access("pwned", F_OK), 0);
  EXPECT_NE(::access("pwned2", F_OK), 0);
}

TEST(Workspace, WithoutXdgOpenTheURLIsNotOpened) {
  test::TemporaryDirectory empty;
  PathOf path(empty.path());
  // This calls the xdg-open path directly, so an installed opener plays no part, and PATH names
  // only an empty directory.
  EXPECT_FALSE(Workspace::openWithXdgOpen(url("https://login.halvex.test/")));
}

}  // namespace
}  // namespace hvx::platform

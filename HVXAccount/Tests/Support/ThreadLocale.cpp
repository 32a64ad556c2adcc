#include "HVXAccount/Tests/Support/ThreadLocale.h"

#include <cstdlib>

#if defined(__SANITIZE_ADDRESS__)
#include <sanitizer/lsan_interface.h>
#define HVX_LEAK_CHECK_DISABLED_SCOPE __lsan::ScopedDisabler leakCheckDisabled
#else
#define HVX_LEAK_CHECK_DISABLED_SCOPE
#endif

namespace hvx::test {

ThreadLocale::ThreadLocale(const std::string& source, const std::string& charmap) {
  const std::string name = source + "." + charmap;
  const auto made =
      runProcess({"localedef", "--no-archive", "-i", source, "-f", charmap, directory_.path() + "/" + name},
                 {}, {}, std::chrono::seconds(60), true);
  if (made.exitStatus != 0) {
    failure_ = "localedef could not make " + name + " (package locales): " + made.output;
    return;
  }
  {
    // glibc reads LOCPATH whenever it loads a locale; the directory is private to this test. A locale
    // loaded from a LOCPATH keeps the search path glibc allocated for it for good, in memory that the
    // leak checker does not see referenced: not a leak of ours.
    HVX_LEAK_CHECK_DISABLED_SCOPE;
    ::setenv("LOCPATH", directory_.path().c_str(), 1);
    locale_ = ::newlocale(LC_ALL_MASK, name.c_str(), static_cast<locale_t>(0));
    ::unsetenv("LOCPATH");
  }
  if (locale_ == static_cast<locale_t>(0)) {
    failure_ = "newlocale could not load " + name;
    return;
  }
  previous_ = ::uselocale(locale_);
}

ThreadLocale::~ThreadLocale() {
  if (locale_ == static_cast<locale_t>(0)) return;
  ::uselocale(previous_);
  ::freelocale(locale_);
}

}  // namespace hvx::test

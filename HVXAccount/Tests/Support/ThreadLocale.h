// Gives the calling thread a real locale for its lifetime (uselocale), compiled from Debian's locale
// sources (package locales) with localedef into a temporary directory that LOCPATH names, so tests need
// no locale installed on the machine. Use on one thread; restores that thread's locale when it goes.
#pragma once

#include <locale.h>

#include <string>

#include "HVXAccount/Tests/Support/Subprocess.h"

namespace hvx::test {

class ThreadLocale {
 public:
  // `source` is a locale source name ("de_AT"), `charmap` a character map ("UTF-8"); the locale is
  // then named "<source>.<charmap>".
  ThreadLocale(const std::string& source, const std::string& charmap);
  ~ThreadLocale();
  ThreadLocale(const ThreadLocale&) = delete;
  ThreadLocale& operator=(const ThreadLocale&) = delete;

  // False (with failure()) when the locale could not be made.
  bool active() const { return locale_ != static_cast<locale_t>(0); }
  const std::string& failure() const { return failure_; }

 private:
  TemporaryDirectory directory_;
  locale_t locale_ = static_cast<locale_t>(0);
  locale_t previous_ = static_cast<locale_t>(0);
  std::string failure_;
};

}  // namespace hvx::test

// The machine's name and the language and country of the current locale.
#include <gtest/gtest.h>
#include <limits.h>
#include <unistd.h>

#include <string>

#include "HVXAccount/Platform/Host.h"
#include "HVXAccount/Tests/Support/ThreadLocale.h"

namespace hvx::platform {
namespace {

TEST(Host, NameIsTheMachinesHostName) {
  // HOST_NAME_MAX does not count the terminating NUL, hence the extra byte. As gethostname may
  // leave a cut name unterminated, it is told of one byte less and the zeroed last byte ends the
  // text.
  char expected[HOST_NAME_MAX + 1] = {};
  ASSERT_EQ(::gethostname(expected, sizeof expected - 1), 0);
  EXPECT_EQ(Host::name(), expected);
  EXPECT_FALSE(Host::name().empty());
}

TEST(Host, LocaleCodesOfPosixLocaleNames) {
  struct Case {
    const char* name;
    std::optional<std::string> language;
    std::optional<std::string> country;
  };
  // Case is normalized, so DE_at gives de and AT. A malformed country is dropped alone (en_USA
  // still gives en), but a malformed language drops both, as in e1_US.
  const Case cases[] = {
      {"de_AT.UTF-8", "de", "AT"},
      {"en_US", "en", "US"},
      {"sr_RS@latin", "sr", "RS"},
      {"ast_ES.UTF-8", "ast", "ES"},
      {"es_419", "es", "419"},
      {"DE_at", "de", "AT"},
      {"fr.UTF-8", "fr", std::nullopt},
      {"en_USA", "en", std::nullopt},
      {"C", std::nullopt, std::nullopt},
      {"POSIX", std::nullopt, std::nullopt},
      {"C.UTF-8", std::nullopt, std::nullopt},
      {"", std::nullopt, std::nullopt},
      {"e1_US", std::nullopt, std::nullopt},
  };
  for (const auto& c : cases) {
    const auto codes = Host::localeCodesForName(c.name);
    EXPECT_EQ(codes.languageCode, c.language) << c.name;
    EXPECT_EQ(codes.countryCode, c.country) << c.name;
  }
}

TEST(Host, CurrentLocaleIsTheOneTheHostSetOnTheThread) {
  EXPECT_EQ(Host::currentLocale(), LocaleCodes{}) << "a process that set no locale runs in C";
  {
    test::ThreadLocale locale("de_AT", "UTF-8");
    if (!locale.active()) GTEST_SKIP() << locale.failure();
    EXPECT_EQ(Host::currentLocale(), (LocaleCodes{"de", "AT"}));
  }
  // The locale was set for the inner scope only, so the thread must be back in C here.
  EXPECT_EQ(Host::currentLocale(), LocaleCodes{});
}

}  // namespace
}  // namespace hvx::platform

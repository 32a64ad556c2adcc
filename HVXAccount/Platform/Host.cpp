/*
 * Reads the machine's name and turns the calling thread's locale name into language and country
 * codes. currentLocale fetches the name and localeCodesForName cuts and checks it, so the parsing
 * also works on a name from elsewhere. Letters are tested and converted by ASCII ranges, so the
 * result does not depend on the locale being examined.
 */
#include "HVXAccount/Platform/Host.h"

#include <langinfo.h>
#include <limits.h>
#include <locale.h>
#include <unistd.h>

#include <algorithm>

namespace hvx::platform {

namespace {

bool isASCIILetter(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool isASCIIDigit(char c) { return c >= '0' && c <= '9'; }

template <typename Predicate>
bool all(std::string_view text, Predicate predicate) {
  return std::all_of(text.begin(), text.end(), predicate);
}

std::string withCase(std::string_view text, bool upper) {
  std::string result(text);
  for (char& c : result) {
    if (upper && c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    if (!upper && c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return result;
}

}  // namespace

std::string Host::name() {
  // One byte beyond what gethostname may fill stays zero, so the text is terminated even when the
  // name is cut.
  char buffer[HOST_NAME_MAX + 1] = {};
  if (::gethostname(buffer, sizeof buffer - 1) != 0) return {};
  return std::string(buffer);
}

LocaleCodes Host::currentLocale() {
  // The name as the thread's current locale (uselocale, else the global one) holds it; copied at once.
  const char* name = ::nl_langinfo(_NL_LOCALE_NAME(LC_MESSAGES));
  return localeCodesForName(name ? std::string_view(name) : std::string_view());
}

LocaleCodes Host::localeCodesForName(std::string_view localeName) {
  // language[_territory][.codeset][@modifier]
  std::string_view rest = localeName.substr(0, localeName.find_first_of(".@"));
  // For "de_AT.UTF-8" rest is "de_AT" and the cut falls at 2; without an underscore, npos makes
  // the whole rest the language.
  const std::size_t underscore = rest.find('_');
  const std::string_view language = rest.substr(0, underscore);
  const std::string_view territory =
      underscore == std::string_view::npos ? std::string_view() : rest.substr(underscore + 1);

  LocaleCodes codes;
  // "C" has one letter and "POSIX" five, so both leave here.
  if (language.size() < 2 || language.size() > 3 || !all(language, isASCIILetter)) return codes;
  codes.languageCode = withCase(language, false);
  if ((territory.size() == 2 && all(territory, isASCIILetter)) ||
      (territory.size() == 3 && all(territory, isASCIIDigit))) {
    codes.countryCode = withCase(territory, true);
  }
  return codes;
}

}  // namespace hvx::platform

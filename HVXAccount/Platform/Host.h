// Host: facts about the machine and the process that the system sends to the identity server: the
// machine's name, and the language and country of the process's current locale.
//
// The locale is the one the host set (setlocale, or uselocale on the calling thread); the system never
// reads the environment for it. Its messages category (LC_MESSAGES) is used, since it is the language
// in which the user reads text. A POSIX locale name is language[_territory][.codeset][@modifier]:
// "de_AT.UTF-8" has the language "de" and the country "AT"; "C", "POSIX" and "C.UTF-8" have neither.
//
// Stateless; every function is safe from any thread.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "HVXAccount/Platform/Export.h"

namespace hvx::platform {

struct LocaleCodes {
  std::optional<std::string> languageCode;  // ISO 639 code, lower case ("de"); nullopt when none
  std::optional<std::string> countryCode;   // ISO 3166 code, upper case ("AT"), or a UN M49 number
  bool operator==(const LocaleCodes& other) const = default;
};

class HVX_EXPORT Host {
 public:
  Host() = delete;

  // The name of this machine (gethostname); the empty text when it has none.
  static std::string name();

  // The codes of the calling thread's current locale (its messages category).
  static LocaleCodes currentLocale();

  // The codes of the POSIX locale name `localeName`. A language is two or three ASCII letters and a
  // country two letters or three digits; anything else counts as absent, and a country without a
  // language is dropped.
  static LocaleCodes localeCodesForName(std::string_view localeName);
};

}  // namespace hvx::platform

#include "HVXAccount/Source/HVXAuthentication.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <functional>
#include <type_traits>
#include <vector>

#include "HVXAccount/Platform/Json.h"
#include "HVXAccount/Platform/Text.h"
#include "HVXAccount/Platform/URL.h"
#include "HVXAccount/Source/JWTDecoder.h"

namespace hvx {

namespace {

// The numeric value of an expiry entry: a JSON number (booleans as 1 and 0), or the decimal number at
// the start of a string after leading white space (optional sign, digits, point, exponent); anything
// else is 0. Values that are not finite count as 0, so no expiry ever lies at infinity.
double numericValue(const Value& value) {
  double number = 0;
  if (value.is_boolean()) {
    number = value.get<bool>() ? 1 : 0;
  } else if (value.is_number()) {
    number = value.get<double>();
  } else if (value.is_string()) {
    const std::string& text = value.get_ref<const std::string&>();
    std::size_t i = 0;
    while (i < text.size() && (text[i] == ' ' || (text[i] >= '\t' && text[i] <= '\r'))) ++i;
    bool negative = false;
    if (i < text.size() && (text[i] == '+' || text[i] == '-')) negative = text[i++] == '-';
    const char* begin = text.data() + i;
    const char* end = text.data() + text.size();
    // from_chars reads the decimal grammar without regard to the locale; the first-character test
    // keeps out the words "inf" and "nan", which are no decimal numbers.
    if (begin == end || !((*begin >= '0' && *begin <= '9') || *begin == '.')) return 0;
    const auto result = std::from_chars(begin, end, number, std::chars_format::general);
    if (result.ec != std::errc()) return 0;  // no number, or one out of range
    if (negative) number = -number;
  }
  return std::isfinite(number) ? number : 0;
}

// Writes seconds the way printf's %.16g does, independent of the locale.
std::string timestampText(double seconds) {
  char buffer[64];
  const auto result = std::to_chars(buffer, buffer + sizeof buffer, seconds, std::chars_format::general, 16);
  return std::string(buffer, result.ptr);
}

// Orders keys ignoring ASCII letter case; keys that differ only in case keep their byte order. Strings
// compare their bytes as unsigned, so bytes above 0x7F order after ASCII.
bool keyPrecedes(const std::string& a, const std::string& b) {
  const std::string lowerA = platform::lowercasedASCII(a), lowerB = platform::lowercasedASCII(b);
  if (lowerA != lowerB) return lowerA < lowerB;
  return a < b;
}

}  // namespace

HVXAuthentication::HVXAuthentication() = default;
HVXAuthentication::~HVXAuthentication() = default;

std::shared_ptr<HVXAuthentication> HVXAuthentication::create() {
  return std::shared_ptr<HVXAuthentication>(new HVXAuthentication());
}

std::shared_ptr<HVXAuthentication> HVXAuthentication::authenticationWithServiceProvider(
    std::optional<std::string> serviceProvider, std::optional<platform::URL> tokenURL,
    std::optional<std::string> redirectURI, std::optional<std::string> clientID,
    std::optional<std::string> audience) {
  auto record = create();
  record->setServiceProvider(std::move(serviceProvider));
  record->setTokenURL(std::move(tokenURL));
  record->setRedirectURI(std::move(redirectURI));
  record->setClientID(std::move(clientID));
  record->setAudience(std::move(audience));
  return record;
}

// ---- Stored fields: each read and write takes the record's lock for that one field.

namespace {

// What `view` makes of `field` (a copy of it, by default), read under `mutex` in one step.
template <typename Field, typename View = std::identity>
auto readLocked(std::mutex& mutex, const Field& field, View view = {}) {
  std::lock_guard lock(mutex);
  return std::decay_t<std::invoke_result_t<View, const Field&>>(std::invoke(view, field));
}

// Stores `value` in `field` under `mutex` in one step.
template <typename Field>
void writeLocked(std::mutex& mutex, Field& field, Field value) {
  std::lock_guard lock(mutex);
  field = std::move(value);
}

}  // namespace

std::optional<std::string> HVXAuthentication::accessToken() const {
  return readLocked(mutex_, accessToken_, platform::stringValue);
}
bool HVXAuthentication::hasNonEmptyAccessToken() const {
  return hasNonEmptyAccessToken_.load(std::memory_order_acquire);
}
void HVXAuthentication::setAccessToken(Value token) {
  std::lock_guard lock(mutex_);
  hasNonEmptyAccessToken_.store(token.is_string() && !token.get_ref<const std::string&>().empty(),
                                std::memory_order_release);
  accessToken_ = std::move(token);
}

std::optional<platform::URL> HVXAuthentication::tokenURL() const { return readLocked(mutex_, tokenURL_); }
void HVXAuthentication::setTokenURL(std::optional<platform::URL> url) {
  writeLocked(mutex_, tokenURL_, std::move(url));
}

std::optional<std::string> HVXAuthentication::serviceProvider() const {
  return readLocked(mutex_, serviceProvider_);
}
void HVXAuthentication::setServiceProvider(std::optional<std::string> serviceProvider) {
  writeLocked(mutex_, serviceProvider_, std::move(serviceProvider));
}

std::optional<std::string> HVXAuthentication::clientID() const { return readLocked(mutex_, clientID_); }
void HVXAuthentication::setClientID(std::optional<std::string> clientID) {
  writeLocked(mutex_, clientID_, std::move(clientID));
}

Value HVXAuthentication::scope() const { return readLocked(mutex_, scope_); }
void HVXAuthentication::setScope(Value scope) { writeLocked(mutex_, scope_, std::move(scope)); }

std::optional<std::string> HVXAuthentication::audience() const { return readLocked(mutex_, audience_); }
void HVXAuthentication::setAudience(std::optional<std::string> audience) {
  writeLocked(mutex_, audience_, std::move(audience));
}

Value HVXAuthentication::refreshToken() const { return readLocked(mutex_, refreshToken_); }
void HVXAuthentication::setRefreshToken(Value token) { writeLocked(mutex_, refreshToken_, std::move(token)); }

std::optional<std::string> HVXAuthentication::redirectURI() const { return readLocked(mutex_, redirectURI_); }
void HVXAuthentication::setRedirectURI(std::optional<std::string> redirectURI) {
  writeLocked(mutex_, redirectURI_, std::move(redirectURI));
}

Value HVXAuthentication::jwt() const { return readLocked(mutex_, jwt_); }
void HVXAuthentication::setJwt(Value jwt) {
  std::shared_ptr<JWTDecoder> previous;  // released outside the lock
  std::lock_guard lock(mutex_);
  jwt_ = std::move(jwt);
  // A new ID token brings its own claims: the reader of the old one must not answer for it.
  previous = std::move(decoder_);
  ++jwtGeneration_;
}

std::optional<platform::Date> HVXAuthentication::expirationDate() const {
  const double seconds = expirationSeconds_.load(std::memory_order_acquire);
  if (std::isnan(seconds)) return std::nullopt;
  return platform::Date(platform::Date::duration(seconds));
}
void HVXAuthentication::setExpirationDate(std::optional<platform::Date> date) {
  std::lock_guard lock(mutex_);
  expirationSeconds_.store(date ? date->time_since_epoch().count() : kNoExpiration,
                           std::memory_order_release);
}

Value HVXAuthentication::legacyEmail() const { return readLocked(mutex_, legacyEmail_); }
void HVXAuthentication::setLegacyEmail(Value email) { writeLocked(mutex_, legacyEmail_, std::move(email)); }

// ---- Token responses.

namespace {

// The entries of a token response that a record reads, from a dictionary or a persisted string; an
// entry is none when its key is absent.
struct ResponseEntries {
  std::optional<Value> refreshToken, accessToken, scope, expiresIn, expirationTimestamp, idToken, email;

  // The entry of `key`, or nullptr for a key that is not read.
  std::optional<Value>* entry(std::string_view key) {
    if (key == "refresh_token") return &refreshToken;
    if (key == "access_token") return &accessToken;
    if (key == "scope") return &scope;
    if (key == "expires_in") return &expiresIn;
    if (key == "expirationTimestamp") return &expirationTimestamp;
    if (key == "id_token") return &idToken;
    if (key == "email") return &email;
    return nullptr;
  }
};

void applyResponseEntries(HVXAuthentication& record, ResponseEntries entries) {
  if (entries.refreshToken) record.setRefreshToken(std::move(*entries.refreshToken));
  if (entries.accessToken) record.setAccessToken(std::move(*entries.accessToken));
  if (entries.scope) record.setScope(std::move(*entries.scope));

  bool expirySet = false;
  if (entries.expiresIn) {
    const double lifetime = numericValue(*entries.expiresIn);
    if (lifetime > 0) {
      record.setExpirationDate(platform::currentDate() + std::chrono::duration<double>(lifetime));
      expirySet = true;
    }
  }
  if (!expirySet && entries.expirationTimestamp) {
    const double timestamp = numericValue(*entries.expirationTimestamp);
    if (timestamp > 0) record.setExpirationDate(platform::dateWithTimeIntervalSince1970(timestamp));
  }

  if (entries.idToken) {
    record.setJwt(std::move(*entries.idToken));
  } else {
    record.setExpirationDate(std::nullopt);
  }
  if (entries.email) record.setLegacyEmail(std::move(*entries.email));
}

// Calls `pair` with the decoded key and value of each pair of a persisted response string, in order.
// Split at every "&" (empty pieces kept), key before the first "=", value after it (or "" without
// "="); a pair whose key or value does not decode is left out.
template <typename Pair>
void forEachDecodedPair(std::string_view text, Pair pair) {
  while (true) {
    const std::size_t ampersand = text.find('&');
    const std::string_view piece = text.substr(0, ampersand);
    const std::size_t equals = piece.find('=');
    const std::string_view key = piece.substr(0, equals);
    const std::string_view value =
        equals == std::string_view::npos ? std::string_view() : piece.substr(equals + 1);
    auto decodedKey = HVXAuthentication::unencodedOAuthParameterForString(key);
    if (decodedKey) {
      auto decodedValue = HVXAuthentication::unencodedOAuthParameterForString(value);
      if (decodedValue) pair(std::move(*decodedKey), std::move(*decodedValue));
    }
    if (ampersand == std::string_view::npos) break;
    text.remove_prefix(ampersand + 1);
  }
}

}  // namespace

void HVXAuthentication::setKeysForResponseDictionary(const Value& dictionary) {
  ResponseEntries entries;
  if (dictionary.is_object()) {
    for (const auto& [key, value] : dictionary.items()) {
      if (auto* entry = entries.entry(key)) *entry = value;
    }
  }
  applyResponseEntries(*this, std::move(entries));
}

bool HVXAuthentication::canAuthorize() const {
  const Value refresh = refreshToken();
  std::optional<std::string> token;
  if (refresh.is_string()) {
    token = refresh.get<std::string>();
  } else {
    token = accessToken();
  }
  return token && !token->empty();
}

// ---- Claims.

std::shared_ptr<JWTDecoder> HVXAuthentication::claimReader() const {
  std::string token;
  std::uint64_t generation;
  {
    std::lock_guard lock(mutex_);
    if (decoder_) return decoder_;
    if (!jwt_.is_string()) return nullptr;
    token = jwt_.get<std::string>();
    generation = jwtGeneration_;
  }
  // Decoding (and its log line on failure) runs outside the lock.
  auto decoder = JWTDecoder::create(token);
  if (decoder) {
    std::lock_guard lock(mutex_);
    if (jwtGeneration_ == generation) decoder_ = decoder;
  }
  return decoder;
}

std::optional<std::string> HVXAuthentication::parameterForKey(std::string_view key) const {
  const auto decoder = claimReader();
  if (!decoder) return std::nullopt;
  return decoder->stringClaimWithName(key);
}

bool HVXAuthentication::boolForKey(std::string_view key) const {
  const auto decoder = claimReader();
  return decoder && decoder->boolClaimWithName(key);
}

std::optional<std::string> HVXAuthentication::userEmail() const {
  return parameterForKey(HVXEmailAddressClaimName);
}
std::optional<std::string> HVXAuthentication::userEmailIsVerified() const {
  return parameterForKey(HVXIsActivatedClaimName);
}
std::optional<std::string> HVXAuthentication::halvexID() const {
  return parameterForKey(HVXHalvexIDClaimName);
}
std::optional<std::string> HVXAuthentication::displayName() const {
  return parameterForKey(HVXNameClaimName);
}
bool HVXAuthentication::firstLogin() const { return boolForKey(HVXFirstLoginClaimName); }

// ---- Persisted response string.

std::string HVXAuthentication::persistenceResponseString() const {
  std::optional<std::string> accessToken, refreshToken, scope, serviceProvider, idToken;
  std::optional<platform::Date> expiry;
  {
    std::lock_guard lock(mutex_);  // the fields as one whole
    accessToken = platform::stringValue(accessToken_);
    refreshToken = platform::stringValue(refreshToken_);
    scope = platform::stringValue(scope_);
    serviceProvider = serviceProvider_;
    idToken = platform::stringValue(jwt_);
    expiry = expirationDate();  // written under the lock too
  }
  // The pairs in the order encodedQueryParametersForDictionary gives them; the keys need no encoding.
  std::string text;
  const auto put = [&text](std::string_view key, const std::optional<std::string>& value) {
    if (!value) return;
    if (!text.empty()) text.push_back('&');
    text.append(key);
    text.push_back('=');
    text.append(encodedOAuthValueForString(*value));
  };
  put("access_token", accessToken);
  put("expirationTimestamp", expiry ? timestampText(platform::timeIntervalSince1970(*expiry)) : "0");
  put("id_token", idToken);
  put("refresh_token", refreshToken);
  put("scope", scope);
  put("serviceProvider", serviceProvider);
  return text;
}

void HVXAuthentication::setKeysForResponseString(const std::optional<std::string>& string) {
  ResponseEntries entries;
  if (string) {
    forEachDecodedPair(*string, [&entries](std::string key, std::string value) {
      if (auto* entry = entries.entry(key))
        *entry = Value(std::move(value));  // a later key replaces an earlier
    });
  }
  applyResponseEntries(*this, std::move(entries));
}

std::string HVXAuthentication::encodedQueryParametersForDictionary(
    const std::map<std::string, std::string>& dictionary) {
  std::vector<const std::pair<const std::string, std::string>*> entries;
  entries.reserve(dictionary.size());
  for (const auto& entry : dictionary) entries.push_back(&entry);
  std::sort(entries.begin(), entries.end(), [](auto* a, auto* b) { return keyPrecedes(a->first, b->first); });
  std::string text;
  for (std::size_t i = 0; i < entries.size(); ++i) {
    if (i > 0) text.push_back('&');
    text.append(encodedOAuthValueForString(entries[i]->first));
    text.push_back('=');
    text.append(encodedOAuthValueForString(entries[i]->second));
  }
  return text;
}

std::string HVXAuthentication::encodedOAuthValueForString(std::string_view string) {
  return platform::percentEncodeUnreserved(string);
}

std::optional<std::string> HVXAuthentication::unencodedOAuthParameterForString(std::string_view string) {
  auto bytes = platform::percentDecode(string);
  if (!bytes || !platform::isValidUTF8(*bytes)) return std::nullopt;
  return bytes;
}

std::optional<std::map<std::string, std::string>> HVXAuthentication::dictionaryWithResponseString(
    const std::optional<std::string>& string) {
  if (!string) return std::nullopt;
  std::map<std::string, std::string> dictionary;
  forEachDecodedPair(*string, [&dictionary](std::string key, std::string value) {
    dictionary[std::move(key)] = std::move(value);
  });
  return dictionary;
}

}  // namespace hvx

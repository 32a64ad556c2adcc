// HVXAuthentication: the token record. It holds what the identity server issued (access, refresh and
// ID token, granted scope, expiry of the access token) beside the facts needed to reach that server
// again (token URL, client ID, audience, redirect URI, service provider), answers the user's identity
// from the claims of its ID token, and writes and reads itself as the persisted response string.
//
// Thread safety: every field is read and written as one indivisible step (one mutex per record), so a
// record may be shared between threads. No lock spans two fields, except that the persisted response
// string is written from one reading of all of them: a reader on another thread can see part of a token
// response applied. Whether the access token is non-empty and the expiry are read without the lock, as
// every authenticated call asks. The record performs no I/O and reports no errors.
#pragma once

#include <atomic>
#include <cstdint>
#include <limits>
#include <map>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>

#include "HVXAccount/Platform/Clock.h"
#include "HVXAccount/Platform/Export.h"
#include "HVXAccount/Platform/URL.h"

namespace hvx {

class JWTDecoder;

// A JSON value as a server sent it; null is none.
using Value = nlohmann::json;

// The claim namespaces of the ID token: URL prefixes of scheme and host, without a trailing slash.
// The published WS identity claim types.
inline constexpr const char* HVXStandardClaimTypeNamespace = "http://schemas.xmlsoap.org";
// The maker's own claim types.
inline constexpr const char* HVXMakerClaimTypeNamespace = "http://schemas.halvex.com";
// The namespace in which the maker's identity server issues its own claims.
inline constexpr const char* HVXIdentityServerClaimNamespace = "https://halvex.com";

// The full claim names that the identity accessors read.
inline const std::string HVXEmailAddressClaimName =
    std::string(HVXStandardClaimTypeNamespace) + "/ws/2005/05/identity/claims/emailaddress";
inline const std::string HVXNameClaimName =
    std::string(HVXStandardClaimTypeNamespace) + "/ws/2005/05/identity/claims/name";
inline const std::string HVXIsActivatedClaimName =
    std::string(HVXMakerClaimTypeNamespace) + "/ws/2011/08/identity/claims/IsActivated";
inline const std::string HVXHalvexIDClaimName =
    std::string(HVXIdentityServerClaimNamespace) + "/claim/halvex_id";
inline const std::string HVXFirstLoginClaimName =
    std::string(HVXIdentityServerClaimNamespace) + "/claim/first_login";

class HVX_EXPORT HVXAuthentication {
 public:
  // A record with every field none.
  static std::shared_ptr<HVXAuthentication> create();
  // A record with the five fixed facts set (nothing is checked; nullopt is stored as none); every
  // other field, scope included, starts as none.
  static std::shared_ptr<HVXAuthentication> authenticationWithServiceProvider(
      std::optional<std::string> serviceProvider, std::optional<platform::URL> tokenURL,
      std::optional<std::string> redirectURI, std::optional<std::string> clientID,
      std::optional<std::string> audience);

  virtual ~HVXAuthentication();
  HVXAuthentication(const HVXAuthentication&) = delete;
  HVXAuthentication& operator=(const HVXAuthentication&) = delete;

  // ---- Stored fields. Setters only store: setting jwt leaves the expiry alone (but drops the claim
  // reader, so claims come from the new ID token); setting the expiry touches no token.

  // "access_token" (RFC 6749 section 5.1), sent as the bearer token. The getter answers the stored
  // value only when it is a string; the setter stores whatever it is given.
  std::optional<std::string> accessToken() const;
  void setAccessToken(Value token);
  // True when the stored access token is a string of non-zero length (no copy of the token is made).
  bool hasNonEmptyAccessToken() const;

  // The token endpoint the token endpoint client posts to.
  std::optional<platform::URL> tokenURL() const;
  void setTokenURL(std::optional<platform::URL> url);

  // The service name of the sign-in; written into the persisted response string, never read back.
  std::optional<std::string> serviceProvider() const;
  void setServiceProvider(std::optional<std::string> serviceProvider);

  // "client_id": the OAuth client identifier.
  std::optional<std::string> clientID() const;
  void setClientID(std::optional<std::string> clientID);

  // "scope": set by the host after creation, replaced by the scope a token response grants. May hold
  // any JSON value a server sent; readers that need text treat a non-string as absent.
  Value scope() const;
  void setScope(Value scope);

  // "audience" of the sign-in URL.
  std::optional<std::string> audience() const;
  void setAudience(std::optional<std::string> audience);

  // "refresh_token" (RFC 6749 section 6). May hold any JSON value a server sent.
  Value refreshToken() const;
  void setRefreshToken(Value token);

  // "redirect_uri" of the sign-in URL and of the code exchange.
  std::optional<std::string> redirectURI() const;
  void setRedirectURI(std::optional<std::string> redirectURI);

  // "id_token" (OpenID Connect), in JWT compact form: the source of every claim. May hold any JSON
  // value a server sent; a non-string counts as no ID token for claim reads.
  Value jwt() const;
  void setJwt(Value jwt);

  // The wall-clock instant at which the access token expires; none means expired for every reader. A
  // date that is not a number is stored as none.
  std::optional<platform::Date> expirationDate() const;
  void setExpirationDate(std::optional<platform::Date> date);

  // "email" of a token response itself (not of the ID token). Not persisted.
  Value legacyEmail() const;
  void setLegacyEmail(Value email);

  // ---- Token responses.

  // Applies a token response dictionary (a JSON object; null or any non-object behaves as {}):
  // "refresh_token", "access_token", "scope" are stored as they are when present (a JSON null is
  // present); "expires_in" > 0 sets the expiry to now (platform::currentDate()) plus that many
  // seconds, else "expirationTimestamp" > 0 sets it to that instant (seconds since 1970); then
  // "id_token" is stored when present and the expiry is cleared when it is absent; "email" becomes
  // legacyEmail. Numbers are read from JSON numbers, booleans (1/0) or the leading decimal number of
  // a string. No other key is read.
  void setKeysForResponseDictionary(const Value& dictionary);

  // True when the refresh token (a non-string counts as none), or failing that the access token, is a
  // non-empty string. An empty refresh token answers false even with an access token held.
  bool canAuthorize() const;

  // ---- Identity claims of the ID token (nullopt / false without a decodable ID token).
  std::optional<std::string> userEmail() const;            // HVXEmailAddressClaimName
  std::optional<std::string> userEmailIsVerified() const;  // HVXIsActivatedClaimName, as its string value
  std::optional<std::string> halvexID() const;             // HVXHalvexIDClaimName
  std::optional<std::string> displayName() const;          // HVXNameClaimName
  bool firstLogin() const;                                 // HVXFirstLoginClaimName, true only for JSON true

  // The string claim `key` of the ID token, or nullopt. The first read with a string jwt makes the
  // claim reader (an undecodable ID token logs "Failed to decode JWT: %@" and is tried again on the
  // next read); later reads look the claim up without decoding again.
  std::optional<std::string> parameterForKey(std::string_view key) const;
  // The boolean claim `key` of the ID token; false when absent or not JSON true/false.
  bool boolForKey(std::string_view key) const;

  // ---- Persisted response string: sorted (letter case ignored), percent-encoded key=value pairs
  // joined with "&", for example
  //   access_token=...&expirationTimestamp=1767225600.5&id_token=...&refresh_token=...&scope=openid%20profile&serviceProvider=...
  // "expirationTimestamp" is always written (%.16g seconds since 1970, "0" without expiry); a field that
  // holds no string is left out.

  // The persisted response string of this record.
  std::string persistenceResponseString() const;
  // Parses `string` (nullopt: none was stored) and applies its pairs as setKeysForResponseDictionary
  // applies a dictionary of them.
  // Pairs whose key or value does not decode are left out.
  void setKeysForResponseString(const std::optional<std::string>& string);

  // The pairs of `dictionary`, sorted by key ignoring letter case (ties in byte order), each key and
  // value encoded with encodedOAuthValueForString, joined with "&". An empty map gives "".
  static std::string encodedQueryParametersForDictionary(
      const std::map<std::string, std::string>& dictionary);
  // The OAuth 1.0 percent-encoding (RFC 5849 section 3.6): every byte outside A-Z a-z 0-9 - . _ ~
  // becomes "%" and two upper-case hexadecimal digits.
  static std::string encodedOAuthValueForString(std::string_view string);
  // Percent-decoding: "%" and two hexadecimal digits (either case) give that byte, every other
  // character stands for itself ("+" stays "+"). nullopt when an escape is malformed ("100%", "%zz")
  // or the bytes are not valid UTF-8.
  static std::optional<std::string> unencodedOAuthParameterForString(std::string_view string);
  // The pairs of a persisted response string; nullopt for nullopt. Split at every "&" (empty pieces
  // kept), key before the first "=", value after it (or "" without "="); a pair that does not decode
  // is left out; a later key replaces an earlier one.
  static std::optional<std::map<std::string, std::string>> dictionaryWithResponseString(
      const std::optional<std::string>& string);

 protected:
  HVXAuthentication();

 private:
  std::shared_ptr<JWTDecoder> claimReader() const;

  mutable std::mutex mutex_;
  Value accessToken_;
  std::optional<platform::URL> tokenURL_;
  std::optional<std::string> serviceProvider_;
  std::optional<std::string> clientID_;
  Value scope_;
  std::optional<std::string> audience_;
  Value refreshToken_;
  std::optional<std::string> redirectURI_;
  Value jwt_;
  // The expiry in seconds of platform::Date, NaN for none; written under mutex_, read without it.
  static constexpr double kNoExpiration = std::numeric_limits<double>::quiet_NaN();
  std::atomic<double> expirationSeconds_{kNoExpiration};
  std::atomic<bool> hasNonEmptyAccessToken_{false};  // follows accessToken_, read without mutex_
  Value legacyEmail_;
  // The claim reader of jwt_, made on the first claim read; dropped whenever jwt_ changes, and only
  // stored when jwt_ has not changed (jwtGeneration_) while it was being made.
  mutable std::shared_ptr<JWTDecoder> decoder_;
  std::uint64_t jwtGeneration_ = 0;
};

}  // namespace hvx

// Error: the value type in which every failure of the system is reported (domain, code, userInfo).
// Domains, codes and userInfo keys keep the values the host already knows from the URL-loading system
// ("NSURLErrorDomain", -1009, "NSLocalizedDescription", ...). A plain value: safe to copy between threads.
#pragma once

#include <nlohmann/json.hpp>
#include <optional>
#include <string>

#include "HVXAccount/Platform/Export.h"

namespace hvx::platform {

inline constexpr const char* NSURLErrorDomain = "NSURLErrorDomain";
inline constexpr const char* NSLocalizedDescriptionKey = "NSLocalizedDescription";
inline constexpr const char* NSURLErrorFailingURLErrorKey = "NSErrorFailingURLKey";
inline constexpr const char* NSURLErrorFailingURLStringErrorKey = "NSErrorFailingURLStringKey";
inline constexpr const char* NSUnderlyingErrorKey = "NSUnderlyingError";

// Codes of NSURLErrorDomain that the system produces or passes through.
enum URLErrorCode : long {
  NSURLErrorUnknown = -1,
  NSURLErrorCancelled = -999,
  NSURLErrorBadURL = -1000,
  NSURLErrorTimedOut = -1001,
  NSURLErrorUnsupportedURL = -1002,
  NSURLErrorCannotFindHost = -1003,
  NSURLErrorCannotConnectToHost = -1004,
  NSURLErrorNetworkConnectionLost = -1005,
  NSURLErrorDNSLookupFailed = -1006,
  NSURLErrorHTTPTooManyRedirects = -1007,
  NSURLErrorResourceUnavailable = -1008,
  NSURLErrorNotConnectedToInternet = -1009,
  NSURLErrorBadServerResponse = -1011,
  NSURLErrorUserCancelledAuthentication = -1012,
  NSURLErrorUserAuthenticationRequired = -1013,
  NSURLErrorZeroByteResource = -1014,
  NSURLErrorCannotDecodeRawData = -1015,
  NSURLErrorCannotDecodeContentData = -1016,
  NSURLErrorCannotParseResponse = -1017,
  NSURLErrorAppTransportSecurityRequiresSecureConnection = -1022,
  NSURLErrorDataLengthExceedsMaximum = -1103,
  NSURLErrorSecureConnectionFailed = -1200,
  NSURLErrorServerCertificateHasBadDate = -1201,
  NSURLErrorServerCertificateUntrusted = -1202,
  NSURLErrorServerCertificateHasUnknownRoot = -1203,
  NSURLErrorServerCertificateNotYetValid = -1204,
  NSURLErrorClientCertificateRejected = -1205,
};

struct HVX_EXPORT Error {
  std::string domain;
  long code = 0;
  nlohmann::json userInfo = nlohmann::json::object();  // always an object

  Error() = default;
  Error(std::string domain, long code, nlohmann::json userInfo = nlohmann::json::object());

  // Error in `domain` with `code` whose userInfo is a copy of `extraUserInfo` (an object, or null for
  // none) with NSLocalizedDescriptionKey set to `description`, replacing any description it carried.
  static Error withDescription(std::string domain, long code, const std::string& description,
                               const nlohmann::json& extraUserInfo = nullptr);

  // The text under NSLocalizedDescriptionKey when it is a string, else a generic
  // "The operation couldn't be completed. (<domain> error <code>.)".
  std::string localizedDescription() const;

  bool operator==(const Error& other) const = default;
};

}  // namespace hvx::platform

// AppleIDAuthorization: Sign in with Apple, as an application asks for it: a request for an Apple ID
// with the scopes it wants, a controller that performs requests and tells its delegate the outcome (an
// authorization carrying a credential, or an error), and the credentials that can come back.
//
// Linux has no Apple ID sheet. In its place the controller asks the process-wide
// AppleIDAuthorizationProvider that the host (or a test) installs: it might run Apple's web sign-in in
// the user's browser and hand back the authorization code. Without a provider every controller ends
// with AuthorizationErrorNotHandled.
//
// Threads: every class here is safe to use from any thread. A controller tells its delegate on the
// thread on which the provider completes (which may be the thread of performRequests).
#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "HVXAccount/Platform/Error.h"
#include "HVXAccount/Platform/Export.h"
#include "HVXAccount/Platform/Window.h"

namespace hvx::platform {

// ---- Errors of an authorization: domain and codes as AuthenticationServices has them.

inline constexpr const char* AuthorizationErrorDomain = "com.apple.AuthenticationServices.AuthorizationError";
enum AuthorizationErrorCode : long {
  AuthorizationErrorUnknown = 1000,
  AuthorizationErrorCanceled = 1001,  // the user cancelled
  AuthorizationErrorInvalidResponse = 1002,
  AuthorizationErrorNotHandled = 1003,  // nothing could handle the request (no provider installed)
  AuthorizationErrorFailed = 1004,
  AuthorizationErrorNotInteractive = 1005,
};

// ---- Scopes: the user data an Apple ID request asks to share.
inline constexpr const char* AuthorizationScopeFullName = "full_name";
inline constexpr const char* AuthorizationScopeEmail = "email";

// ---- Requests.

// A request of some kind of authorization.
class HVX_EXPORT AuthorizationRequest {
 public:
  virtual ~AuthorizationRequest();
  AuthorizationRequest(const AuthorizationRequest&) = delete;
  AuthorizationRequest& operator=(const AuthorizationRequest&) = delete;

 protected:
  AuthorizationRequest() = default;
};

// A request for the user's Apple ID.
class HVX_EXPORT AuthorizationAppleIDRequest final : public AuthorizationRequest {
  struct Token {};

 public:
  explicit AuthorizationAppleIDRequest(Token) {}

  // The scopes asked for (AuthorizationScopeFullName, AuthorizationScopeEmail), in order; none at first.
  std::vector<std::string> requestedScopes() const;
  void setRequestedScopes(std::vector<std::string> scopes);

 private:
  friend class AuthorizationAppleIDProvider;  // the only maker of requests
  mutable std::mutex mutex_;
  std::vector<std::string> requestedScopes_;
};

// Makes Apple ID requests.
class HVX_EXPORT AuthorizationAppleIDProvider {
  struct Token {};

 public:
  static std::shared_ptr<AuthorizationAppleIDProvider> create();
  explicit AuthorizationAppleIDProvider(Token) {}
  AuthorizationAppleIDProvider(const AuthorizationAppleIDProvider&) = delete;
  AuthorizationAppleIDProvider& operator=(const AuthorizationAppleIDProvider&) = delete;

  // A new request with no scopes.
  std::shared_ptr<AuthorizationAppleIDRequest> createRequest() const;
};

// ---- Credentials and the authorization that carries one. Immutable; made by providers.

// What an authorization hands back.
class HVX_EXPORT AuthorizationCredential {
 public:
  virtual ~AuthorizationCredential();
  AuthorizationCredential(const AuthorizationCredential&) = delete;
  AuthorizationCredential& operator=(const AuthorizationCredential&) = delete;

 protected:
  AuthorizationCredential() = default;
};

// The parts of a person's name.
struct PersonNameComponents {
  std::optional<std::string> namePrefix;
  std::optional<std::string> givenName;
  std::optional<std::string> middleName;
  std::optional<std::string> familyName;
  std::optional<std::string> nameSuffix;
  std::optional<std::string> nickname;
  bool operator==(const PersonNameComponents& other) const = default;
};

// The credential of a successful Apple ID authorization.
class HVX_EXPORT AuthorizationAppleIDCredential final : public AuthorizationCredential {
  struct Token {};

 public:
  struct Fields {
    std::string user;                              // the stable identifier of the user at this team
    std::optional<std::string> authorizationCode;  // bytes; short-lived, for the application's server
    std::optional<std::string> identityToken;      // bytes of a JWT about the user
    std::optional<std::string> email;              // when the e-mail scope was granted
    std::optional<PersonNameComponents> fullName;  // when the full-name scope was granted
    std::vector<std::string> authorizedScopes;     // the scopes the user granted
  };
  static std::shared_ptr<AuthorizationAppleIDCredential> create(Fields fields);
  AuthorizationAppleIDCredential(Token, Fields fields) : fields_(std::move(fields)) {}

  const std::string& user() const { return fields_.user; }
  // Bytes as the provider gave them, not necessarily UTF-8; nullopt when none came.
  const std::optional<std::string>& authorizationCode() const { return fields_.authorizationCode; }
  const std::optional<std::string>& identityToken() const { return fields_.identityToken; }
  const std::optional<std::string>& email() const { return fields_.email; }
  const std::optional<PersonNameComponents>& fullName() const { return fields_.fullName; }
  const std::vector<std::string>& authorizedScopes() const { return fields_.authorizedScopes; }

 private:
  const Fields fields_;
};

// A user name and password from the user's saved passwords.
class HVX_EXPORT PasswordCredential final : public AuthorizationCredential {
  struct Token {};

 public:
  static std::shared_ptr<PasswordCredential> create(std::string user, std::string password);
  PasswordCredential(Token, std::string user, std::string password)
      : user_(std::move(user)), password_(std::move(password)) {}

  const std::string& user() const { return user_; }
  const std::string& password() const { return password_; }

 private:
  const std::string user_;
  const std::string password_;
};

// A successful authorization: the credential that came back.
class HVX_EXPORT Authorization {
  struct Token {};

 public:
  static std::shared_ptr<Authorization> create(std::shared_ptr<const AuthorizationCredential> credential);
  Authorization(Token, std::shared_ptr<const AuthorizationCredential> credential)
      : credential_(std::move(credential)) {}
  Authorization(const Authorization&) = delete;
  Authorization& operator=(const Authorization&) = delete;

  // Never nullptr for an authorization a controller hands on.
  const std::shared_ptr<const AuthorizationCredential>& credential() const { return credential_; }

 private:
  const std::shared_ptr<const AuthorizationCredential> credential_;
};

// ---- The controller.

class AuthorizationController;

// Told the outcome of a controller's requests: exactly one of the two, once per performRequests.
class HVX_EXPORT AuthorizationControllerDelegate {
 public:
  virtual ~AuthorizationControllerDelegate();
  virtual void authorizationController(const std::shared_ptr<AuthorizationController>& controller,
                                       const std::shared_ptr<Authorization>& authorization) = 0;
  virtual void authorizationController(const std::shared_ptr<AuthorizationController>& controller,
                                       const Error& error) = 0;
};

// Names the window that the authorization is shown for.
class HVX_EXPORT AuthorizationControllerPresentationContextProviding {
 public:
  virtual ~AuthorizationControllerPresentationContextProviding();
  // The window that anchors the sign-in of `controller` (nullptr: none).
  virtual std::shared_ptr<Window> presentationAnchorForAuthorizationController(
      const std::shared_ptr<AuthorizationController>& controller) = 0;
};

// What the installed provider reports: an authorization, or an error (an authorization wins when both
// are given; neither counts as AuthorizationErrorInvalidResponse).
using AuthorizationCompletion =
    std::function<void(std::shared_ptr<Authorization> authorization, std::optional<Error> error)>;

// Stands in for the Apple ID sheet: installed by the host for the whole process.
class HVX_EXPORT AppleIDAuthorizationProvider {
 public:
  virtual ~AppleIDAuthorizationProvider();
  // Performs `requests` for the window `anchor` (nullptr when the application named none) and calls
  // `completion` once, on any thread, before or after returning; the user's cancel is an error with
  // AuthorizationErrorCanceled. A second call of `completion` is ignored.
  virtual void performRequests(const std::vector<std::shared_ptr<AuthorizationRequest>>& requests,
                               const std::shared_ptr<Window>& anchor, AuthorizationCompletion completion) = 0;
};

// Installs `provider` for the whole process; nullptr removes it. Thread-safe; a controller already
// performing keeps the provider it asked.
HVX_EXPORT void setAppleIDAuthorizationProvider(std::shared_ptr<AppleIDAuthorizationProvider> provider);
HVX_EXPORT std::shared_ptr<AppleIDAuthorizationProvider> appleIDAuthorizationProvider();

// Performs authorization requests and tells its delegate the outcome. The delegate and the
// presentation context are held weakly, as the application owns them; the controller keeps itself
// alive while its requests are performed.
class HVX_EXPORT AuthorizationController : public std::enable_shared_from_this<AuthorizationController> {
  struct Token {};

 public:
  static std::shared_ptr<AuthorizationController> initWithAuthorizationRequests(
      std::vector<std::shared_ptr<AuthorizationRequest>> requests);
  AuthorizationController(Token, std::vector<std::shared_ptr<AuthorizationRequest>> requests)
      : requests_(std::move(requests)) {}
  AuthorizationController(const AuthorizationController&) = delete;
  AuthorizationController& operator=(const AuthorizationController&) = delete;

  const std::vector<std::shared_ptr<AuthorizationRequest>>& authorizationRequests() const {
    return requests_;
  }

  std::shared_ptr<AuthorizationControllerDelegate> delegate() const;
  void setDelegate(std::weak_ptr<AuthorizationControllerDelegate> delegate);
  std::shared_ptr<AuthorizationControllerPresentationContextProviding> presentationContextProvider() const;
  void setPresentationContextProvider(
      std::weak_ptr<AuthorizationControllerPresentationContextProviding> provider);

  // Asks the installed provider to perform the requests for the presentation context's window, and
  // returns. Its outcome goes to the delegate that is set when it arrives (nothing is told when the
  // delegate is gone by then). Without an installed provider the delegate is told, on this thread before
  // returning, the error AuthorizationErrorNotHandled.
  void performRequests();

 private:
  void complete(const std::shared_ptr<Authorization>& authorization, const std::optional<Error>& error);

  const std::vector<std::shared_ptr<AuthorizationRequest>> requests_;
  mutable std::mutex mutex_;
  std::weak_ptr<AuthorizationControllerDelegate> delegate_;
  std::weak_ptr<AuthorizationControllerPresentationContextProviding> presentationContextProvider_;
};

}  // namespace hvx::platform

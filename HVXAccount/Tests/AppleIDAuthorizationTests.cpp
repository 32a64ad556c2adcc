// Apple ID authorization: the controller asks the installed provider (or, with none, ends with an
// error), holds its delegate and context weakly and itself alive while performing, and tells exactly one
// outcome, on the thread on which the provider answered.
#include <gtest/gtest.h>

#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "HVXAccount/Platform/AppleIDAuthorization.h"
#include "HVXAccount/Platform/Error.h"
#include "HVXAccount/Platform/Window.h"
#include "HVXAccount/Tests/Support/FakeAppleIDProvider.h"
#include "HVXAccount/Tests/Support/ScopedSeam.h"

namespace hvx::platform {
namespace {

using test::FakeAppleIDProvider;

// Records what a controller tells; names the window for its sign-in.
class RecordingDelegate final : public AuthorizationControllerDelegate,
                                public AuthorizationControllerPresentationContextProviding {
 public:
  // The authorization overload leaves error empty and the error overload leaves authorization
  // null, so these two fields show which one was called.
  struct Event {
    // A strong reference: the controller stays alive inside the recorded event, so its address can
    // still be compared after the test has let go of it.
    std::shared_ptr<AuthorizationController> controller;
    std::shared_ptr<Authorization> authorization;
    std::optional<Error> error;
    std::thread::id thread;
  };

  void authorizationController(const std::shared_ptr<AuthorizationController>& controller,
                               const std::shared_ptr<Authorization>& authorization) override {
    record({controller, authorization, std::nullopt, std::this_thread::get_id()});
  }
  void authorizationController(const std::shared_ptr<AuthorizationController>& controller,
                               const Error& error) override {
    record({controller, nullptr, error, std::this_thread::get_id()});
  }
  std::shared_ptr<Window> presentationAnchorForAuthorizationController(
      const std::shared_ptr<AuthorizationController>&) override {
    return window;
  }

  // Returns a copy made under the lock, so a test can walk it without holding the lock while
  // another thread records.
  std::vector<Event> events() const {
    std::lock_guard lock(mutex_);
    return events_;
  }

  std::shared_ptr<Window> window = Window::create("x11:1e00004");

 private:
  void record(Event event) {
    std::lock_guard lock(mutex_);
    events_.push_back(std::move(event));
  }
  mutable std::mutex mutex_;
  std::vector<Event> events_;
};

class AppleIDAuthorizationTest : public ::testing::Test {
 protected:
  // Wires the controller to whatever delegate is current, in both roles, and replaces request on
  // each call. A test that wants a fresh recorder must therefore assign delegate first.
  std::shared_ptr<AuthorizationController> makeController() {
    request = AuthorizationAppleIDProvider::create()->createRequest();
    request->setRequestedScopes({AuthorizationScopeFullName, AuthorizationScopeEmail});
    auto controller = AuthorizationController::initWithAuthorizationRequests({request});
    controller->setDelegate(delegate);
    controller->setPresentationContextProvider(delegate);
    return controller;
  }

  // The fixture has to own the delegate, because the controller holds it only weakly; resetting
  // this member is how a test makes the delegate go away.
  std::shared_ptr<RecordingDelegate> delegate = std::make_shared<RecordingDelegate>();
  std::shared_ptr<AuthorizationAppleIDRequest> request;
};

// Relies on no provider being installed when it runs. The outcome then arrives on the calling
// thread inside performRequests, so the events can be read straight afterwards without waiting.
TEST_F(AppleIDAuthorizationTest, WithoutAProviderTheDelegateHearsNotHandledBeforePerformReturns) {
  const auto controller = makeController();
  controller->performRequests();
  const auto events = delegate->events();
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].controller, controller);
  EXPECT_EQ(events[0].authorization, nullptr);
  ASSERT_TRUE(events[0].error);
  EXPECT_EQ(events[0].error->domain, AuthorizationErrorDomain);
  EXPECT_EQ(events[0].error->code, AuthorizationErrorNotHandled);
  EXPECT_FALSE(events[0].error->localizedDescription().empty());
  EXPECT_EQ(events[0].thread, std::this_thread::get_id());
}

TEST_F(AppleIDAuthorizationTest, TheProviderGetsTheRequestsAndTheAnchorAndItsAnswerReachesTheDelegate) {
  auto provider = std::make_shared<FakeAppleIDProvider>();
  test::ScopedSeam<setAppleIDAuthorizationProvider> providing(provider);
  auto controller = makeController();
  controller->performRequests();
  // Stops the test here if no attempt was made, since attempt 0 is read next.
  ASSERT_EQ(provider->attemptCount(), 1u);
  const auto attempt = provider->attempt(0);
  ASSERT_EQ(attempt.requests.size(), 1u);
  // Compares pointers: the provider must see the very request object that was given to the
  // controller, not an equal one.
  EXPECT_EQ(attempt.requests[0], request);
  // Written as literals so that a changed scope constant fails here; the order is the one
  // makeController sets.
  EXPECT_EQ(request->requestedScopes(), (std::vector<std::string>{"full_name", "email"}));
  EXPECT_EQ(attempt.anchor, delegate->window);
  EXPECT_TRUE(delegate->events().empty()) << "nothing is told before the provider answers";

  // The host lets go of the controller; it lives on until the provider has answered.
  const AuthorizationController* performing = controller.get();
  // The raw pointer above owns nothing, so from here the test itself no longer keeps the
  // controller alive.
  controller.reset();
  std::thread::id answeringThread;
  // Joined at once, so the answer has been recorded and answeringThread written before either is
  // read below; no other waiting is needed.
  std::thread([&] {
    answeringThread = std::this_thread::get_id();
    provider->completeWithCode(0, "code");
  }).join();

  const auto events = delegate->events();
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].controller.get(), performing);
  EXPECT_EQ(events[0].thread, answeringThread);
  ASSERT_NE(events[0].authorization, nullptr);
  const auto credential =
      std::dynamic_pointer_cast<const AuthorizationAppleIDCredential>(events[0].authorization->credential());
  // A null result would also mean that the credential is of another type, not only that it is
  // absent.
  ASSERT_NE(credential, nullptr);
  EXPECT_EQ(credential->authorizationCode(), "code");
  EXPECT_EQ(credential->fullName()->givenName, "Ada");
}

TEST_F(AppleIDAuthorizationTest, OneOutcomeIsToldPerPerformWhateverTheProviderAnswers) {
  // Answers inside performRequests with whatever the case sets, even both values or neither, so
  // the outcome is already recorded when the call returns.
  struct Provider final : AppleIDAuthorizationProvider {
    std::shared_ptr<Authorization> authorization;
    std::optional<Error> error;
    void performRequests(const std::vector<std::shared_ptr<AuthorizationRequest>>&,
                         const std::shared_ptr<Window>&, AuthorizationCompletion completion) override {
      completion(authorization, error);
      completion(authorization, error);  // a faulty provider answers twice
    }
  };
  // A password credential is enough here, because the cases check only whether an authorization is
  // told, not what kind of credential it carries.
  const auto credential = PasswordCredential::create("ada", "secret");
  struct Case {
    const char* name;
    std::shared_ptr<Authorization> authorization;
    std::optional<Error> error;
    bool toldAuthorization;
    // Read only when toldAuthorization is false; the 0 in the other cases is never compared.
    long errorCode;
  };
  // An authorization counts only if it carries a credential: the last case passes a non-null
  // authorization with a null credential and expects the same invalid-response error as a provider
  // that gives nothing.
  const Case cases[] = {
      {"an authorization", Authorization::create(credential), std::nullopt, true, 0},
      {"an error", nullptr, FakeAppleIDProvider::canceledError(), false, AuthorizationErrorCanceled},
      {"both: the authorization wins", Authorization::create(credential), FakeAppleIDProvider::failedError(),
       true, 0},
      {"neither", nullptr, std::nullopt, false, AuthorizationErrorInvalidResponse},
      {"an authorization without credential", Authorization::create(nullptr), std::nullopt, false,
       AuthorizationErrorInvalidResponse},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto provider = std::make_shared<Provider>();
    provider->authorization = c.authorization;
    provider->error = c.error;
    test::ScopedSeam<setAppleIDAuthorizationProvider> providing(provider);
    // A new recorder for each case, set before makeController wires it in. With a shared one the
    // second case would find two events and fail the count of one.
    delegate = std::make_shared<RecordingDelegate>();
    makeController()->performRequests();
    const auto events = delegate->events();
    // Two completions must leave one event, which shows that the second was ignored. A failure
    // here ends the whole test, so later cases do not run.
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0].authorization != nullptr, c.toldAuthorization);
    if (!c.toldAuthorization) {
      ASSERT_TRUE(events[0].error);
      EXPECT_EQ(events[0].error->code, c.errorCode);
    }
  }
}

TEST_F(AppleIDAuthorizationTest, ADelegateThatIsGoneIsNotTold) {
  auto provider = std::make_shared<FakeAppleIDProvider>();
  test::ScopedSeam<setAppleIDAuthorizationProvider> providing(provider);
  const auto controller = makeController();
  controller->performRequests();
  // Watches the delegate without owning it, so expiry after the reset shows that neither the
  // controller nor the pending attempt keeps it alive.
  std::weak_ptr<RecordingDelegate> weakDelegate = delegate;
  // Dropped after performRequests and before the answer, so the outcome comes in with nobody left
  // to tell.
  delegate.reset();
  EXPECT_TRUE(weakDelegate.expired()) << "the controller holds its delegate weakly";
  EXPECT_EQ(controller->delegate(), nullptr);
  provider->fail(0, FakeAppleIDProvider::canceledError());  // nothing to tell, nothing breaks
  // Checks that the attempt was really finished, although nobody heard of it: the fake should no
  // longer hold a completion.
  EXPECT_EQ(provider->attempt(0).completion, nullptr);
}

}  // namespace
}  // namespace hvx::platform

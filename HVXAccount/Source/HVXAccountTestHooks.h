// Test seams of the account: a hook that a test installs to run its own code at chosen steps of the
// account's operations, so that a race between two threads can be opened as wide as the test needs, or
// seen to be closed. Without a hook installed (always, outside tests) a step costs one atomic load.
//
// Thread safety: installing and removing the hook is safe from any thread; the hook is called on the
// thread that reaches the step, possibly with a lock of the account held (so it must not call into the
// account on that same thread), and on several threads at once.
#pragma once

#include <functional>
#include <utility>

#include "HVXAccount/Platform/Export.h"

namespace hvx {

class HVXAccount;

enum class HVXAccountStep {
  // The gate has claimed authenticationIsPending and has not yet held the authentication queue.
  GateDidClaimRefresh,
  // A gate call waits for another call's claim and hold of the authentication queue to finish.
  GateWaitsForClaim,
  // A sign-out waits for the keychain calls under way of a save (or of another sign-out) to finish.
  SignOutWaitsForKeychainWrite,
};

using HVXAccountStepHook = std::function<void(const HVXAccount& account, HVXAccountStep step)>;

// Installs `hook`, called at every step above of every account in the process; an empty one removes
// it. A hook being called when it is replaced finishes.
HVX_EXPORT void HVXAccountSetStepHook(HVXAccountStepHook hook);

// Installs a hook for the lifetime of the object and removes it afterwards.
class HVX_EXPORT HVXAccountScopedStepHook {
 public:
  explicit HVXAccountScopedStepHook(HVXAccountStepHook hook) { HVXAccountSetStepHook(std::move(hook)); }
  ~HVXAccountScopedStepHook() { HVXAccountSetStepHook(nullptr); }
  HVXAccountScopedStepHook(const HVXAccountScopedStepHook&) = delete;
  HVXAccountScopedStepHook& operator=(const HVXAccountScopedStepHook&) = delete;
};

}  // namespace hvx

#include "HVXAccount/Source/HVXAccount.h"

namespace hvx {

const platform::LogHandle& HVXAccount::log() {
  // A function-local static is initialised once, thread-safely; later reads take no lock.
  static const platform::LogHandle* const handle =
      new platform::LogHandle("com.Halvex.HVXAccount", "account");
  return *handle;
}

}  // namespace hvx

// HVXAccount: the user's account at the maker's identity server.
#pragma once

#include "HVXAccount/Platform/Export.h"
#include "HVXAccount/Platform/Log.h"

namespace hvx {

class HVX_EXPORT HVXAccount {
 public:
  // The shared log handle of the system (subsystem "com.Halvex.HVXAccount", category "account"),
  // made once on first use. Every read answers the same handle; safe from any thread.
  static const platform::LogHandle& log();
};

}  // namespace hvx

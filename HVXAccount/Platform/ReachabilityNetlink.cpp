#include "HVXAccount/Platform/Reachability.h"

namespace hvx::platform {

namespace {

// Placeholder until the rtnetlink targets land: makes no target.
class SystemReachabilityFactory final : public ReachabilityFactory {
 public:
  std::shared_ptr<ReachabilityTarget> createWithName(const std::string&) override { return nullptr; }
  std::shared_ptr<ReachabilityTarget> createWithAddress(const sockaddr*) override { return nullptr; }
};

}  // namespace

std::shared_ptr<ReachabilityFactory> ReachabilityFactory::system() {
  static const auto factory = std::make_shared<SystemReachabilityFactory>();
  return factory;
}

}  // namespace hvx::platform

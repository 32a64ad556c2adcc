#include "HVXAccount/Source/HVXReachabilityManager.h"

#include <utility>

namespace hvx {

using platform::ReachabilityFlags;
using platform::ReachabilityTarget;

std::shared_ptr<HVXReachabilityManager> HVXReachabilityManager::create() {
  return std::shared_ptr<HVXReachabilityManager>(new HVXReachabilityManager(nullptr));
}

std::shared_ptr<HVXReachabilityManager> HVXReachabilityManager::createWithHost(
    std::optional<std::string> host) {
  auto target = platform::reachabilityCreateWithName(host ? *host : std::string(HVXDefaultReachabilityHost));
  return std::shared_ptr<HVXReachabilityManager>(new HVXReachabilityManager(std::move(target)));
}

std::shared_ptr<HVXReachabilityManager> HVXReachabilityManager::createWithAddress(const sockaddr* address) {
  auto target = address != nullptr ? platform::reachabilityCreateWithAddress(address) : nullptr;
  return std::shared_ptr<HVXReachabilityManager>(new HVXReachabilityManager(std::move(target)));
}

HVXReachabilityManager::HVXReachabilityManager(std::shared_ptr<ReachabilityTarget> target)
    : reachability_(std::move(target)) {}

HVXReachabilityManager::~HVXReachabilityManager() {
  stopMonitoring();
  // The registration names this manager without owning it. Removing it waits for a callback that the main
  // queue may be running now on another thread; that callback finds the manager expiring and does nothing
  // (see reachabilityCallback), so the wait is short and never runs host code. Afterwards no callback can
  // reach this manager, even if someone else still holds the target.
  if (auto target = reachability()) target->setCallback(nullptr, nullptr);
}

void HVXReachabilityManager::reachabilityCallback(ReachabilityTarget*, ReachabilityFlags flags, void* info) {
  // `info` stays valid while this runs: teardown removes the registration and waits for this call first.
  // The manager may be expiring already on another thread; then it must not be used any more.
  auto manager = static_cast<HVXReachabilityManager*>(info)->weak_from_this().lock();
  if (!manager) return;
  manager->handleReachabilityCallback(flags);
}

void HVXReachabilityManager::startMonitoring(HVXReachabilityChangeBlock block) {
  std::lock_guard monitoring(monitoringMutex_);
  if (auto target = reachability()) target->unscheduleFromMainQueue();
  setReachabilityChanged(std::move(block));
  if (auto target = reachability()) {
    target->setCallback(&HVXReachabilityManager::reachabilityCallback, this);
    target->scheduleWithMainQueue();
  }
}

void HVXReachabilityManager::stopMonitoring() {
  std::lock_guard monitoring(monitoringMutex_);
  if (auto target = reachability()) target->unscheduleFromMainQueue();
  setReachabilityChanged(nullptr);
}

bool HVXReachabilityManager::isReachable() const {
  auto target = reachability();
  ReachabilityFlags flags = 0;
  if (!target || !target->getFlags(flags)) return false;
  return (flags & platform::ReachabilityFlagReachable) != 0 &&
         (flags & platform::ReachabilityFlagConnectionRequired) == 0;
}

ReachabilityFlags HVXReachabilityManager::reachabilityFlags() const {
  auto target = reachability();
  ReachabilityFlags flags = 0;
  if (target && !target->getFlags(flags)) flags = 0;
  return flags;
}

void HVXReachabilityManager::handleReachabilityCallback(ReachabilityFlags flags) {
  // A reference of its own, so a stopMonitoring on another thread leaves this call intact.
  HVXReachabilityChangeBlock block = reachabilityChanged();
  if (!block) return;
  block(isReachable(), flags);
}

HVXReachabilityChangeBlock HVXReachabilityManager::reachabilityChanged() const {
  std::lock_guard lock(mutex_);
  return reachabilityChanged_;
}

void HVXReachabilityManager::setReachabilityChanged(HVXReachabilityChangeBlock block) {
  HVXReachabilityChangeBlock previous;
  {
    std::lock_guard lock(mutex_);
    previous = std::exchange(reachabilityChanged_, std::move(block));
  }
  // `previous` (and what it captured) is released here, outside the lock.
}

std::shared_ptr<ReachabilityTarget> HVXReachabilityManager::reachability() const {
  std::lock_guard lock(mutex_);
  return reachability_;
}

void HVXReachabilityManager::setReachability(std::shared_ptr<ReachabilityTarget> target) {
  std::shared_ptr<ReachabilityTarget> previous;
  {
    std::lock_guard monitoring(monitoringMutex_);
    {
      std::lock_guard lock(mutex_);
      if (reachability_ == target) return;
      previous = std::exchange(reachability_, std::move(target));
    }
    if (previous) previous->unscheduleFromMainQueue();
  }
  // The earlier target may live on with another owner; it must never call back into this manager.
  if (previous) previous->setCallback(nullptr, nullptr);
}

}  // namespace hvx

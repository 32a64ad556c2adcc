/*
 * Passes reachability changes to a registered callback on the main queue, and chooses the factory
 * that makes the targets. A change goes through changePoster, which queues a delivery; deliver
 * then checks the CallbackSlot and calls the callback with no slot lock held. The slot is shared
 * by the target and its queued deliveries and lists the threads inside the callback, so that
 * replacing the callback or destroying the target can wait for them. The fakes record requests and
 * let tests post changes by hand.
 */
#include "HVXAccount/Platform/Reachability.h"

#include <arpa/inet.h>
#include <netinet/in.h>

#include <algorithm>
#include <condition_variable>
#include <thread>

#include "HVXAccount/Platform/Dispatch.h"

namespace hvx::platform {

// The registration and schedule of one target. Shared with the deliveries queued on the main queue, so a
// delivery that runs after its target is gone finds it unscheduled and does nothing.
struct ReachabilityTarget::CallbackSlot {
  std::mutex mutex;
  std::condition_variable callbackReturned;
  ReachabilityTarget* target = nullptr;  // null once the target is gone
  ReachabilityCallback callback = nullptr;
  void* info = nullptr;
  bool scheduled = false;
  std::vector<std::thread::id> callingThreads;  // threads inside the callback now

  void deliver(ReachabilityFlags flags, const ReachabilityTarget::DeliveryFlags& atDelivery) {
    std::unique_lock lock(mutex);
    if (!scheduled || callback == nullptr) return;
    // The registration is copied and this thread listed before the lock is released: the callback
    // may then call back into the target, and another thread that ends the registration sees a
    // call to wait for. The queued delivery holds the slot, so relocking works even when the
    // callback destroyed the target.
    const ReachabilityCallback call = callback;
    void* const callInfo = info;
    ReachabilityTarget* const callTarget = target;
    const auto self = std::this_thread::get_id();
    callingThreads.push_back(self);
    lock.unlock();
    // When given, its answer replaces the flags from the time of posting.
    if (atDelivery) flags = atDelivery();
    call(callTarget, flags, callInfo);
    lock.lock();
    callingThreads.erase(std::find(callingThreads.begin(), callingThreads.end(), self));
    callbackReturned.notify_all();
  }

  // Waits until no thread other than the caller is inside the callback. REQUIRES: `lock` holds mutex.
  void waitForOtherCallers(std::unique_lock<std::mutex>& lock) {
    // The caller's own id is ignored: a callback that replaces itself or destroys its target would
    // otherwise wait for itself for ever.
    const auto self = std::this_thread::get_id();
    callbackReturned.wait(lock, [&] {
      return std::all_of(callingThreads.begin(), callingThreads.end(),
                         [&](std::thread::id id) { return id == self; });
    });
  }
};

ReachabilityTarget::ReachabilityTarget() : slot_(std::make_shared<CallbackSlot>()) { slot_->target = this; }

ReachabilityTarget::~ReachabilityTarget() {
  // Cleared before waiting, since the wait releases the mutex: a delivery that gets in meanwhile
  // finds nothing scheduled. The caller must hold no lock that a running callback needs, or both
  // stop.
  std::unique_lock lock(slot_->mutex);
  slot_->scheduled = false;
  slot_->callback = nullptr;
  slot_->info = nullptr;
  slot_->target = nullptr;
  slot_->waitForOtherCallers(lock);
}

bool ReachabilityTarget::setCallback(ReachabilityCallback callback, void* info) {
  std::unique_lock lock(slot_->mutex);
  if (callback == nullptr) info = nullptr;
  // The registration in place again: no earlier callback ends, so there is nothing to wait for. (A
  // caller may hold a lock that the running callback needs.)
  if (slot_->callback == callback && slot_->info == info) return true;
  // From here new deliveries use the new pair. After the wait the caller may free what the old
  // info points to, unless it is itself inside the old callback.
  slot_->callback = callback;
  slot_->info = info;
  slot_->waitForOtherCallers(lock);
  return true;
}

bool ReachabilityTarget::scheduleWithMainQueue() {
  // Held across the hook, so that didSchedule and didUnschedule run one at a time, in the order
  // the flag changes. The slot's mutex is released first, because a poster called from the hook
  // takes it.
  std::lock_guard scheduleLock(scheduleMutex_);
  {
    std::lock_guard lock(slot_->mutex);
    if (slot_->scheduled) return true;
    slot_->scheduled = true;
  }
  didSchedule();
  return true;
}

// Does not wait for a callback already running, unlike setCallback. Deliveries still queued do
// nothing, unless the target is scheduled again before they run.
bool ReachabilityTarget::unscheduleFromMainQueue() {
  std::lock_guard scheduleLock(scheduleMutex_);
  {
    std::lock_guard lock(slot_->mutex);
    if (!slot_->scheduled) return true;
    slot_->scheduled = false;
  }
  didUnschedule();
  return true;
}

bool ReachabilityTarget::isScheduled() const {
  std::lock_guard lock(slot_->mutex);
  return slot_->scheduled;
}

void ReachabilityTarget::postChange(ReachabilityFlags flags) { changePoster()(flags, nullptr); }

ReachabilityTarget::ChangePoster ReachabilityTarget::changePoster() const {
  // Weak, so that a poster kept beyond its target's life does not keep the slot alive and does
  // nothing.
  std::weak_ptr<CallbackSlot> weakSlot = slot_;
  return [weakSlot](ReachabilityFlags flags, DeliveryFlags atDelivery) {
    auto slot = weakSlot.lock();
    if (!slot) return;
    {
      std::lock_guard lock(slot->mutex);
      // Saves queuing work that would be dropped; deliver checks again because the schedule can
      // change before the main queue gets to it.
      if (!slot->scheduled) return;
    }
    DispatchQueue::main()->async(
        [slot, flags, atDelivery = std::move(atDelivery)] { slot->deliver(flags, atDelivery); });
  };
}

// ---------------------------------------------------------------------------------------------------
// The factory seam.

namespace {

std::mutex gFactoryMutex;
std::shared_ptr<ReachabilityFactory> gFactory;  // null: the system factory

}  // namespace

std::shared_ptr<ReachabilityFactory> ReachabilityFactory::current() {
  {
    std::lock_guard lock(gFactoryMutex);
    if (gFactory) return gFactory;
  }
  return system();
}

void setReachabilityFactory(std::shared_ptr<ReachabilityFactory> factory) {
  std::lock_guard lock(gFactoryMutex);
  gFactory = std::move(factory);
}

std::shared_ptr<ReachabilityTarget> reachabilityCreateWithName(const std::string& name) {
  return ReachabilityFactory::current()->createWithName(name);
}

std::shared_ptr<ReachabilityTarget> reachabilityCreateWithAddress(const sockaddr* address) {
  return ReachabilityFactory::current()->createWithAddress(address);
}

// Scopes must end in the reverse order of their making. With A outside and B inside, B's end
// restores A, and A's end restores what was there before, null meaning the system factory.
ScopedReachabilityFactory::ScopedReachabilityFactory(std::shared_ptr<ReachabilityFactory> factory) {
  std::lock_guard lock(gFactoryMutex);
  previous_ = std::move(gFactory);
  gFactory = std::move(factory);
}

ScopedReachabilityFactory::~ScopedReachabilityFactory() {
  std::lock_guard lock(gFactoryMutex);
  gFactory = std::move(previous_);
}

// Only the address is rendered, without port or IPv6 scope; null or another family gives an empty
// text. The pointer must lead to a structure as large as its family requires.
std::string numericAddressText(const sockaddr* address) {
  if (address == nullptr) return {};
  char text[INET6_ADDRSTRLEN] = {};
  if (address->sa_family == AF_INET) {
    const auto* v4 = reinterpret_cast<const sockaddr_in*>(address);
    if (inet_ntop(AF_INET, &v4->sin_addr, text, sizeof text) != nullptr) return text;
  } else if (address->sa_family == AF_INET6) {
    const auto* v6 = reinterpret_cast<const sockaddr_in6*>(address);
    if (inet_ntop(AF_INET6, &v6->sin6_addr, text, sizeof text) != nullptr) return text;
  }
  return {};
}

// ---------------------------------------------------------------------------------------------------
// Fakes for tests.

std::shared_ptr<FakeReachabilityTarget> FakeReachabilityTarget::create(ReachabilityFlags flags) {
  std::shared_ptr<FakeReachabilityTarget> target(new FakeReachabilityTarget());
  target->flags_ = flags;
  return target;
}

// Posts nothing: a test calls triggerChange to announce the new flags.
void FakeReachabilityTarget::setFlags(ReachabilityFlags flags) {
  std::lock_guard lock(mutex_);
  flags_ = flags;
}

void FakeReachabilityTarget::setReadFails(bool fails) {
  std::lock_guard lock(mutex_);
  readFails_ = fails;
}

void FakeReachabilityTarget::triggerChange() {
  ReachabilityFlags flags;
  {
    std::lock_guard lock(mutex_);
    flags = flags_;
  }
  postChange(flags);
}

void FakeReachabilityTarget::triggerChange(ReachabilityFlags flags) { postChange(flags); }

bool FakeReachabilityTarget::getFlags(ReachabilityFlags& flags) {
  std::lock_guard lock(mutex_);
  // Failed reads count too.
  ++flagReads_;
  if (readFails_) return false;
  flags = flags_;
  return true;
}

int FakeReachabilityTarget::flagReads() const {
  std::lock_guard lock(mutex_);
  return flagReads_;
}

std::shared_ptr<FakeReachabilityTarget> FakeReachabilityFactory::record(Request request) {
  std::lock_guard lock(mutex_);
  // With makesNone_ set the target stays null, but the request is still recorded; lastTarget then
  // answers null, as it does before the first request.
  if (!makesNone_) request.target = FakeReachabilityTarget::create(initialFlags_);
  requests_.push_back(request);
  return request.target;
}

std::shared_ptr<ReachabilityTarget> FakeReachabilityFactory::createWithName(const std::string& name) {
  Request request;
  request.name = name;
  return record(std::move(request));
}

std::shared_ptr<ReachabilityTarget> FakeReachabilityFactory::createWithAddress(const sockaddr* address) {
  Request request;
  request.address = numericAddressText(address);
  return record(std::move(request));
}

void FakeReachabilityFactory::setInitialFlags(ReachabilityFlags flags) {
  std::lock_guard lock(mutex_);
  initialFlags_ = flags;
}

void FakeReachabilityFactory::setMakesNone(bool none) {
  std::lock_guard lock(mutex_);
  makesNone_ = none;
}

std::vector<FakeReachabilityFactory::Request> FakeReachabilityFactory::requests() const {
  std::lock_guard lock(mutex_);
  return requests_;
}

std::shared_ptr<FakeReachabilityTarget> FakeReachabilityFactory::lastTarget() const {
  std::lock_guard lock(mutex_);
  return requests_.empty() ? nullptr : requests_.back().target;
}

}  // namespace hvx::platform

#include "HVXAccount/Platform/Clock.h"

#include <mutex>

namespace hvx::platform {

namespace {

class SystemClock final : public Clock {
 public:
  Date now() const override { return std::chrono::time_point_cast<Date::duration>(std::chrono::system_clock::now()); }
};

std::mutex& clockMutex() {
  static std::mutex mutex;
  return mutex;
}

std::shared_ptr<Clock>& installedClock() {
  static std::shared_ptr<Clock> clock;
  return clock;
}

}  // namespace

Date dateWithTimeIntervalSince1970(double seconds) { return Date(Date::duration(seconds)); }

double timeIntervalSince1970(Date date) { return date.time_since_epoch().count(); }

std::shared_ptr<Clock> Clock::systemClock() {
  static const std::shared_ptr<Clock> clock = std::make_shared<SystemClock>();
  return clock;
}

ManualClock::ManualClock(Date start) : seconds_(timeIntervalSince1970(start)) {}

Date ManualClock::now() const { return dateWithTimeIntervalSince1970(seconds_.load()); }

void ManualClock::set(Date date) { seconds_.store(timeIntervalSince1970(date)); }

void ManualClock::advance(double seconds) {
  double current = seconds_.load();
  while (!seconds_.compare_exchange_weak(current, current + seconds)) {
  }
}

Date currentDate() {
  std::shared_ptr<Clock> clock;
  {
    std::lock_guard lock(clockMutex());
    clock = installedClock();
  }
  return clock ? clock->now() : Clock::systemClock()->now();
}

void setClock(std::shared_ptr<Clock> clock) {
  std::lock_guard lock(clockMutex());
  installedClock() = std::move(clock);
}

}  // namespace hvx::platform

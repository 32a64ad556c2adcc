/*
 * Supplies the current time from an installed clock, or from the system clock when none is
 * installed, as seconds since 1970 held in a double.
 */
#include "HVXAccount/Platform/Clock.h"

#include "HVXAccount/Platform/PublishedPointer.h"

namespace hvx::platform {

namespace {

class SystemClock final : public Clock {
 public:
  Date now() const override {
    return std::chrono::time_point_cast<Date::duration>(std::chrono::system_clock::now());
  }
};

// The holder is never destroyed, so currentDate() can still use it while other statics are torn
// down at exit.
internal::PublishedPointer<Clock>& installedClock() {
  static internal::PublishedPointer<Clock>* const clock = new internal::PublishedPointer<Clock>();
  return *clock;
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
  // A failed exchange reloads `current`, so no concurrent step is lost: two advance(5) calls from
  // 100 end at 110.
  while (!seconds_.compare_exchange_weak(current, current + seconds)) {
  }
}

Date currentDate() {
  if (const Clock* clock = installedClock().get()) return clock->now();
  return std::chrono::time_point_cast<Date::duration>(std::chrono::system_clock::now());
}

void setClock(std::shared_ptr<Clock> clock) { installedClock().set(std::move(clock)); }

}  // namespace hvx::platform

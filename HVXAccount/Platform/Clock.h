// The wall clock. Every reading of "now" in the system goes through currentDate(), so that tests can
// install a clock they move by hand. Safe to use from any thread; installing a clock is meant for test
// set-up and start-up, but is itself thread-safe.
#pragma once

#include <atomic>
#include <chrono>
#include <memory>

#include "HVXAccount/Platform/Export.h"

namespace hvx::platform {

// A wall-clock instant in (fractional) seconds, as the system's dates are.
using Date = std::chrono::time_point<std::chrono::system_clock, std::chrono::duration<double>>;

HVX_EXPORT Date dateWithTimeIntervalSince1970(double seconds);
HVX_EXPORT double timeIntervalSince1970(Date date);
// Seconds from `from` to `to` (negative when `to` is earlier).
inline double timeIntervalBetween(Date from, Date to) { return (to - from).count(); }

class HVX_EXPORT Clock {
 public:
  virtual ~Clock() = default;
  virtual Date now() const = 0;

  // The system clock (std::chrono::system_clock).
  static std::shared_ptr<Clock> systemClock();
};

// A clock that stands still until a test sets or advances it.
class HVX_EXPORT ManualClock final : public Clock {
 public:
  explicit ManualClock(Date start);
  Date now() const override;
  void set(Date date);
  void advance(double seconds);

 private:
  std::atomic<double> seconds_;
};

// The current wall-clock time of the installed clock.
HVX_EXPORT Date currentDate();
// Installs `clock` for the whole process; nullptr restores the system clock. Every clock installed stays
// alive until the process ends, so reading the time takes no lock.
HVX_EXPORT void setClock(std::shared_ptr<Clock> clock);

}  // namespace hvx::platform

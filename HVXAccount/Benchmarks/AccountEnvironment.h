// What the account's benchmarks run in: an in-memory keychain, and a log that takes errors only (info
// messages off, as in a host that does not collect them), for the length of one benchmark.
#pragma once

#include <memory>

#include "HVXAccount/Platform/Keychain.h"
#include "HVXAccount/Platform/Log.h"

namespace hvx::benchmarks {

class QuietSink final : public platform::LogSink {
 public:
  bool isEnabled(platform::LogLevel level) const override { return level == platform::LogLevel::Error; }
  void write(const platform::LogRecord&) override {}
};

struct ScopedEnvironment {
  ScopedEnvironment() {
    platform::setLogSink(std::make_shared<QuietSink>());
    platform::setDefaultKeychain(std::make_shared<platform::InMemoryKeychain>());
  }
  ~ScopedEnvironment() {
    platform::setDefaultKeychain(nullptr);
    platform::setLogSink(nullptr);
  }
  ScopedEnvironment(const ScopedEnvironment&) = delete;
  ScopedEnvironment& operator=(const ScopedEnvironment&) = delete;
};

}  // namespace hvx::benchmarks

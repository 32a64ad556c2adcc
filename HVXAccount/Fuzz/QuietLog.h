// The log of a fuzz target: nothing is written, so that millions of inputs do not fill the output.
#pragma once

#include <memory>

#include "HVXAccount/Platform/Log.h"

namespace hvx::fuzz {

// Installs a log sink that drops every record, the first time it is called.
inline void quietLog() {
  class NullSink final : public platform::LogSink {
   public:
    void write(const platform::LogRecord&) override {}
  };
  static const bool installed = (platform::setLogSink(std::make_shared<NullSink>()), true);
  (void)installed;
}

}  // namespace hvx::fuzz

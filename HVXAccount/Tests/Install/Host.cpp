// A minimal host: hands work to a serial queue, gets the answer on the main queue, and logs through the
// library's shared handle. Built against an installed copy of the library.
#include <poll.h>

#include <atomic>
#include <cstdio>

#include "HVXAccount/Platform/Dispatch.h"
#include "HVXAccount/Source/HVXAccount.h"

int main() {
  using hvx::platform::DispatchQueue;
  auto queue = DispatchQueue::createSerial("host.work");
  std::atomic<bool> answered{false};
  queue->async([&] { DispatchQueue::main()->async([&] { answered = true; }); });
  for (int turns = 0; !answered && turns < 1000; ++turns) {
    struct pollfd descriptor {
      hvx::platform::mainQueueFileDescriptor(), POLLIN, 0
    };
    ::poll(&descriptor, 1, 10);
    hvx::platform::drainMainQueue();
  }
  if (!answered) {
    std::fprintf(stderr, "host: the main queue never got the answer\n");
    return 1;
  }
  std::printf("%s\n", hvx::HVXAccount::log().subsystem().c_str());
  return 0;
}

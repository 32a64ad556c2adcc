// Observers added, removed and told from several threads at once.
#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <mutex>
#include <vector>

#include "HVXAccount/Platform/NotificationCenter.h"
#include "HVXAccount/Tests/Support/Threads.h"

namespace hvx::platform {
namespace {

TEST(NotificationCenterConcurrency, NoPostThatStartsAfterARemovalReturnsTellsTheObserver) {
  auto center = NotificationCenter::create();
  // Every post carries a sequence number taken before it starts, so a number above the one read right
  // after a removal belongs to a post that started after that removal returned.
  std::atomic<long> sequence{0};
  std::atomic<long> toldAfterRemoval{0};
  std::atomic<long> told{0};
  test::runOnThreadsTogether(8, [&](int index) {
    for (int round = 0; round < 300; ++round) {
      if (index % 2 == 0) {
        center->postNotificationName("N", ++sequence);
        continue;
      }
      auto removedAt = std::make_shared<std::atomic<long>>(-1);
      auto observation = center->addObserverForName("N", [&, removedAt](const Notification& notification) {
        const long number = std::any_cast<long>(notification.object);
        const long removed = removedAt->load();
        if (removed >= 0 && number > removed) ++toldAfterRemoval;
        ++told;
      });
      center->postNotificationName("N", ++sequence);
      observation.cancel();
      removedAt->store(sequence.load());
    }
  });
  EXPECT_EQ(toldAfterRemoval.load(), 0);
  EXPECT_GT(told.load(), 0);
}

}  // namespace
}  // namespace hvx::platform

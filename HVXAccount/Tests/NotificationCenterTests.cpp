// The notification center: observers by name, told on the posting thread, and their removal.
#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

#include "HVXAccount/Platform/NotificationCenter.h"

namespace hvx::platform {
namespace {

// One delivery as an observer saw it, so that order, object and thread can be compared after the
// post.
struct Told {
  std::string observer;
  std::string name;
  int object = -1;  // the int object, or -1 when the object was empty or of another type
  std::thread::id thread;
};

// Makes an observer that appends to told under the given label. It holds told by reference and
// takes no lock, so told must outlive the deliveries, and posts must not overlap.
NotificationObserver recordingAs(const std::string& observer, std::vector<Told>& told) {
  return [observer, &told](const Notification& notification) {
    // The pointer form of any_cast gives null for an empty object or another type instead of
    // throwing, which is how -1 comes about.
    const int* object = std::any_cast<int>(&notification.object);
    told.push_back({observer, notification.name, object ? *object : -1, std::this_thread::get_id()});
  };
}

// "other" is registered between the two observers of the same name, so the result shows both the
// filtering by name and the order of registration.
TEST(NotificationCenter, ObserversOfTheNameAreToldInOrderOnThePostingThreadWithTheObject) {
  auto center = NotificationCenter::create();
  std::vector<Told> told;
  auto first = center->addObserverForName("SignInSucceeded", recordingAs("first", told));
  auto other = center->addObserverForName("SignInFailed", recordingAs("other", told));
  auto second = center->addObserverForName("SignInSucceeded", recordingAs("second", told));

  std::thread::id poster;
  // Posting from a second thread tells the posting thread apart from the registering one. The join
  // lets told and poster be read below without a lock.
  std::thread([&] {
    poster = std::this_thread::get_id();
    center->postNotificationName("SignInSucceeded", 7);
  }).join();
  center->postNotificationName("SignInFailed");

  // Two deliveries from the first post and one from the second.
  ASSERT_EQ(told.size(), 3u);
  EXPECT_EQ(told[0].observer, "first");
  EXPECT_EQ(told[1].observer, "second");
  for (int i = 0; i < 2; ++i) {
    EXPECT_EQ(told[i].name, "SignInSucceeded");
    EXPECT_EQ(told[i].object, 7);
    EXPECT_EQ(told[i].thread, poster);
  }
  EXPECT_EQ(told[2].observer, "other");
  EXPECT_EQ(told[2].object, -1) << "no object";
  EXPECT_EQ(told[2].thread, std::this_thread::get_id());
}

// Covers removal by cancel(), by destruction and by assigning over an observation; moving one must
// not remove its observer.
TEST(NotificationCenter, ARemovedObserverIsNotTold) {
  auto center = NotificationCenter::create();
  std::vector<Told> told;
  auto cancelled = center->addObserverForName("N", recordingAs("cancelled", told));
  { auto destroyed = center->addObserverForName("N", recordingAs("destroyed", told)); }
  NotificationObservation moved = center->addObserverForName("N", recordingAs("moved", told));
  NotificationObservation target = std::move(moved);
  cancelled.cancel();
  cancelled.cancel();  // twice is harmless

  center->postNotificationName("N");
  ASSERT_EQ(told.size(), 1u);
  EXPECT_EQ(told[0].observer, "moved") << "a moved observation keeps its observer";
  // Assigning an empty observation drops the one held, so the next post adds nothing and the count
  // stays at 1.
  target = NotificationObservation();
  center->postNotificationName("N");
  EXPECT_EQ(told.size(), 1u);
}

TEST(NotificationCenter, ObserversMayChangeTheObserversOfThePostUnderWay) {
  auto center = NotificationCenter::create();
  std::vector<Told> told;
  // Both are declared ahead of the first observer because its lambda captures them by reference;
  // they are filled in later.
  NotificationObservation second;
  NotificationObservation added;
  bool addedOne = false;
  auto first = center->addObserverForName("N", [&](const Notification& notification) {
    recordingAs("first", told)(notification);
    second.cancel();  // removed before its turn: not told
    // Added once only: a second assignment during the next post would replace the observation just
    // made. The first post thus records "first", the second "first" and "added", 3 in all.
    if (!addedOne) added = center->addObserverForName("N", recordingAs("added", told));
    addedOne = true;
  });
  second = center->addObserverForName("N", recordingAs("second", told));

  center->postNotificationName("N");
  ASSERT_EQ(told.size(), 1u);
  EXPECT_EQ(told[0].observer, "first");
  center->postNotificationName("N");
  ASSERT_EQ(told.size(), 3u);
  EXPECT_EQ(told[2].observer, "added") << "an observer added during a post hears the next one";
}

// The block's center pointer is gone before cancel() runs, so cancelling must cope without it.
TEST(NotificationCenter, AnObservationMayOutliveItsCenterAndTheDefaultCenterIsOne) {
  std::vector<Told> told;
  NotificationObservation observation;
  {
    auto center = NotificationCenter::create();
    observation = center->addObserverForName("N", recordingAs("o", told));
  }
  observation.cancel();
  EXPECT_EQ(NotificationCenter::defaultCenter(), NotificationCenter::defaultCenter());
  auto empty = NotificationCenter::defaultCenter()->addObserverForName("N", nullptr);  // registers nothing
  // The post must get through although a null observer was passed for this name.
  NotificationCenter::defaultCenter()->postNotificationName("N");
  EXPECT_TRUE(told.empty());
}

}  // namespace
}  // namespace hvx::platform

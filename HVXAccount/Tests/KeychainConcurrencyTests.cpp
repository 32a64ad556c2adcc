// The keychain store used from several threads at once against the real Secret Service: through the
// shared process-wide keychain and through keychains of their own, every thread finds what it stored,
// and racing first saves of one identity leave exactly one item.
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <future>
#include <set>
#include <thread>
#include <vector>

#include "HVXAccount/Platform/Keychain.h"
#include "HVXAccount/Source/HVXKeychain.h"
#include "HVXAccount/Tests/Support/ScopedSeam.h"
#include "HVXAccount/Tests/Support/Subprocess.h"

namespace hvx {
namespace {

using platform::KeychainItemClass;
using platform::KeychainQuery;

constexpr int kThreads = 4;
constexpr int kRounds = 5;

std::string uniqueName(const std::string& prefix) {
  static std::atomic<int> counter{0};
  return prefix + "-" + std::to_string(::getpid()) + "-" + std::to_string(counter++);
}

void deleteAccount(platform::Keychain& keychain, const std::string& account) {
  keychain.deleteItems({.itemClass = KeychainItemClass::GenericPassword, .account = account});
}

// Each thread saves and reads back its own identity, through the store (the shared keychain).
TEST(KeychainConcurrencyTest, ThreadsSharingTheDefaultKeychainEachFindTheirOwnValue) {
  test::ScopedSeam<platform::setDefaultKeychain> secretService(nullptr);
  const std::string account = uniqueName("keychain-concurrency");
  std::vector<std::future<int>> failures;
  for (int thread = 0; thread < kThreads; ++thread) {
    failures.push_back(std::async(std::launch::async, [&account, thread] {
      int failed = 0;
      const std::string service = "service-" + std::to_string(thread);
      for (int round = 0; round < kRounds; ++round) {
        const std::string value = service + "/" + std::to_string(round);
        if (HVXAccountModernKeychain::saveWithServiceProvider(service, account, value, std::nullopt) != 0)
          ++failed;
        if (HVXAccountModernKeychain::loadStringWithServiceProvider(service, account, std::nullopt) != value)
          ++failed;
      }
      return failed;
    }));
  }
  for (auto& failure : failures) EXPECT_EQ(failure.get(), 0);
  deleteAccount(*platform::defaultKeychain(), account);
}

// The number of Secret Service items of `account`, as secret-tool lists them.
int countItems(const std::string& account) {
  const auto result = test::runProcess({"secret-tool", "search", "--all", "account", account});
  int count = 0;
  for (std::size_t at = result.output.find("\n[/"); at != std::string::npos;
       at = result.output.find("\n[/", at + 1)) {
    ++count;
  }
  if (result.output.rfind("[/", 0) == 0) ++count;
  return count;
}

// Racing first adds of one identity, each thread on a keychain of its own: one adds the item, the
// others answer the duplicate status, and one item remains, holding the value of the winner.
TEST(KeychainConcurrencyTest, RacingAddsOfOneIdentityLeaveOneItem) {
  const std::string account = uniqueName("keychain-race");
  const KeychainQuery item{
      .itemClass = KeychainItemClass::GenericPassword, .account = account, .service = "service"};
  std::atomic<bool> go{false};
  std::vector<std::future<platform::KeychainStatus>> statuses;
  for (int thread = 0; thread < kThreads; ++thread) {
    statuses.push_back(std::async(std::launch::async, [&, thread] {
      platform::SecretServiceKeychain keychain;
      KeychainQuery add = item;
      add.valueData = platform::KeychainBytes(1, static_cast<std::uint8_t>('a' + thread));
      while (!go.load()) std::this_thread::yield();
      return keychain.add(add);
    }));
  }
  go = true;
  int added = 0;
  std::uint8_t winner = 0;
  for (int thread = 0; thread < kThreads; ++thread) {
    const auto answer = statuses[thread].get();
    EXPECT_TRUE(answer == platform::errSecSuccess || answer == platform::errSecDuplicateItem) << answer;
    if (answer == platform::errSecSuccess) {
      ++added;
      winner = static_cast<std::uint8_t>('a' + thread);
    }
  }
  EXPECT_EQ(added, 1);
  EXPECT_EQ(countItems(account), 1);

  platform::SecretServiceKeychain keychain;
  KeychainQuery read = item;
  read.returnData = true;
  read.matchLimit = platform::KeychainMatchLimit::One;
  std::optional<platform::KeychainBytes> data;
  ASSERT_EQ(keychain.copyMatching(read, &data), platform::errSecSuccess);
  EXPECT_EQ(data, platform::KeychainBytes(1, winner));
  EXPECT_EQ(keychain.deleteItems(item), platform::errSecSuccess);
  EXPECT_EQ(countItems(account), 0);
}

}  // namespace
}  // namespace hvx

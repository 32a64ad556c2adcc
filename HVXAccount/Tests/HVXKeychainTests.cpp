// The keychain store and the exported keychain functions: the queries they send (read from the
// in-memory keychain), their statuses and BOOL senses, and their behaviour against the real Secret
// Service of the test session, across processes too.
#include <gtest/gtest.h>
#include <malloc.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <nlohmann/json.hpp>
#include <sstream>

#include "HVXAccount/Platform/Clock.h"
#include "HVXAccount/Platform/Keychain.h"
#include "HVXAccount/Source/HVXAccountKeychain.h"
#include "HVXAccount/Source/HVXAuthentication.h"
#include "HVXAccount/Source/HVXKeychain.h"
#include "HVXAccount/Tests/Support/PrivateSecretService.h"
#include "HVXAccount/Tests/Support/ScopedSeam.h"
#include "HVXAccount/Tests/Support/Subprocess.h"

namespace hvx::platform {
// gtest finds this by argument-dependent lookup, so it has to stand in the namespace of
// KeychainQuery. A failed comparison of queries then shows their description instead of raw object
// bytes.
void PrintTo(const KeychainQuery& query, std::ostream* out) { *out << describeKeychainQuery(query); }
}  // namespace hvx::platform

namespace hvx {
namespace {

using platform::InMemoryKeychain;
using platform::KeychainBytes;
using platform::KeychainItemClass;
using platform::KeychainMatchLimit;
using platform::KeychainQuery;
using Call = InMemoryKeychain::Call;
using Operation = InMemoryKeychain::Operation;

constexpr auto kGenericPassword = KeychainItemClass::GenericPassword;

// Copies the characters as they are, with no check of the encoding and no terminator, so a text
// that is not UTF-8 can be passed on as plain data.
KeychainBytes bytes(std::string_view text) { return KeychainBytes(text.begin(), text.end()); }

// The process id keeps test processes that share one Secret Service apart, the counter keeps calls
// within a process apart: process 4711 gets "keychain-store-4711-0", then "keychain-store-4711-1".
std::string uniqueName(const std::string& prefix) {
  static std::atomic<int> counter{0};
  return prefix + "-" + std::to_string(::getpid()) + "-" + std::to_string(counter++);
}

// A record as a sign-in leaves it.
std::shared_ptr<HVXAuthentication> signedInRecord() {
  auto record = HVXAuthentication::create();
  record->setAccessToken("access-1");
  record->setRefreshToken("refresh-1");
  record->setScope("openid profile");
  record->setJwt("eyJhbGciOiJub25lIn0.eyJzdWIiOiIxIn0.sig");
  // The half second shows that the fraction of the expiry survives storing. 0.5 is exact in
  // binary, so the comparison in AuthorizationSurvivesTheProcess can be for equality.
  record->setExpirationDate(platform::dateWithTimeIntervalSince1970(1767225600.5));
  return record;
}

// ---- Queries, statuses and senses, on the in-memory keychain

class KeychainStoreQueryTest : public ::testing::Test {
 protected:
  // Must be declared before the seam, which is initialised from it. gtest builds a new fixture for
  // each test, so items, recorded calls and set failures do not carry over from one test to the
  // next.
  std::shared_ptr<InMemoryKeychain> keychain_ = std::make_shared<InMemoryKeychain>();
  // The store and the exported functions take no keychain argument; they reach the in-memory one
  // through this process-wide default.
  test::ScopedSeam<platform::setDefaultKeychain> keychainSeam_{keychain_};
};

TEST_F(KeychainStoreQueryTest, QueriesCarryServiceAndGroupOnlyWhenGiven) {
  const struct {
    const char* what;
    // A missing group and an empty one are different cases: "" has a value, so it is sent as a
    // group and also asks for the data-protection keychain.
    std::optional<std::string> group;
  } groups[] = {{"no group", std::nullopt}, {"a group", "team.group"}, {"the empty group", ""}};
  for (const auto& each : groups) {
    SCOPED_TRACE(each.what);
    // Without a group the attribute is absent from the query, which is not the same as sending
    // false.
    const std::optional<bool> dataProtection = each.group ? std::optional(true) : std::nullopt;
    const KeychainQuery item{.itemClass = kGenericPassword,
                             .account = "name",
                             .service = "provider",
                             .accessGroup = each.group,
                             .useDataProtectionKeychain = dataProtection};
    // The same attributes as the item, plus the two that ask for the data of a single match. A
    // save probes with this query too, so probe and load are expected to look alike.
    const KeychainQuery read{.itemClass = kGenericPassword,
                             .account = "name",
                             .service = "provider",
                             .accessGroup = each.group,
                             .useDataProtectionKeychain = dataProtection,
                             .returnData = true,
                             .matchLimit = KeychainMatchLimit::One};
    // A load without a service must leave the attribute out; an empty string in its place would be
    // a different query.
    KeychainQuery readWithoutService = read;
    readWithoutService.service.reset();
    KeychainQuery add = item;
    add.valueData = bytes("v1");
    // An update sends two queries: the item's attributes select what to change, and this one
    // carries the new value alone, without class or names.
    const KeychainQuery update{.valueData = bytes("v2")};

    // Drops the calls of the previous group, so that the list compared below holds one round.
    // Items are not cleared here; the delete at the end of each round has to do that.
    keychain_->clearCalls();
    // The first save probes, finds nothing and adds. The second probes, finds "v1" and updates it,
    // which is why the two saves leave different traces.
    EXPECT_EQ(HVXAccountModernKeychain::saveWithServiceProvider("provider", "name", "v1", each.group), 0);
    EXPECT_EQ(HVXAccountModernKeychain::saveWithServiceProvider("provider", "name", "v2", each.group), 0);
    EXPECT_EQ(HVXAccountModernKeychain::loadStringWithServiceProvider("provider", "name", each.group), "v2");
    EXPECT_EQ(HVXAccountModernKeychain::loadStringWithServiceProvider(std::nullopt, "name", each.group),
              "v2");
    EXPECT_EQ(HVXAccountModernKeychain::deleteWithServiceProvider("provider", "name", each.group), 0);

    // Seven calls for five operations: each save makes two, while a load and a delete make one,
    // the delete without a probe.
    const std::vector<Call> expected{
        {Operation::CopyMatching, read, std::nullopt},
        {Operation::Add, add, std::nullopt},
        {Operation::CopyMatching, read, std::nullopt},
        {Operation::Update, item, update},
        {Operation::CopyMatching, read, std::nullopt},
        {Operation::CopyMatching, readWithoutService, std::nullopt},
        {Operation::Delete, item, std::nullopt},
    };
    // Compares order and number as well as content, so an extra probe or a swapped pair of calls
    // fails too.
    EXPECT_EQ(keychain_->calls(), expected);
    // One delete emptied the keychain, so the second save did not create a second item.
    EXPECT_TRUE(keychain_->items().empty());
  }
}

// In UTF-8 the byte 0xE9 opens a three-byte sequence, and here nothing follows it. The -1 comes
// from the store itself, since no call was recorded.
TEST_F(KeychainStoreQueryTest, TextWithoutUTF8FormIsRefusedBeforeTheKeychain) {
  EXPECT_EQ(HVXAccountModernKeychain::saveWithServiceProvider("provider", "name", "caf\xe9", std::nullopt),
            -1);
  // The same bytes are fine as data.
  EXPECT_TRUE(keychain_->calls().empty());
  // The argument type picks the overload: bytes are stored unchecked, text is checked first.
  EXPECT_EQ(
      HVXAccountModernKeychain::saveWithServiceProvider("provider", "name", bytes("caf\xe9"), std::nullopt),
      0);
  EXPECT_EQ(HVXAccountModernKeychain::loadWithServiceProvider("provider", "name", std::nullopt),
            bytes("caf\xe9"));
}

// Statuses pass through unchanged; the functions reduce them to their BOOLs.
TEST_F(KeychainStoreQueryTest, FailuresPassThroughAndBecomeBools) {
  const struct {
    const char* what;
    Operation operation;
    platform::KeychainStatus status;
  } failures[] = {
      {"add refused", Operation::Add, -61},
      {"add without a keyring", Operation::Add, platform::errSecNotAvailable},
  };
  for (const auto& each : failures) {
    SCOPED_TRACE(each.what);
    // The failure stays set until it is cleared with nullopt, so it covers both saves below. With
    // the keychain still empty, their probes find nothing and both reach the add.
    keychain_->setFailure(each.operation, each.status);
    EXPECT_EQ(HVXAccountModernKeychain::saveWithServiceProvider("provider", "name", "v", std::nullopt),
              each.status);
    // TRUE means failure for saveAuthorization and removeAuthorization.
    EXPECT_TRUE(HVXAccountKeychain_saveAuthorization(signedInRecord(), std::nullopt, "name", "provider"));
    keychain_->setFailure(each.operation, std::nullopt);
  }

  // Besides showing the success value, this leaves an item behind. The next save needs it: only
  // when the probe finds an item does a save reach the update whose failure is set below.
  EXPECT_FALSE(HVXAccountKeychain_saveAuthorization(signedInRecord(), std::nullopt, "name", "provider"));
  keychain_->setFailure(Operation::Update, platform::errSecInteractionNotAllowed);
  EXPECT_EQ(HVXAccountModernKeychain::saveWithServiceProvider("provider", "name", "v", std::nullopt),
            platform::errSecInteractionNotAllowed);
  keychain_->setFailure(Operation::Delete, -61);
  EXPECT_EQ(HVXAccountModernKeychain::deleteWithServiceProvider("provider", "name", std::nullopt), -61);
  EXPECT_TRUE(HVXAccountKeychain_removeAuthorization(std::nullopt, "name", "provider"));

  // A load has no status to hand back, so a failed read looks the same as an absent item: nullopt.
  keychain_->setFailure(Operation::CopyMatching, platform::errSecNotAvailable);
  EXPECT_EQ(HVXAccountModernKeychain::loadWithServiceProvider("provider", "name", std::nullopt),
            std::nullopt);
  auto record = signedInRecord();
  // authorize has the opposite sense to save and remove: FALSE means that nothing was loaded.
  EXPECT_FALSE(HVXAccountKeychain_authorize(record, std::nullopt, "name", "provider"));
  // A failed authorize leaves the record's tokens alone but clears its expiry, which
  // signedInRecord had set.
  EXPECT_EQ(record->accessToken(), "access-1");
  EXPECT_EQ(record->expirationDate(), std::nullopt);
}

// A probe that cannot read the existing item sends the save down the add path, which the keychain
// refuses as a duplicate: the stored value stays.
TEST_F(KeychainStoreQueryTest, SaveWhoseProbeFailsReportsTheDuplicateAndKeepsTheValue) {
  ASSERT_EQ(HVXAccountModernKeychain::saveWithServiceProvider("provider", "name", "stored", "group"), 0);
  // Fails the probe alone; the add still runs and meets the stored item.
  keychain_->setFailure(Operation::CopyMatching, platform::errSecInteractionNotAllowed);
  EXPECT_EQ(HVXAccountModernKeychain::saveWithServiceProvider("provider", "name", "new", "group"),
            platform::errSecDuplicateItem);
  // Has to be cleared first, or the load that checks the stored value would fail as well.
  keychain_->setFailure(Operation::CopyMatching, std::nullopt);
  EXPECT_EQ(HVXAccountModernKeychain::loadStringWithServiceProvider("provider", "name", "group"), "stored");
}

// A missing text counts as the empty one, except the service of authorize, which then reads any.
TEST_F(KeychainStoreQueryTest, MissingTextsInTheExportedFunctions) {
  // Without a record the save still succeeds, with empty data under an empty account and an empty
  // service.
  EXPECT_FALSE(HVXAccountKeychain_saveAuthorization(nullptr, std::nullopt, std::nullopt, std::nullopt));
  EXPECT_EQ(keychain_->items(), (std::vector<InMemoryKeychain::Item>{{"", "", std::nullopt, {}}}));

  // Put in directly, under a service that the authorize below does not name, so it is found only
  // if the service is left out of the query.
  keychain_->putItem(
      {"name", "some-provider", std::nullopt, bytes(signedInRecord()->persistenceResponseString())});
  auto record = HVXAuthentication::create();
  EXPECT_TRUE(HVXAccountKeychain_authorize(record, std::nullopt, "name", std::nullopt));
  EXPECT_EQ(record->accessToken(), "access-1");
  EXPECT_EQ(keychain_->calls().back().query.service, std::nullopt);
  // No record to fill: the answer is the same.
  EXPECT_TRUE(HVXAccountKeychain_authorize(nullptr, std::nullopt, "name", std::nullopt));

  // Succeeds because the item with empty names from the first save is there to delete; the item
  // put in afterwards stays.
  EXPECT_FALSE(HVXAccountKeychain_removeAuthorization(std::nullopt, std::nullopt, std::nullopt));
  EXPECT_EQ(keychain_->calls().back().query,
            (KeychainQuery{.itemClass = kGenericPassword, .account = "", .service = ""}));
  EXPECT_EQ(keychain_->items().size(), 1u);
}

// ---- Against the Secret Service of the test session

class KeychainStoreTest : public ::testing::Test {
 protected:
  void TearDown() override {
    // Items saved with a group are in the data-protection keychain and the others are not, so one
    // query cannot cover both. Neither query names a service or group, and the statuses are
    // ignored because a test may have left nothing.
    for (bool dataProtection : {false, true}) {
      platform::defaultKeychain()->deleteItems(
          {.itemClass = kGenericPassword, .account = account_, .useDataProtectionKeychain = dataProtection});
    }
  }

  // Null installs no replacement, so these tests go to the platform's own keychain.
  test::ScopedSeam<platform::setDefaultKeychain> secretService_{nullptr};
  // The session's keychain outlives a test, so an account name of its own keeps leftovers of other
  // tests and runs out of the results.
  std::string account_ = uniqueName("keychain-store");
};

TEST_F(KeychainStoreTest, SecondSaveReplacesTheValueOfTheOneItem) {
  EXPECT_EQ(HVXAccountModernKeychain::saveWithServiceProvider("provider", account_, "first", std::nullopt),
            0);
  EXPECT_EQ(HVXAccountModernKeychain::saveWithServiceProvider("provider", account_, "second", std::nullopt),
            0);
  EXPECT_EQ(HVXAccountModernKeychain::loadStringWithServiceProvider("provider", account_, std::nullopt),
            "second");
  // One item: after one delete nothing is left.
  EXPECT_EQ(HVXAccountModernKeychain::deleteWithServiceProvider("provider", account_, std::nullopt), 0);
  // Asks without a service, so that an item left under another service name would be found too.
  EXPECT_EQ(HVXAccountModernKeychain::loadWithServiceProvider(std::nullopt, account_, std::nullopt),
            std::nullopt);
}

TEST_F(KeychainStoreTest, AnotherServiceOfTheAccountIsLeftAlone) {
  ASSERT_EQ(
      HVXAccountModernKeychain::saveWithServiceProvider("other-provider", account_, "other", std::nullopt),
      0);
  EXPECT_EQ(HVXAccountModernKeychain::saveWithServiceProvider("provider", account_, "mine", std::nullopt), 0);
  EXPECT_EQ(HVXAccountModernKeychain::loadStringWithServiceProvider("other-provider", account_, std::nullopt),
            "other");
  EXPECT_EQ(HVXAccountModernKeychain::loadStringWithServiceProvider("provider", account_, std::nullopt),
            "mine");
  EXPECT_EQ(HVXAccountModernKeychain::deleteWithServiceProvider("provider", account_, std::nullopt), 0);
  EXPECT_EQ(HVXAccountModernKeychain::loadStringWithServiceProvider("other-provider", account_, std::nullopt),
            "other");
}

TEST_F(KeychainStoreTest, LoadWithoutServiceFindsTheAccountUnderAnyService) {
  ASSERT_EQ(
      HVXAccountModernKeychain::saveWithServiceProvider("some-provider", account_, "value", std::nullopt), 0);
  EXPECT_EQ(HVXAccountModernKeychain::loadStringWithServiceProvider(std::nullopt, account_, std::nullopt),
            "value");
  auto record = HVXAuthentication::create();
  // Same account and service as the save above, so this replaces "value" with a serialized record
  // that authorize can read.
  ASSERT_FALSE(
      HVXAccountKeychain_saveAuthorization(signedInRecord(), std::nullopt, account_, "some-provider"));
  EXPECT_TRUE(HVXAccountKeychain_authorize(record, std::nullopt, account_, std::nullopt));
  EXPECT_EQ(record->refreshToken(), "refresh-1");
}

TEST_F(KeychainStoreTest, AbsentItem) {
  EXPECT_EQ(HVXAccountModernKeychain::loadWithServiceProvider("provider", account_, std::nullopt),
            std::nullopt);
  EXPECT_EQ(HVXAccountModernKeychain::loadStringWithServiceProvider("provider", account_, std::nullopt),
            std::nullopt);
  // Deleting an absent item is an error status, so removeAuthorization answers TRUE for it.
  EXPECT_EQ(HVXAccountModernKeychain::deleteWithServiceProvider("provider", account_, std::nullopt),
            platform::errSecItemNotFound);
  EXPECT_TRUE(HVXAccountKeychain_removeAuthorization(std::nullopt, account_, "provider"));

  auto record = signedInRecord();
  EXPECT_FALSE(HVXAccountKeychain_authorize(record, std::nullopt, account_, "provider"));
  EXPECT_EQ(record->accessToken(), "access-1");
  EXPECT_EQ(record->expirationDate(), std::nullopt);
}

TEST_F(KeychainStoreTest, EmptyTextIsStoredAndLoaded) {
  EXPECT_EQ(HVXAccountModernKeychain::saveWithServiceProvider("provider", account_, "", std::nullopt), 0);
  // A stored empty text comes back as "", which keeps it distinct from the nullopt of an absent
  // item.
  EXPECT_EQ(HVXAccountModernKeychain::loadStringWithServiceProvider("provider", account_, std::nullopt), "");
  auto record = signedInRecord();
  // The item exists but holds no record, so authorize answers as it does for an absent item and
  // again clears the expiry.
  EXPECT_FALSE(HVXAccountKeychain_authorize(record, std::nullopt, account_, "provider"));
  EXPECT_EQ(record->accessToken(), "access-1");
  EXPECT_EQ(record->expirationDate(), std::nullopt);
}

TEST_F(KeychainStoreTest, BytesThatAreNotUTF8) {
  // 0xff and 0xfe occur nowhere in UTF-8, and 0xc3 needs a continuation byte, which 0x28 is not.
  // The zero in the middle shows that the value is not cut there as a C string would be.
  const KeychainBytes notText{0xff, 0x00, 0xc3, 0x28, 0xfe};
  EXPECT_EQ(HVXAccountModernKeychain::saveWithServiceProvider("provider", account_, notText, std::nullopt),
            0);
  EXPECT_EQ(HVXAccountModernKeychain::loadWithServiceProvider("provider", account_, std::nullopt), notText);
  EXPECT_EQ(HVXAccountModernKeychain::loadStringWithServiceProvider("provider", account_, std::nullopt),
            std::nullopt);
  auto record = signedInRecord();
  EXPECT_FALSE(HVXAccountKeychain_authorize(record, std::nullopt, account_, "provider"));
  EXPECT_EQ(record->expirationDate(), std::nullopt);

  EXPECT_EQ(HVXAccountModernKeychain::saveWithServiceProvider("provider", account_, "caf\xe9", std::nullopt),
            -1);
  // The refused save did not touch the bytes stored before.
  EXPECT_EQ(HVXAccountModernKeychain::loadWithServiceProvider("provider", account_, std::nullopt), notText);
}

TEST_F(KeychainStoreTest, EmptyAccessGroupIsAGroup) {
  ASSERT_EQ(HVXAccountModernKeychain::saveWithServiceProvider("provider", account_, "no group", std::nullopt),
            0);
  // The item without a group exists already, yet a load with the empty group does not see it.
  EXPECT_EQ(HVXAccountModernKeychain::loadStringWithServiceProvider("provider", account_, ""), std::nullopt);
  EXPECT_EQ(HVXAccountModernKeychain::saveWithServiceProvider("provider", account_, "empty group", ""), 0);
  EXPECT_EQ(HVXAccountModernKeychain::saveWithServiceProvider("provider", account_, "a group", "group"), 0);
  EXPECT_EQ(HVXAccountModernKeychain::loadStringWithServiceProvider("provider", account_, std::nullopt),
            "no group");
  EXPECT_EQ(HVXAccountModernKeychain::loadStringWithServiceProvider("provider", account_, ""), "empty group");
  EXPECT_EQ(HVXAccountModernKeychain::loadStringWithServiceProvider("provider", account_, "group"),
            "a group");
  // Deletes in the empty group alone; the item with the same account and service but no group
  // remains.
  EXPECT_EQ(HVXAccountModernKeychain::deleteWithServiceProvider("provider", account_, ""), 0);
  EXPECT_EQ(HVXAccountModernKeychain::loadStringWithServiceProvider("provider", account_, std::nullopt),
            "no group");
}

TEST_F(KeychainStoreTest, SaveAndRemoveAnswerFalseOnSuccess) {
  EXPECT_FALSE(HVXAccountKeychain_saveAuthorization(signedInRecord(), "group", account_, "provider"));
  // The second save takes the update path and has to answer FALSE like the first.
  EXPECT_FALSE(HVXAccountKeychain_saveAuthorization(signedInRecord(), "group", account_, "provider"));
  EXPECT_FALSE(HVXAccountKeychain_removeAuthorization("group", account_, "provider"));
  // The item is gone by now, so the same call that just succeeded reports failure.
  EXPECT_TRUE(HVXAccountKeychain_removeAuthorization("group", account_, "provider"));
}

// Bytes of heap in use now (glibc's count, all arenas).
std::size_t heapInUse() { return mallinfo2().uordblks; }

// Reads and saves keep no heap: the heap in use after 1,000 more of them is what it was after a warm-up
// of 100 (GLib's type and quark tables, libsecret's session state), give or take a little. A read of a
// token-sized secret that kept its D-Bus reply would keep about 2.5 KB each, 2.5 MB in all.
TEST_F(KeychainStoreTest, ReadsAndSavesKeepNoHeap) {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
  GTEST_SKIP() << "the sanitizer's allocator keeps the heap; glibc's count does not see it";
#endif
  const std::string value = signedInRecord()->persistenceResponseString() + std::string(1000, 'x');
  // Stored before measuring, so that the reads find it and each measured save updates this one
  // item instead of adding one.
  ASSERT_EQ(HVXAccountModernKeychain::saveWithServiceProvider("provider", account_, value, std::nullopt), 0);
  // Over 1,000 calls this allows about 49 bytes each (49,152 / 1,000), far below the 2.5 MB of a
  // kept reply.
  constexpr std::size_t kBound = 48 * 1024;
  const std::pair<const char*, std::function<bool()>> operations[] = {
      {"read",
       [&] {
         return HVXAccountModernKeychain::loadStringWithServiceProvider("provider", account_, std::nullopt) ==
                value;
       }},
      {"save",
       [&] {
         return HVXAccountModernKeychain::saveWithServiceProvider("provider", account_, value,
                                                                  std::nullopt) == 0;
       }},
  };
  for (const auto& [name, operation] : operations) {
    // Each operation has its own warm-up, since saving can set up state that reading did not.
    for (int i = 0; i < 100; ++i) ASSERT_TRUE(operation()) << name;
    const std::size_t before = heapInUse();
    for (int i = 0; i < 1000; ++i) ASSERT_TRUE(operation()) << name;
    const std::size_t after = heapInUse();
    // The counts are unsigned, so the bound is added to before instead of subtracting. A heap that
    // shrank passes, and the difference in the message is computed only on failure, when after is
    // the larger.
    EXPECT_LT(after, before + kBound) << name << ": " << (after - before) / 1000.0 << " bytes kept per call";
  }
}

// A save over an item of a locked keyring says that the keyring is locked, not that the item exists,
// whether the group keeps it in the data-protection keychain or not.
TEST(KeychainStoreLockedTest, SaveOverAnItemOfALockedKeyringAnswersLocked) {
  // A keyring of its own can be locked without disturbing the session's. It starts unlocked
  // because the items have to be stored first.
  test::PrivateSecretService service(test::PrivateSecretService::Keyring::Unlocked);
  ASSERT_TRUE(service.ready()) << service.reason();
  test::ScopedSeam<platform::setDefaultKeychain> privateKeychain(
      std::make_shared<platform::SecretServiceKeychain>(
          platform::SecretServiceKeychain::Options{service.address(), std::chrono::milliseconds(1500)}));
  // Stores one item without a group and one with, so that both saves after the locking meet an
  // existing item.
  for (const auto& group : {std::optional<std::string>(), std::optional<std::string>("group")}) {
    ASSERT_EQ(HVXAccountModernKeychain::saveWithServiceProvider("provider", "locked", "stored", group), 0);
  }
  ASSERT_TRUE(service.lockLoginKeyring());
  for (const auto& group : {std::optional<std::string>(), std::optional<std::string>("group")}) {
    // Differs from SaveWhoseProbeFailsReportsTheDuplicateAndKeepsTheValue, where the in-memory
    // keychain answers the add with errSecDuplicateItem.
    EXPECT_EQ(HVXAccountModernKeychain::saveWithServiceProvider("provider", "locked", "new", group),
              platform::errSecInteractionNotAllowed)
        << group.value_or("no group");
  }
  EXPECT_TRUE(HVXAccountKeychain_saveAuthorization(signedInRecord(), std::nullopt, "locked", "provider"));
}

// The sign-in survives the process: a second process finds the item that this one stored, and a fresh
// record filled from it gives back the tokens and the expiry.
TEST_F(KeychainStoreTest, AuthorizationSurvivesTheProcess) {
  ASSERT_FALSE(HVXAccountKeychain_saveAuthorization(signedInRecord(), "group", account_, "provider"));
  // Runs this same executable, filtered to one test; the DISABLED_ prefix keeps that test out of
  // normal runs, so the second flag is needed. The account goes through the environment because
  // uniqueName would give another name in the child.
  const auto result = test::runProcess(
      {test::currentExecutablePath(), "--gtest_filter=KeychainStoreChild.DISABLED_LoadAuthorization",
       "--gtest_also_run_disabled_tests"},
      {{"HVX_KEYCHAIN_CHILD_ACCOUNT", account_}});
  ASSERT_EQ(result.exitStatus, 0) << result.output;
  const auto start = result.output.find("HVX-RECORD ");
  // A skipped test also exits with 0, so this marker is what proves that the child did load the
  // record.
  ASSERT_NE(start, std::string::npos) << result.output;
  const auto end = result.output.find('\n', start);
  // 11 is the length of "HVX-RECORD ". With the marker at 100 and the line end at 300, the JSON is
  // the 189 characters from 111. gtest's own output stands around that line.
  const auto loaded = nlohmann::json::parse(result.output.substr(start + 11, end - start - 11));
  EXPECT_EQ(loaded["found"], true);
  EXPECT_EQ(loaded["accessToken"], "access-1");
  EXPECT_EQ(loaded["refreshToken"], "refresh-1");
  EXPECT_EQ(loaded["scope"], "openid profile");
  EXPECT_EQ(loaded["jwt"], "eyJhbGciOiJub25lIn0.eyJzdWIiOiIxIn0.sig");
  EXPECT_EQ(loaded["expiration"], 1767225600.5);
}

// The second process of AuthorizationSurvivesTheProcess.
TEST(KeychainStoreChild, DISABLED_LoadAuthorization) {
  const char* account = std::getenv("HVX_KEYCHAIN_CHILD_ACCOUNT");
  // Without the variable there is no stored item to look for, for example when someone runs the
  // disabled tests by hand.
  if (!account) GTEST_SKIP() << "runs only as the second process of AuthorizationSurvivesTheProcess";
  auto record = HVXAuthentication::create();
  // Group and service must be those that the parent saved with, or the item is not found.
  const bool found = HVXAccountKeychain_authorize(record, "group", std::string(account), "provider");
  // Written even when nothing was found, so that the parent can report which value is wrong. A
  // missing expiry becomes JSON null.
  nlohmann::json loaded{
      {"found", found},
      {"accessToken", record->accessToken().value_or("")},
      {"refreshToken", record->refreshToken()},
      {"scope", record->scope()},
      {"jwt", record->jwt()},
      {"expiration", record->expirationDate()
                         ? nlohmann::json(platform::timeIntervalSince1970(*record->expirationDate()))
                         : nlohmann::json()}};
  // dump() without an indent gives a single line, and the parent takes the line end as the end of
  // the JSON.
  std::cout << "HVX-RECORD " << loaded.dump() << std::endl;
}

}  // namespace
}  // namespace hvx

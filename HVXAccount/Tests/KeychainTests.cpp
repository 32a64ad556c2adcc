// The platform keychain: the item model, run against the real Secret Service of the test session and
// against the in-memory keychain (which must behave alike), and the Secret Service's answers when
// there is no service, no answer, no default collection or a locked keyring.
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <string>

#include "HVXAccount/Platform/Keychain.h"
#include "HVXAccount/Tests/Support/PrivateSecretService.h"
#include "HVXAccount/Tests/Support/ScopedSeam.h"
#include "HVXAccount/Tests/Support/Subprocess.h"

namespace hvx::platform {

// The test framework finds this by the namespace of its argument, so it has to stay outside the
// unnamed namespace. It makes failed comparisons of queries readable.
void PrintTo(const KeychainQuery& query, std::ostream* out) { *out << describeKeychainQuery(query); }

namespace {

using std::chrono::steady_clock;
using test::PrivateSecretService;

// Leaves out the terminating NUL of a literal: bytes("first") is five bytes long.
KeychainBytes bytes(std::string_view text) { return KeychainBytes(text.begin(), text.end()); }

// The Secret Service outlives a test process and may be shared with others. The process id keeps
// runs apart and the counter keeps names within one run apart.
std::string uniqueName(const std::string& prefix) {
  static std::atomic<int> counter{0};
  return prefix + "-" + std::to_string(::getpid()) + "-" + std::to_string(counter++);
}

// Giving a group, even the empty one, also selects the data protection keychain, where grouped
// items are kept. Without a group both fields stay unset and the query addresses the default
// keychain.
KeychainQuery itemQuery(const std::string& account, const std::string& service,
                        const std::optional<std::string>& group = std::nullopt) {
  KeychainQuery query;
  query.itemClass = KeychainItemClass::GenericPassword;
  query.account = account;
  query.service = service;
  if (group) {
    query.accessGroup = *group;
    query.useDataProtectionKeychain = true;
  }
  return query;
}

// Works on a copy, so one identity query can serve for adding, reading, updating and deleting.
KeychainQuery withValue(KeychainQuery query, const KeychainBytes& value) {
  query.valueData = value;
  return query;
}

// Asks for the bytes of a single match. The other limit, All, is answered with
// errSecUnimplemented.
KeychainQuery readQuery(KeychainQuery query) {
  query.returnData = true;
  query.matchLimit = KeychainMatchLimit::One;
  return query;
}

// The change that an update applies. It must name no identity field: an account in here makes the
// update answer errSecParam.
KeychainQuery valueOnly(const KeychainBytes& value) {
  KeychainQuery attributes;
  attributes.valueData = value;
  return attributes;
}

// Holds a function rather than a keychain, so that each test starts with one of its own and
// in-memory items do not carry over.
struct Implementation {
  const char* name;
  std::function<std::shared_ptr<Keychain>()> make;
};

// ---- The item model, on both implementations

class KeychainModelTest : public ::testing::TestWithParam<Implementation> {
 protected:
  void SetUp() override {
    keychain_ = GetParam().make();
    account_ = uniqueName("keychain-model");
  }

  void TearDown() override {
    // Every item of the test's account, with and without a group, under any service.
    for (bool dataProtection : {false, true}) {
      // One query covers only one of the two keychains, so the deletion runs once for each. The
      // service is left unset to match them all.
      KeychainQuery query;
      query.itemClass = KeychainItemClass::GenericPassword;
      query.account = account_;
      query.useDataProtectionKeychain = dataProtection;
      // The status is ignored, since a test may well have left nothing to delete.
      keychain_->deleteItems(query);
    }
  }

  // The value that `query` reads, or the failure status.
  std::pair<KeychainStatus, std::optional<KeychainBytes>> read(const KeychainQuery& query) {
    // Stays empty when the read fails, which lets a test compare status and value as one pair.
    std::optional<KeychainBytes> data;
    const auto status = keychain_->copyMatching(readQuery(query), &data);
    return {status, data};
  }

  std::shared_ptr<Keychain> keychain_;
  std::string account_;
};

TEST_P(KeychainModelTest, AddReadUpdateDeleteOneItem) {
  const auto item = itemQuery(account_, "service");
  ASSERT_EQ(keychain_->add(withValue(item, bytes("first"))), errSecSuccess);
  // Adding does not overwrite. The second add is refused and the read after it still finds the
  // first value; changing a value takes an update.
  EXPECT_EQ(keychain_->add(withValue(item, bytes("second"))), errSecDuplicateItem);
  EXPECT_EQ(read(item), std::make_pair(errSecSuccess, std::optional(bytes("first"))));

  EXPECT_EQ(keychain_->update(item, valueOnly(bytes("second"))), errSecSuccess);
  EXPECT_EQ(read(item), std::make_pair(errSecSuccess, std::optional(bytes("second"))));

  EXPECT_EQ(keychain_->deleteItems(item), errSecSuccess);
  EXPECT_EQ(read(item).first, errSecItemNotFound);
  EXPECT_EQ(read(item).second, std::nullopt);
  // An update does not create an item, so a caller who wants to save in either case has to fall
  // back on add.
  EXPECT_EQ(keychain_->update(item, valueOnly(bytes("third"))), errSecItemNotFound);
  EXPECT_EQ(keychain_->deleteItems(item), errSecItemNotFound);
}

TEST_P(KeychainModelTest, ValuesAreBytes) {
  // Values that would suffer if they were handled as text: NUL bytes could cut them short, and
  // 0xc3 0x28 is a broken UTF-8 sequence. The empty value must read back as present but empty, not
  // as absent.
  const struct {
    const char* what;
    KeychainBytes value;
  } cases[] = {
      {"empty", {}},
      {"not UTF-8, with NUL bytes", {0xff, 0xfe, 0x00, 0x01, 0xc3, 0x28, 0x00}},
      {"text", bytes("access_token=a%20b&expirationTimestamp=0")},
      {"64 KiB", KeychainBytes(64 * 1024, 0xa5)},
  };
  for (const auto& each : cases) {
    SCOPED_TRACE(each.what);
    // The label doubles as the service, which gives each row an identity of its own under one
    // account.
    const auto item = itemQuery(account_, each.what);
    ASSERT_EQ(keychain_->add(withValue(item, each.value)), errSecSuccess);
    EXPECT_EQ(read(item), std::make_pair(errSecSuccess, std::optional(each.value)));
    // Updating with the same bytes is no waste: it sends them through the other call that stores a
    // value.
    ASSERT_EQ(keychain_->update(item, valueOnly(each.value)), errSecSuccess);
    EXPECT_EQ(read(item), std::make_pair(errSecSuccess, std::optional(each.value)));
  }
}

// Service and group are part of the identity; the empty group is a group of its own.
TEST_P(KeychainModelTest, ServiceAndAccessGroupAreIdentity) {
  const struct {
    std::string service;
    std::optional<std::string> group;
    const char* value;
  } items[] = {
      {"service-a", std::nullopt, "a, no group"},
      {"service-b", std::nullopt, "b, no group"},
      {"service-a", "group", "a, group"},
      {"service-a", "", "a, empty group"},
  };
  // All four are added before one is read. Had two shared an identity, the later add would have
  // been refused as a duplicate.
  for (const auto& item : items) {
    ASSERT_EQ(keychain_->add(withValue(itemQuery(account_, item.service, item.group), bytes(item.value))),
              errSecSuccess)
        << item.value;
  }
  for (const auto& item : items) {
    EXPECT_EQ(read(itemQuery(account_, item.service, item.group)).second, bytes(item.value)) << item.value;
  }

  ASSERT_EQ(keychain_->update(itemQuery(account_, "service-a"), valueOnly(bytes("changed"))), errSecSuccess);
  // The empty group is matched exactly and not as a wildcard, so the item in "group" must survive
  // this deletion.
  ASSERT_EQ(keychain_->deleteItems(itemQuery(account_, "service-a", "")), errSecSuccess);
  EXPECT_EQ(read(itemQuery(account_, "service-a")).second, bytes("changed"));
  EXPECT_EQ(read(itemQuery(account_, "service-b")).second, bytes("b, no group"));
  EXPECT_EQ(read(itemQuery(account_, "service-a", "group")).second, bytes("a, group"));
  EXPECT_EQ(read(itemQuery(account_, "service-a", "")).first, errSecItemNotFound);
}

TEST_P(KeychainModelTest, QueryWithoutServiceMatchesAnyServiceOfTheKeychainItAddresses) {
  ASSERT_EQ(keychain_->add(withValue(itemQuery(account_, "only-service", "group"), bytes("grouped"))),
            errSecSuccess);
  KeychainQuery anyService = itemQuery(account_, "");
  // The helper always sets a service, so it is taken out again here. An unset field puts no
  // condition on the match.
  anyService.service.reset();
  // Without a group the query addresses the default keychain, where the grouped item is not.
  EXPECT_EQ(read(anyService).first, errSecItemNotFound);
  anyService.useDataProtectionKeychain = true;
  // The flag alone is enough to reach the grouped item; the group need not be named.
  EXPECT_EQ(read(anyService).second, bytes("grouped"));

  ASSERT_EQ(keychain_->add(withValue(itemQuery(account_, "other-service"), bytes("plain"))), errSecSuccess);
  // Now both keychains hold an item of this account. The flag decides which one is found, not the
  // order in which they were added.
  anyService.useDataProtectionKeychain.reset();
  EXPECT_EQ(read(anyService).second, bytes("plain"));
  // Leaving the service open does not loosen the match on the account.
  KeychainQuery otherAccount = anyService;
  otherAccount.account = account_ + "-other";
  EXPECT_EQ(read(otherAccount).first, errSecItemNotFound);
}

TEST_P(KeychainModelTest, MalformedCallsAreRefusedWithoutTouchingItems) {
  const auto item = itemQuery(account_, "service");
  ASSERT_EQ(keychain_->add(withValue(item, bytes("kept"))), errSecSuccess);

  // One bad field in each query. The byte 0xff occurs nowhere in UTF-8, and 0xc0 0x80 is an
  // overlong form that UTF-8 forbids. The explicit length of 8 keeps the NUL inside the service;
  // without it the text would end at "serv".
  KeychainQuery notUTF8 = itemQuery(account_ + "\xff", "service");
  KeychainQuery withNul = itemQuery(account_, std::string("serv\0ice", 8));
  KeychainQuery badGroup = itemQuery(account_, "service", std::string("\xc0\x80"));
  for (const auto& query : {notUTF8, withNul, badGroup}) {
    SCOPED_TRACE(describeKeychainQuery(query));
    // The four operations check the identity alike, so a query that is refused for adding is
    // refused for reading, updating and deleting too.
    EXPECT_EQ(keychain_->add(withValue(query, bytes("x"))), errSecParam);
    EXPECT_EQ(read(query).first, errSecParam);
    EXPECT_EQ(keychain_->update(query, valueOnly(bytes("x"))), errSecParam);
    EXPECT_EQ(keychain_->deleteItems(query), errSecParam);
  }

  KeychainQuery noClass = item;
  noClass.itemClass.reset();
  EXPECT_EQ(read(noClass).first, errSecParam);
  EXPECT_EQ(keychain_->deleteItems(noClass), errSecParam);
  KeychainQuery renaming = valueOnly(bytes("x"));
  renaming.account = "renamed";
  EXPECT_EQ(keychain_->update(item, renaming), errSecParam);
  // A change that changes nothing is refused as well, although the item exists.
  EXPECT_EQ(keychain_->update(item, KeychainQuery{}), errSecParam);
  KeychainQuery all = readQuery(item);
  all.matchLimit = KeychainMatchLimit::All;
  // This query is well formed but asks for something not offered, hence a status other than
  // errSecParam.
  EXPECT_EQ(keychain_->copyMatching(all, nullptr), errSecUnimplemented);

  // None of the refused updates and deletions may have reached the item.
  EXPECT_EQ(read(item).second, bytes("kept"));
}

// Runs each model test once per implementation. The last function supplies the suffix of the test
// names, which the framework allows to hold only letters, digits and underscores.
INSTANTIATE_TEST_SUITE_P(
    Implementations, KeychainModelTest,
    ::testing::Values(Implementation{"SecretService",
                                     [] { return std::make_shared<SecretServiceKeychain>(); }},
                      Implementation{"InMemory", [] { return std::make_shared<InMemoryKeychain>(); }}),
    [](const auto& info) { return std::string(info.param.name); });

// What other Secret Service clients (seahorse, secret-tool, a later version of this library) see of
// the items: one schema, the identity as attributes, a label made of service and account.
TEST(SecretServiceKeychainTest, ItemsCarryTheSchemaAttributesAndLabel) {
  SecretServiceKeychain keychain;
  const std::string account = uniqueName("keychain-schema");
  ASSERT_EQ(keychain.add(withValue(itemQuery(account, "com.example.provider", "team.group"), bytes("v"))),
            errSecSuccess);
  ASSERT_EQ(keychain.add(withValue(itemQuery(account, "com.example.other"), bytes("v"))), errSecSuccess);

  auto listing = [&](const std::string& service) {
    const auto result =
        test::runProcess({"secret-tool", "search", "--all", "account", account, "service", service}, {}, {},
                         std::chrono::seconds(30), /*captureStandardError=*/true);
    // The added newlines let even the first and last line be searched for as a whole line, so that
    // a longer value that merely starts like the expected one does not match.
    return "\n" + result.output + "\n";
  };
  const std::string grouped = listing("com.example.provider");
  // A braced list in a range-based loop needs one element type, hence the std::string around the
  // plain literals.
  for (const std::string& line :
       {"label = com.example.provider: " + account,
        std::string("schema = com.halvex.HVXAccount.GenericPassword"), std::string("attribute.class = genp"),
        "attribute.account = " + account, std::string("attribute.service = com.example.provider"),
        std::string("attribute.access-group = team.group")}) {
    EXPECT_NE(grouped.find("\n" + line + "\n"), std::string::npos) << line << " in\n" << grouped;
  }
  const std::string plain = listing("com.example.other");
  EXPECT_NE(plain.find("\nattribute.service = com.example.other\n"), std::string::npos) << plain;
  // An item without a group has no such attribute at all, rather than an empty one.
  EXPECT_EQ(plain.find("access-group"), std::string::npos) << plain;

  // One item lies in each keychain, so a single deletion would leave the other behind in the real
  // service.
  for (bool dataProtection : {false, true}) {
    keychain.deleteItems({.itemClass = KeychainItemClass::GenericPassword,
                          .account = account,
                          .useDataProtectionKeychain = dataProtection});
  }
}

// ---- The in-memory keychain's test controls

TEST(InMemoryKeychainTest, RecordsEveryCallAndFailsOnDemand) {
  InMemoryKeychain keychain;
  const auto item = itemQuery("account", "service", "group");
  ASSERT_EQ(keychain.add(withValue(item, bytes("value"))), errSecSuccess);

  keychain.setFailure(InMemoryKeychain::Operation::Update, -61);
  keychain.setFailure(InMemoryKeychain::Operation::Delete, errSecInteractionNotAllowed);
  EXPECT_EQ(keychain.update(item, valueOnly(bytes("other"))), -61);
  EXPECT_EQ(keychain.deleteItems(item), errSecInteractionNotAllowed);
  // No failure is set for reading, so it still works, and it shows that the failed update and
  // deletion left the item alone.
  std::optional<KeychainBytes> data;
  EXPECT_EQ(keychain.copyMatching(readQuery(item), &data), errSecSuccess);
  EXPECT_EQ(data, bytes("value"));

  // An empty status lifts the failure again.
  keychain.setFailure(InMemoryKeychain::Operation::Update, std::nullopt);
  EXPECT_EQ(keychain.update(item, valueOnly(bytes("other"))), errSecSuccess);

  using Call = InMemoryKeychain::Call;
  using Operation = InMemoryKeychain::Operation;
  // Calls that were made to fail are recorded like the others, in the order they came. The third
  // field holds the attributes of an update and is empty for the other operations.
  const std::vector<Call> expected{
      {Operation::Add, withValue(item, bytes("value")), std::nullopt},
      {Operation::Update, item, valueOnly(bytes("other"))},
      {Operation::Delete, item, std::nullopt},
      {Operation::CopyMatching, readQuery(item), std::nullopt},
      {Operation::Update, item, valueOnly(bytes("other"))},
  };
  EXPECT_EQ(keychain.calls(), expected);
  EXPECT_EQ(keychain.items(),
            (std::vector<InMemoryKeychain::Item>{{"account", "service", "group", bytes("other")}}));
}

TEST(DefaultKeychainTest, IsTheSecretServiceUntilReplaced) {
  // The cast gives null for any other type, so this checks which implementation lies behind the
  // interface.
  EXPECT_NE(dynamic_cast<SecretServiceKeychain*>(defaultKeychain().get()), nullptr);
  auto memory = std::make_shared<InMemoryKeychain>();
  {
    // The replacement lasts as long as this object; after the inner scope the default is a Secret
    // Service keychain again.
    test::ScopedSeam<setDefaultKeychain> replaced(memory);
    EXPECT_EQ(defaultKeychain(), memory);
  }
  EXPECT_NE(dynamic_cast<SecretServiceKeychain*>(defaultKeychain().get()), nullptr);
}

// ---- The Secret Service when it cannot serve

// Runs all four operations and expects each to answer `expected` within a generous bound.
void expectEveryOperationAnswers(Keychain& keychain, KeychainStatus expected, const std::string& what) {
  SCOPED_TRACE(what);
  // A name that was stored nowhere: a service that could be reached would answer
  // errSecItemNotFound for three of the operations, not the expected status.
  const auto item = itemQuery(uniqueName("unreachable"), "service");
  const struct {
    const char* name;
    // Wrapped in a function so that the clock can be started right before each call.
    std::function<KeychainStatus()> call;
  } operations[] = {
      {"add", [&] { return keychain.add(withValue(item, bytes("value"))); }},
      {"copyMatching",
       [&] {
         std::optional<KeychainBytes> data;
         return keychain.copyMatching(readQuery(item), &data);
       }},
      {"update", [&] { return keychain.update(item, valueOnly(bytes("value"))); }},
      {"delete", [&] { return keychain.deleteItems(item); }},
  };
  for (const auto& operation : operations) {
    const auto start = steady_clock::now();
    EXPECT_EQ(operation.call(), expected) << operation.name;
    // Two seconds leave room for one timeout of 1500 ms but not for two in a row, which would take
    // 3 seconds.
    EXPECT_LT(steady_clock::now() - start, std::chrono::seconds(2)) << operation.name;
  }
}

// A Unix socket that accepts connections and never says a word.
class SilentSocket {
 public:
  SilentSocket() {
    path_ = directory_.path() + "/silent";
    descriptor_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    // sun_path is a fixed array. snprintf stays within its size and ends the text with a NUL.
    std::snprintf(address.sun_path, sizeof address.sun_path, "%s", path_.c_str());
    // No accept is needed: the kernel completes connections that wait in the backlog of 16. A
    // client therefore connects and then waits for a reply that does not come.
    if (::bind(descriptor_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
        ::listen(descriptor_, 16) != 0) {
      // A fatal assertion returns from its function, which a constructor does not permit, so the
      // failure is only recorded.
      ADD_FAILURE() << "could not listen on " << path_;
    }
  }
  ~SilentSocket() { ::close(descriptor_); }
  std::string address() const { return "unix:path=" + path_; }

 private:
  test::TemporaryDirectory directory_;
  std::string path_;
  int descriptor_ = -1;
};

TEST(SecretServiceKeychainTest, NoBusOrNoAnswerGivesNotAvailableQuickly) {
  test::TemporaryDirectory directory;
  // The socket file does not exist, so the connection itself fails.
  SecretServiceKeychain deadSocket(
      {"unix:path=" + directory.path() + "/no-bus-here", std::chrono::milliseconds(1500)});
  expectEveryOperationAnswers(deadSocket, errSecNotAvailable, "a bus address where nothing listens");

  SilentSocket silent;
  // Here only the timeout ends a call. It is kept short because four operations in a row may wait
  // it out.
  SecretServiceKeychain hung({silent.address(), std::chrono::milliseconds(500)});
  expectEveryOperationAnswers(hung, errSecNotAvailable, "a peer that never answers");

  // This bus answers, but nobody on it offers the Secret Service, so neither a failed connection
  // nor a silent peer is what is being tested.
  PrivateSecretService bus(PrivateSecretService::Keyring::None);
  ASSERT_TRUE(bus.ready()) << bus.reason();
  SecretServiceKeychain noService({bus.address(), std::chrono::milliseconds(1500)});
  expectEveryOperationAnswers(noService, errSecNotAvailable, "a bus without a Secret Service");
}

// The process-wide keychain of a process whose session bus is gone: run in a child process, so the
// environment of this one is left alone.
TEST(SecretServiceKeychainTest, DefaultKeychainWithoutSessionBusGivesNotAvailable) {
  test::TemporaryDirectory directory;
  // The child is this same executable, narrowed to one test that ordinary runs skip.
  // XDG_RUNTIME_DIR points to an empty directory too, because a session bus is commonly looked for
  // there as well.
  const auto result =
      test::runProcess({test::currentExecutablePath(),
                        "--gtest_filter=SecretServiceKeychainChild.DISABLED_DefaultKeychainOperations",
                        "--gtest_also_run_disabled_tests"},
                       {{"HVX_KEYCHAIN_CHILD", "1"},
                        {"DBUS_SESSION_BUS_ADDRESS", "unix:path=" + directory.path() + "/gone"},
                        {"XDG_RUNTIME_DIR", directory.path()}});
  EXPECT_EQ(result.exitStatus, 0) << result.output;
  // The exit status would also be 0 if the filter matched nothing or the child skipped its test,
  // so the output must say that one test passed.
  EXPECT_NE(result.output.find("[  PASSED  ] 1 test"), std::string::npos) << result.output;
}

TEST(SecretServiceKeychainChild, DISABLED_DefaultKeychainOperations) {
  // Someone may run the disabled tests by hand, with a working session bus. The variable keeps
  // this one from failing then.
  if (!std::getenv("HVX_KEYCHAIN_CHILD")) GTEST_SKIP() << "runs only as the child of another test";
  expectEveryOperationAnswers(*defaultKeychain(), errSecNotAvailable,
                              "the default keychain without a session bus");
}

TEST(SecretServiceKeychainTest, LockedKeyringAnswersWithoutPrompting) {
  PrivateSecretService service(PrivateSecretService::Keyring::Unlocked);
  ASSERT_TRUE(service.ready()) << service.reason();
  SecretServiceKeychain keychain({service.address(), std::chrono::milliseconds(1500)});
  // A fixed name will do here, since the service is private to this test.
  const auto item = itemQuery("locked-account", "service");
  // Must be stored before the keyring is locked, so that the calls below concern an item that does
  // exist.
  ASSERT_EQ(keychain.add(withValue(item, bytes("value"))), errSecSuccess);
  ASSERT_TRUE(service.lockLoginKeyring());

  std::optional<KeychainBytes> data;
  // One limit for the five calls that follow together. Two that ran into the 1500 ms timeout would
  // already exceed it, so waiting for someone to answer a prompt would show.
  const auto start = steady_clock::now();
  EXPECT_EQ(keychain.copyMatching(readQuery(item), &data), errSecInteractionNotAllowed);
  EXPECT_EQ(data, std::nullopt);
  EXPECT_EQ(keychain.update(item, valueOnly(bytes("other"))), errSecInteractionNotAllowed);
  EXPECT_EQ(keychain.deleteItems(item), errSecInteractionNotAllowed);
  // The item of that identity cannot be reached: the keyring is locked (whether it exists is no answer).
  EXPECT_EQ(keychain.add(withValue(item, bytes("other"))), errSecInteractionNotAllowed);
  // A new item would go into the locked collection, which only a prompt could unlock.
  EXPECT_EQ(keychain.add(withValue(itemQuery("another-account", "service"), bytes("value"))),
            errSecInteractionNotAllowed);
  EXPECT_LT(steady_clock::now() - start, std::chrono::seconds(2));
}

TEST(SecretServiceKeychainTest, MissingDefaultCollectionAnswersWithoutPrompting) {
  PrivateSecretService service(PrivateSecretService::Keyring::NoCollection);
  ASSERT_TRUE(service.ready()) << service.reason();
  SecretServiceKeychain keychain({service.address(), std::chrono::milliseconds(1500)});
  const auto item = itemQuery("account", "service");
  const auto start = steady_clock::now();
  // Adding needs a collection to put the item into, so its absence is an error of its own. Reading
  // and deleting merely search, and finding no collection amounts to finding no item.
  EXPECT_EQ(keychain.add(withValue(item, bytes("value"))), errSecNoSuchKeychain);
  std::optional<KeychainBytes> data;
  EXPECT_EQ(keychain.copyMatching(readQuery(item), &data), errSecItemNotFound);
  EXPECT_EQ(keychain.deleteItems(item), errSecItemNotFound);
  EXPECT_LT(steady_clock::now() - start, std::chrono::seconds(2));
}

}  // namespace
}  // namespace hvx::platform

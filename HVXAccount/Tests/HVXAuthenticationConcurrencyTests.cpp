/*
 * Several threads work at once on one shared record, one shared decoder, PKCE generation or the
 * log, and the results are checked for values that no correct interleaving could give. Each test
 * builds its shared objects first and then hands a lambda to runTogether, which picks a role from
 * the thread index where the roles differ. Checks made during the run accept whatever state a
 * reader may legally meet, while those after it demand one exact final state.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <set>
#include <string>
#include <vector>

#include "HVXAccount/Platform/Clock.h"
#include "HVXAccount/Platform/Log.h"
#include "HVXAccount/Source/HVXAuthentication.h"
#include "HVXAccount/Source/JWTDecoder.h"
#include "HVXAccount/Source/PKCE.h"
#include "HVXAccount/Tests/Support/ScopedSeam.h"
#include "HVXAccount/Tests/Support/TestJWT.h"
#include "HVXAccount/Tests/Support/Threads.h"

namespace hvx {
namespace {

using nlohmann::json;

// Eight threads put two on each of the four roles in the first test (0 and 4, 1 and 5, and so on),
// so writers also race with writers of their own kind.
constexpr int kThreads = 8;
constexpr int kIterations = 2000;

// Runs `work(thread index)` on kThreads threads that start together.
template <typename Work>
void runTogether(const Work& work) {
  test::runOnThreadsTogether(kThreads, work);
}

TEST(HVXAuthenticationConcurrency, ResponsesAppliedWhileOtherThreadsReadEveryField) {
  const auto record = HVXAuthentication::authenticationWithServiceProvider(
      "Halvex", platform::URL::fromString("https://h/token"), "app://cb", "client", "aud");
  const std::string tokens[] = {test::makeJWT({{HVXEmailAddressClaimName, "a@example.com"}}),
                                test::makeJWT({{HVXEmailAddressClaimName, "b@example.com"}})};
  std::atomic<bool> sawOtherEmail = false;
  runTogether([&](int t) {
    for (int i = 0; i < kIterations; ++i) {
      switch (t % 4) {
        case 0:
          record->setKeysForResponseDictionary({{"access_token", "A" + std::to_string(i)},
                                                {"refresh_token", "R"},
                                                {"expires_in", 3600},
                                                {"id_token", tokens[i % 2]},
                                                {"scope", "openid"}});
          break;
        case 1:
          // Reading and writing back are two calls, so another thread may store a response in
          // between and this one then puts older values back. The test allows that, as it checks
          // only which e-mails are seen.
          record->setKeysForResponseString(record->persistenceResponseString());
          record->setExpirationDate(std::nullopt);
          record->setJwt(tokens[(i + 1) % 2]);
          break;
        case 2: {
          const auto email = record->userEmail();
          // No e-mail at all is accepted, since a reader may get here before a token is stored.
          if (email && *email != "a@example.com" && *email != "b@example.com") sawOtherEmail = true;
          (void)record->firstLogin();
          (void)record->canAuthorize();
          (void)record->accessToken();
          break;
        }
        default:
          (void)record->expirationDate();
          (void)record->hasNonEmptyAccessToken();
          (void)record->scope();
          (void)record->refreshToken();
          (void)record->jwt();
          (void)record->tokenURL();
          (void)record->clientID();
          // This address is in neither token, so if userEmail answered from this field, the role
          // above would flag it.
          record->setLegacyEmail("x@example.com");
          break;
      }
    }
  });
  EXPECT_FALSE(sawOtherEmail);
  // Once the writers are done, claims come from the ID token last stored.
  record->setJwt(tokens[1]);
  EXPECT_EQ(record->userEmail(), "b@example.com");
}

TEST(HVXAuthenticationConcurrency, FirstClaimReadsOnManyThreadsAgree) {
  const std::string token = test::makeJWT({{HVXHalvexIDClaimName, "hx-1"}, {HVXFirstLoginClaimName, true}});
  // A new record each round makes all the threads compete for the first claim read, before
  // anything has been read from it.
  for (int round = 0; round < 50; ++round) {
    const auto record = HVXAuthentication::create();
    record->setJwt(token);
    std::atomic<int> agreed = 0;
    runTogether([&](int) {
      if (record->halvexID() == "hx-1" && record->firstLogin()) ++agreed;
    });
    EXPECT_EQ(agreed.load(), kThreads);
  }
}

TEST(HVXAuthenticationConcurrency, ChangingTheIDTokenNeverLeavesAStaleReader) {
  // A writer flips jwt between two tokens while readers read; after every write has finished, the
  // reader answers from the last token, however the reads and writes interleaved.
  const std::string first = test::makeJWT({{"n", "1"}});
  const std::string second = test::makeJWT({{"n", "2"}});
  for (int round = 0; round < 20; ++round) {
    const auto record = HVXAuthentication::create();
    runTogether([&](int t) {
      for (int i = 0; i < 200; ++i) {
        if (t == 0) {
          record->setJwt(i % 2 ? second : first);
        } else {
          const auto n = record->parameterForKey("n");
          EXPECT_TRUE(!n || *n == "1" || *n == "2");
        }
      }
      // Thread 0 is the only writer, so this write settles the final token whichever one the loop
      // ended on.
      if (t == 0) record->setJwt(second);
    });
    EXPECT_EQ(record->parameterForKey("n"), "2");
  }
}

TEST(HVXAuthenticationConcurrency, SharedDecoderAndPKCEFromManyThreads) {
  const auto decoder = JWTDecoder::create(test::makeJWT({{"n", "x"}, {"b", true}}));
  ASSERT_NE(decoder, nullptr);
  std::vector<std::set<std::string>> verifiers(kThreads);
  runTogether([&](int t) {
    for (int i = 0; i < 200; ++i) {
      EXPECT_EQ(decoder->stringClaimWithName("n"), "x");
      EXPECT_TRUE(decoder->boolClaimWithName("b"));
      const auto verifier = PKCE::generateVerifier();
      ASSERT_TRUE(verifier.has_value());
      // Each thread inserts only into its own set, and the vector has its full size before the
      // threads start, so no lock is needed.
      verifiers[t].insert(*verifier);
      EXPECT_EQ(PKCE::generateChallengeWithVerifier(*verifier).size(), 43u);
    }
  });
  std::set<std::string> all;
  for (const auto& set : verifiers) all.insert(set.begin(), set.end());
  // 8 * 200 = 1600 verifiers are expected; one drawn twice, by the same thread or by two, would
  // collapse in the set and lower the count.
  EXPECT_EQ(all.size(), static_cast<std::size_t>(kThreads) * 200);
}

TEST(HVXAuthenticationConcurrency, UndecodableTokensLogFromManyThreads) {
  auto sink = std::make_shared<platform::CapturingLogSink>();
  test::ScopedSeam<platform::setLogSink> logging(sink);
  const auto record = HVXAuthentication::create();
  record->setJwt("not-a-jwt");
  runTogether([&](int) {
    for (int i = 0; i < 50; ++i) EXPECT_EQ(record->userEmail(), std::nullopt);
  });
  // Each read adds one entry, 8 * 50 = 400: a failed decode is not remembered, and no entry is
  // lost when threads log together.
  EXPECT_EQ(sink->countWithFormat("Failed to decode JWT: %@"), static_cast<std::size_t>(kThreads) * 50);
}

}  // namespace
}  // namespace hvx

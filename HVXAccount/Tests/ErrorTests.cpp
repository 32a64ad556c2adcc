#include <gtest/gtest.h>

#include "HVXAccount/Platform/Error.h"

namespace hvx::platform {
namespace {

// The description given is the error's, whatever the extra userInfo says; the rest of it is kept.
TEST(Error, GivenDescriptionWinsOverOneInTheExtraUserInfo) {
  const nlohmann::json extra = {{NSLocalizedDescriptionKey, "from the server"}, {"key", 7}};
  const Error error = Error::withDescription(NSURLErrorDomain, -1011, "token endpoint returned error", extra);
  EXPECT_EQ(error.localizedDescription(), "token endpoint returned error");
  EXPECT_EQ(error.userInfo,
            (nlohmann::json{{NSLocalizedDescriptionKey, "token endpoint returned error"}, {"key", 7}}));
  EXPECT_EQ(Error::withDescription(NSURLErrorDomain, -1, "unknown", "not an object").userInfo,
            (nlohmann::json{{NSLocalizedDescriptionKey, "unknown"}}));
}

}  // namespace
}  // namespace hvx::platform

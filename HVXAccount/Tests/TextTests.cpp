#include <gtest/gtest.h>

#include <string>

#include "HVXAccount/Platform/Text.h"

namespace hvx::platform {
namespace {

TEST(UTF8, SequencesAreCheckedByRFC3629) {
  const std::pair<std::string, bool> cases[] = {
      {"", true},
      {"plain ASCII", true},
      {"\u00e9\u20ac\U0001F600", true},
      {"\xc3", false},              // truncated
      {"\xc0\xaf", false},          // overlong "/"
      {"\xe0\x80\xaf", false},      // overlong
      {"\xed\xa0\x80", false},      // surrogate U+D800
      {"\xf4\x90\x80\x80", false},  // above U+10FFFF
      {"\xf5\x80\x80\x80", false},
      {"\x80", false},  // continuation without a lead
      {"\xff", false},
  };
  for (const auto& [bytes, valid] : cases)
    EXPECT_EQ(isValidUTF8(bytes), valid) << testing::PrintToString(bytes);
}

// Long runs of ASCII are checked several bytes at a time: a fault is found wherever it stands in the
// run, and a sequence that starts in it or ends the text is still checked whole.
TEST(UTF8, FaultsAreFoundAtEveryPlaceInALongASCIIRun) {
  for (std::size_t at = 0; at <= 24; ++at) {
    SCOPED_TRACE(at);
    std::string text(24, 'a');
    EXPECT_TRUE(isValidUTF8(text.substr(0, at) + "\u00e9" + text.substr(at)));
    EXPECT_FALSE(isValidUTF8(text.substr(0, at) + "\xff" + text.substr(at)));
    EXPECT_FALSE(isValidUTF8(text.substr(0, at) + "\xe2\x82"));  // cut short at the end
    EXPECT_FALSE(isValidUTF8(text.substr(0, at) + "\xe2\x82" + text.substr(at)));
  }
}

}  // namespace
}  // namespace hvx::platform

/*
 * Holds the JSON layer to two rules: nesting beyond a fixed depth is refused with an error, and
 * the quick check for faults reaches the same verdict as the parser. Both run over tables of short
 * texts, with generated ones for great depths.
 */
#include <gtest/gtest.h>

#include <string>

#include "HVXAccount/Platform/Json.h"

namespace hvx::platform {
namespace {

// Arrays and objects alternate, so both kinds count towards the depth: nested(3) gives
// [{"k":[1]}]. The second loop closes the innermost level first; its test comes before the
// decrement, which stops the unsigned index at 0.
std::string nested(std::size_t depth, std::string_view inner = "") {
  std::string text;
  for (std::size_t i = 0; i < depth; ++i) text += i % 2 ? "{\"k\":" : "[";
  text += inner.empty() ? "1" : inner;
  for (std::size_t i = depth; i-- > 0;) text += i % 2 ? "}" : "]";
  return text;
}

TEST(JSONObjectWithData, RefusesNestingDeeperThanTheLimit) {
  struct Case {
    const char* name;
    std::string text;
    bool decodes;
  };
  // A scanner that took the escaped quote for the end of the string would count the braces after
  // it as nesting.
  const std::string bracketsInText = "\"" + std::string(200, '[') + "\\\"{{{" + std::string(200, '{') + "\"";
  // The last row is 1 + 64 = 65 levels deep. Its string ends right after an escaped backslash;
  // reading that closing quote as escaped would hide the nesting that follows.
  const Case cases[] = {
      {"64 levels", nested(JSONMaximumNestingDepth), true},
      {"65 levels", nested(JSONMaximumNestingDepth + 1), false},
      {"100,000 levels", nested(100000), false},
      {"100,000 levels under a token member", "{\"access_token\":" + nested(100000) + "}", false},
      {"100,000 opened and never closed", std::string(100000, '['), false},
      {"brackets inside strings do not count", "{\"a\":[" + bracketsInText + "]}", true},
      {"a deep value after a string ending in an escaped backslash",
       "[\"\\\\\"," + nested(JSONMaximumNestingDepth) + "]", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Error error;
    const auto value = JSONObjectWithData(c.text, /*allowFragments=*/false, &error);
    EXPECT_EQ(value.has_value(), c.decodes);
    if (!c.decodes) {
      EXPECT_EQ(error.domain, "NSCocoaErrorDomain");
      EXPECT_EQ(error.code, 3840);
    }
  }
  // The deepest path is 1 + 40 = 41 levels, although 121 brackets open in all.
  const std::string side = "[" + nested(40) + "," + nested(40) + "," + nested(40) + "]";
  EXPECT_TRUE(JSONObjectWithData(side)) << "depth is the deepest path, not the sum";
}

// faultOfJSON checks the common flat object in its own pass: it must agree with the parser everywhere,
// on the texts that pass and on those that only look like that case.
TEST(FaultOfJSON, AgreesWithTheParser) {
  // Near misses such as 01, 1., truex and a trailing comma sit next to valid texts, because a
  // quick scan could easily let them pass.
  const std::string cases[] = {
      R"({"alg":"RS256","kid":"k1","typ":"JWT"})",
      " {\t\"a\" :\n 1 ,\r\"b\":-20,\"c\":true,\"d\":false,\"e\":null} ",
      "{}",
      "{ }",
      R"({"a":0})",
      R"({"a":-0})",
      R"({"a":"","":""})",
      R"({"a":"x","a":"y"})",
      R"({"a":01})",
      R"({"a":-})",
      R"({"a":1.5})",
      R"({"a":1e3})",
      R"({"a":1.})",
      R"({"a":tru})",
      R"({"a":truex})",
      R"({"a":nul})",
      R"({"a":"x",})",
      R"({"a":"x"})"
      "x",
      R"({"a":"x"}{})",
      R"({"a" "x"})",
      R"({"a":})",
      R"({a:1})",
      R"({"a":"x")",
      R"({"a":"x)",
      R"({"a":"x"y"})",
      R"({"a":"xA"})",
      R"({"a":"x\q"})",
      "{\"a\":\"x\ty\"}",
      "{\"a\":\"caf\xc3\xa9\"}",
      "{\"a\":\"\xff\"}",
      "{\"a\":\"x\x7f\"}",
      std::string("{\"a\":\"x\0\"}", 9),
      R"({"a":[1,2]})",
      R"({"a":{"b":1}})",
      R"([1])",
      R"("x")",
      "1",
      "",
      "{",
      "}",
      " ",
  };
  for (const auto& text : cases) {
    SCOPED_TRACE(text);
    // Compares only whether there is a fault, not which one.
    EXPECT_EQ(!faultOfJSON(text).has_value(), parseJSON(text).has_value());
  }
  EXPECT_EQ(faultOfJSON(nested(100000)), JSONFault::NestedTooDeeply);
}

}  // namespace
}  // namespace hvx::platform

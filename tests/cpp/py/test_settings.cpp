// The yes/no and number rules of settings read from the environment.
#include <gtest/gtest.h>

#include <cmath>
#include <optional>
#include <string>

#include "vesk_runtime/py/settings.hpp"

namespace {

namespace vp = vesk::py;

// Surrounding white space and letter case are ignored before the word is compared, and a word
// outside the accepted set reads as false instead of raising an error, even near misses such as
// "y" or "2".
TEST(Settings, TrueWords) {
  for (const char* yes : {"1", "true", "TRUE", " yes ", "On", "\ttrue\n"}) EXPECT_TRUE(vp::is_true_word(yes)) << yes;
  for (const char* no : {"", "0", "false", "no", "off", "y", "t", "2", "truthy", "enabled"}) {
    EXPECT_FALSE(vp::is_true_word(no)) << no;
  }
}

TEST(Settings, Numbers) {
  struct Case {
    std::optional<std::string> text;
    std::optional<double> value;
  };
  const Case cases[] = {
      {std::nullopt, std::nullopt}, {"", std::nullopt},   {"  ", std::nullopt}, {"abc", std::nullopt},
      {"1.5.2", std::nullopt},      {"30", 30.0},         {" 2.5 ", 2.5},       {"1_000", 1000.0},
      {"-4", -4.0},                 {"1e3", 1000.0},      {"0", 0.0},
  };
  // Comparing optionals checks presence and value together, so "0" must give 0.0, not an empty
  // result. NaN is tested apart because it never equals itself.
  for (const Case& c : cases) EXPECT_EQ(vp::number_setting(c.text), c.value) << c.text.value_or("<unset>");
  EXPECT_TRUE(std::isnan(*vp::number_setting("nan")));
  EXPECT_TRUE(std::isinf(*vp::number_setting("-Infinity")));
}

}  // namespace

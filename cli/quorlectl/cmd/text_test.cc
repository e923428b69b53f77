#include "cli/quorlectl/cmd/text.h"

#include <gtest/gtest.h>

#include <string>

namespace quorle::quorlectl::cmd {
namespace {

TEST(TextTest, DisplayWidthCountsCodePoints) {
  const struct {
    std::string text;
    size_t want;
  } cases[] = {
      {"", 0},
      {"abc", 3},
      {"\u00b5s", 2},
      {"\u65e5\u672c", 2},
      {"\U0001F600", 1},
      {"a\xff"
       "b",
       3},                  // an invalid byte counts as one
      {"\xe6\x97", 2},      // a truncated sequence: each byte counts as one
      {"\xc0\xaf", 2},      // an overlong form is invalid
      {"\xed\xa0\x80", 3},  // a surrogate is invalid
  };
  for (const auto& c : cases) EXPECT_EQ(DisplayWidth(c.text), c.want) << c.text;
}

TEST(TextTest, CleanText) {
  EXPECT_EQ(CleanText("a\xff"
                      "b"),
            "a\ufffd"
            "b");
  EXPECT_EQ(CleanText("\u00b5s"), "\u00b5s");
  EXPECT_EQ(CleanText("x\r\ny\rz\n"), "x y z ");
  EXPECT_EQ(CleanText(std::string("n\0l", 3)), "n\\x00l");
}

TEST(TextTest, RunesReadsInvalidBytesAsReplacement) {
  EXPECT_EQ(Runes("a\u00b5\xff"), (std::u32string{U'a', 0xB5, 0xFFFD}));
  EXPECT_EQ(Runes(""), std::u32string());
}

}  // namespace
}  // namespace quorle::quorlectl::cmd

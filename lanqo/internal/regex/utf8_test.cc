/*
 * Checks the decoder with tables of byte strings around the overlong, surrogate and U+10FFFF
 * limits, then how whole texts are judged and repaired, and last the white-space set. Widths are
 * compared as well as code points, because a real U+FFFD and an invalid byte give the same rune.
 */
#include "lanqo/internal/regex/utf8.h"

#include <gtest/gtest.h>

namespace quorle::lanqo::utf8 {
namespace {

TEST(Utf8, DecodeReadsValidSequencesAndOneByteForInvalidOnes) {
  struct Case {
    // Built from a literal, the string would stop at a NUL byte, so a row that needs one must pass
    // its length.
    std::string text;
    char32_t rune;
    int width;
  };
  const Case cases[] = {
      {"", kReplacementChar, 0},
      {"a", 'a', 1},
      {"\xC3\xA9x", 0xE9, 2},                 // é
      {"\xE2\x82\xAC", 0x20AC, 3},            // €
      {"\xF0\x9F\x98\x80", 0x1F600, 4},       // emoji
      {"\xEF\xBF\xBD", kReplacementChar, 3},  // a real U+FFFD is three bytes
      {"\xC0\x80", kReplacementChar, 1},      // overlong NUL
      {"\xC1\xBF", kReplacementChar, 1},      // overlong
      {"\xE0\x80\x80", kReplacementChar, 1},  // overlong three-byte form
      {"\xED\xA0\x80", kReplacementChar, 1},  // surrogate U+D800
      {"\xED\x9F\xBF", 0xD7FF, 3},            // just below the surrogates
      {"\xF0\x8F\xBF\xBF", kReplacementChar, 1},
      {"\xF4\x8F\xBF\xBF", 0x10FFFF, 4},
      {"\xF4\x90\x80\x80", kReplacementChar, 1},  // beyond U+10FFFF
      {"\xF5\x80\x80\x80", kReplacementChar, 1},
      {"\xE2\x82", kReplacementChar, 1},  // cut short
      {"\x80", kReplacementChar, 1},      // lone continuation byte
      {"\xFF", kReplacementChar, 1},
  };
  for (const Case& c : cases) {
    Char got = Decode(c.text);
    EXPECT_EQ(got.rune, c.rune) << testing::PrintToString(c.text);
    EXPECT_EQ(got.width, c.width) << testing::PrintToString(c.text);
  }
}

TEST(Utf8, ValidityAndReplacement) {
  struct Case {
    std::string text;
    bool valid;
    std::string replaced;
  };
  // Some literals are split after an escape because a following "b" would be read as another hex
  // digit of it.
  const Case cases[] = {
      {"", true, ""},
      {"plain", true, "plain"},
      {"caf\xC3\xA9", true, "caf\xC3\xA9"},
      {"a\xFF"
       "b",
       false,
       "a\xEF\xBF\xBD"
       "b"},
      // Each byte of a cut sequence or a surrogate is its own replacement character.
      {"\xE2\x82"
       "x",
       false,
       "\xEF\xBF\xBD\xEF\xBF\xBD"
       "x"},
      {"\xED\xA0\x80", false, "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(IsValid(c.text), c.valid) << testing::PrintToString(c.text);
    // Valid rows must come back unchanged, while each invalid byte adds two bytes: the three-byte
    // surrogate row grows to nine.
    EXPECT_EQ(ReplaceInvalid(c.text), c.replaced) << testing::PrintToString(c.text);
  }
}

TEST(Utf8, IsSpaceFollowsUnicodeWhiteSpace) {
  // U+2000 and U+200A are the two ends of the range that IsSpace tests by comparison rather than
  // by a case label.
  for (char32_t r : {U'\t', U'\n', U'\v', U'\f', U'\r', U' ', U'\u0085', U'\u00A0', U'\u1680',
                     U'\u2000', U'\u200A', U'\u2028', U'\u2029', U'\u202F', U'\u205F', U'\u3000'}) {
    EXPECT_TRUE(IsSpace(r)) << static_cast<uint32_t>(r);
  }
  // U+200B lies one past that range, so it catches an upper bound that is off by one.
  for (char32_t r : {U'a', U'_', U'\0', U'\u200B', U'\u180E', U'\uFEFF', kReplacementChar}) {
    EXPECT_FALSE(IsSpace(r)) << static_cast<uint32_t>(r);
  }
}

}  // namespace
}  // namespace quorle::lanqo::utf8

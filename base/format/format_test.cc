/*
 * Checks the formatter, the quoting, the ASCII case mapping and the duration and size conversions
 * against exact expected strings and values. Most tests are tables of input and expected output,
 * with the input added to the failure message to identify the row. The duration and size tests
 * also feed formatted output back into the parsers, which ties each pair of functions to one text
 * form.
 */
#include "base/format/format.h"

#include <gtest/gtest.h>

#include <string_view>
#include <tuple>

#include "base/format/ascii.h"

namespace quorle::format {
namespace {

using namespace std::chrono_literals;

// The rows sit on both sides of the unit changes: 999ns against 1000ns, and 999999999ns against
// 1s. INT64_MIN covers the one value whose magnitude does not fit in int64_t.
TEST(FormatDuration, TextForms) {
  struct Case {
    std::chrono::nanoseconds in;
    const char* want;
  } cases[] = {
      {0ns, "0s"},
      {1ns, "1ns"},
      {999ns, "999ns"},
      {1000ns, "1\xC2\xB5s"},
      {1500ns, "1.5\xC2\xB5s"},
      {1500us, "1.5ms"},
      {1ms, "1ms"},
      {999999999ns, "999.999999ms"},
      {1s, "1s"},
      {1s + 1ns, "1.000000001s"},
      {2min + 3500ms, "2m3.5s"},
      {1h, "1h0m0s"},
      {1h + 1s, "1h0m1s"},
      {-1500us, "-1.5ms"},
      {-2min, "-2m0s"},
      {std::chrono::nanoseconds(INT64_MIN), "-2562047h47m16.854775808s"},
  };
  for (const auto& c : cases) EXPECT_EQ(FormatDuration(c.in), c.want) << c.in.count();
}

TEST(ParseDuration, TextForms) {
  using std::chrono::nanoseconds;
  // The refused rows fail for different reasons: "10" has no unit, "1.2.3s" stops at its second
  // point where no unit matches, and "3000000h" is about 1.08e19 ns, past the int64_t limit.
  // "1m1ms" shows that "m" and "ms" are told apart.
  const std::pair<const char*, std::optional<nanoseconds>> cases[] = {
      {"0", nanoseconds(0)},
      {"0s", nanoseconds(0)},
      {"60s", std::chrono::seconds(60)},
      {"2s", std::chrono::seconds(2)},
      {"1.5ms", std::chrono::microseconds(1500)},
      {"0.1s", std::chrono::milliseconds(100)},
      {"1h0m0s", std::chrono::hours(1)},
      {"2m3.5s", std::chrono::milliseconds(123500)},
      {"850ns", nanoseconds(850)},
      {"1.5\u00b5s", nanoseconds(1500)},
      {"3us", nanoseconds(3000)},
      {"1m1ms", std::chrono::milliseconds(60001)},
      {"292y", std::nullopt},
      {"", std::nullopt},
      {"10", std::nullopt},
      {"-1s", std::nullopt},
      {"s", std::nullopt},
      {".s", std::nullopt},
      {"1.2.3s", std::nullopt},
      {"1s ", std::nullopt},
      {"3000000h", std::nullopt},
      {"99999999999999999999999ns", std::nullopt},
  };
  for (const auto& [text, want] : cases) EXPECT_EQ(ParseDuration(text), want) << text;
  // What FormatDuration writes reads back.
  for (int64_t n : {1LL, 999LL, 1500LL, 123456789LL, 3600LL * 1000000000LL + 7}) {
    // The last value, one hour and 7 ns, is written as "1h0m0.000000007s", so it covers zero
    // minutes and the padded fraction at once.
    EXPECT_EQ(ParseDuration(FormatDuration(nanoseconds(n))), nanoseconds(n)) << n;
  }
}

TEST(Size, TextForms) {
  // The last three rows mark the range: INT64_MAX itself is accepted, one more fails while the
  // digits are read, and 8388608TiB, which is 2^63, fails at the check before the shift.
  const std::pair<const char*, std::optional<int64_t>> parsed[] = {
      {"0", 0},
      {"1073741824", int64_t{1} << 30},
      {"2GiB", int64_t{2} << 30},
      {"512MiB", int64_t{512} << 20},
      {"512m", int64_t{512} << 20},
      {"512M", int64_t{512} << 20},
      {"64mb", int64_t{64} << 20},
      {"3k", 3072},
      {"1TiB", int64_t{1} << 40},
      {"100B", 100},
      {"", std::nullopt},
      {"GiB", std::nullopt},
      {"-1GiB", std::nullopt},
      {"1.5GiB", std::nullopt},
      {"2 GiB", std::nullopt},
      {"2GiBs", std::nullopt},
      {"2x", std::nullopt},
      {"9223372036854775807", INT64_MAX},
      {"9223372036854775808", std::nullopt},
      {"8388608TiB", std::nullopt},
  };
  for (const auto& [text, want] : parsed) EXPECT_EQ(ParseSize(text), want) << text;
  // 1536MiB is one and a half GiB and 1000 is no multiple of 1024, so both must stay in the
  // smaller unit to remain exact.
  const std::pair<int64_t, const char*> formatted[] = {
      {0, "0B"},
      {int64_t{2} << 30, "2GiB"},
      {int64_t{1536} << 20, "1536MiB"},
      {int64_t{64} << 20, "64MiB"},
      {1000, "1000B"},
      {int64_t{5} << 40, "5TiB"},
  };
  for (const auto& [bytes, want] : formatted) {
    EXPECT_EQ(FormatSize(bytes), want) << bytes;
    EXPECT_EQ(ParseSize(FormatSize(bytes)), bytes) << bytes;
  }
}

TEST(Case, AsciiLettersOnly) {
  // '@', '[', '`' and '{' are the direct neighbours of the two letter ranges, so a bound that is
  // off by one would change them.
  const std::tuple<std::string_view, std::string_view, std::string_view> cases[] = {
      {"Status(9)", "status(9)", "STATUS(9)"},
      {"", "", ""},
      {"Ok_z@[`{", "ok_z@[`{", "OK_Z@[`{"},
      {"\xc3\x89t\xc3\xa9", "\xc3\x89t\xc3\xa9", "\xc3\x89T\xc3\xa9"},  // only ASCII letters change
  };
  for (const auto& [text, lower, upper] : cases) {
    EXPECT_EQ(Lower(text), lower) << text;
    EXPECT_EQ(Upper(text), upper) << text;
  }
}

// The last rows separate two kinds of escape: "\xff" is not valid UTF-8 and is shown as a byte,
// while C2 85 decodes to the control character U+0085 and is shown as a code point.
TEST(Quote, EscapesLikeTheMessagesExpect) {
  struct Case {
    std::string in;
    const char* want;
  } cases[] = {
      {"xml", "\"xml\""},
      {"", "\"\""},
      {"a\"b\\c", "\"a\\\"b\\\\c\""},
      {"tab\there\nnl", "\"tab\\there\\nnl\""},
      {std::string("\x01\x7f", 2), "\"\\x01\\x7f\""},
      {"\xff", "\"\\xff\""},
      {"\xC2\xB5s", "\"\xC2\xB5s\""},
      {"\xC2\x85", "\"\\u0085\""},
  };
  for (const auto& c : cases) EXPECT_EQ(Quote(c.in), c.want) << c.in;
}

// Has String() but no Format(), so Value stores the text that String() returns instead of a
// pointer to the object.
struct Named {
  std::string String() const { return "named"; }
};

TEST(Sprintf, Verbs) {
  EXPECT_EQ(Sprintf("unknown logger format: %q", "xml"), "unknown logger format: \"xml\"");
  EXPECT_EQ(Sprintf("%d instances, %s", 3, std::string("ok")), "3 instances, ok");
  EXPECT_EQ(Sprintf("%v", std::vector<std::string>{"12", "345"}), "[12 345]");
  EXPECT_EQ(Sprintf("%v", std::vector<std::string>{}), "[]");
  EXPECT_EQ(Sprintf("Status(%d)", 7), "Status(7)");
  EXPECT_EQ(Sprintf("%s took %s", Named{}, 1500us), "named took 1.5ms");
  // Covers the three fills: spaces on the left, spaces on the right with '-', and zeros placed
  // after the sign.
  EXPECT_EQ(Sprintf("%5d|%-4s|%05d", 42, "ab", -7), "   42|ab  |-0007");
  EXPECT_EQ(Sprintf("%x", 255), "ff");
  EXPECT_EQ(Sprintf("%.2f", 0.5), "0.50");
  EXPECT_EQ(Sprintf("100%%"), "100%");
  EXPECT_EQ(Sprintf("%t", true), "true");
  // A char is stored as a one-character string, and c is not a verb the formatter knows, hence the
  // marker.
  EXPECT_EQ(Sprintf("%c", 'x'), "%!c(string=x)");
}

// Each line exercises one marker: an unsuitable verb, a missing argument, an unused argument and a
// template that ends right after '%'.
TEST(Sprintf, MismatchesAreWrittenInline) {
  EXPECT_EQ(Sprintf("%d", "x"), "%!d(string=x)");
  EXPECT_EQ(Sprintf("%s and %s", "a"), "a and %!s(MISSING)");
  EXPECT_EQ(Sprintf("only", 1), "only%!(EXTRA int=1)");
  EXPECT_EQ(Sprintf("trailing %"), "trailing %!(NOVERB)");
}

}  // namespace
}  // namespace quorle::format

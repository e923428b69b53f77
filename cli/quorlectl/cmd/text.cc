/*
 * Decodes UTF-8 by hand, one code point at a time, and builds the width count, the code point list
 * and the cleaned text on that one decoder. Each public function decodes the front of the view,
 * drops the bytes it took and repeats until nothing is left. They therefore agree on what counts
 * as one character, even in invalid input.
 */
#include "cli/quorlectl/cmd/text.h"

#include <cstdio>
#include <utility>

namespace quorle::quorlectl::cmd {
namespace {

constexpr char32_t kReplacement = 0xFFFD;

// Decodes the code point at the start of `s` (not empty). Returns the code point and the number
// of bytes it takes; an invalid or truncated sequence gives U+FFFD and one byte.
std::pair<char32_t, size_t> DecodeRune(std::string_view s) {
  const auto b0 = static_cast<unsigned char>(s[0]);
  if (b0 < 0x80) return {b0, 1};
  size_t len;
  char32_t cp, min;
  // 0xC0 and 0xC1 are left out because they could start only overlong forms; bytes from 0xF5 up
  // would pass U+10FFFF.
  if (b0 >= 0xC2 && b0 <= 0xDF) {
    len = 2, cp = b0 & 0x1F, min = 0x80;
  } else if (b0 >= 0xE0 && b0 <= 0xEF) {
    len = 3, cp = b0 & 0x0F, min = 0x800;
  } else if (b0 >= 0xF0 && b0 <= 0xF4) {
    len = 4, cp = b0 & 0x07, min = 0x10000;
  } else {
    return {kReplacement, 1};
  }
  if (s.size() < len) return {kReplacement, 1};
  for (size_t i = 1; i < len; ++i) {
    const auto b = static_cast<unsigned char>(s[i]);
    // Taking just one byte lets decoding resume at the next, so a valid character after a broken
    // sequence is kept.
    if ((b & 0xC0) != 0x80) return {kReplacement, 1};
    cp = (cp << 6) | (b & 0x3F);
  }
  // Catches what the first byte cannot show: E0 80 AF gives 0x2F, below the minimum 0x800, and ED
  // A0 80 gives the surrogate 0xD800.
  if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return {kReplacement, 1};
  return {cp, len};
}

// Encodes without checking, so `cp` must be a valid code point, as DecodeRune's results are. 0xB5
// becomes C2 B5.
void AppendRune(std::string& out, char32_t cp) {
  if (cp < 0x80) {
    out += static_cast<char>(cp);
  } else if (cp < 0x800) {
    out += static_cast<char>(0xC0 | (cp >> 6));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else if (cp < 0x10000) {
    out += static_cast<char>(0xE0 | (cp >> 12));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (cp >> 18));
    out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  }
}

}  // namespace

size_t DisplayWidth(std::string_view text) {
  size_t n = 0;
  while (!text.empty()) {
    text.remove_prefix(DecodeRune(text).second);
    ++n;
  }
  return n;
}

std::u32string Runes(std::string_view text) {
  std::u32string runes;
  while (!text.empty()) {
    const auto [cp, len] = DecodeRune(text);
    runes += cp;
    text.remove_prefix(len);
  }
  return runes;
}

std::string CleanText(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  while (!text.empty()) {
    auto [cp, len] = DecodeRune(text);
    // Takes the pair as one break, so that "\r\n" gives one space and not two.
    if (cp == '\r' && text.size() > 1 && text[1] == '\n') ++len;
    text.remove_prefix(len);
    char buf[8];
    if (cp == '\n' || cp == '\r') {
      out += ' ';
    } else if (cp == '\t') {
      out += "\\t";
    } else if (cp < 0x20 || cp == 0x7F) {
      std::snprintf(buf, sizeof buf, "\\x%02x", static_cast<unsigned>(cp));
      out += buf;
    } else if (cp >= 0x80 && cp < 0xA0) {
      std::snprintf(buf, sizeof buf, "\\u%04x", static_cast<unsigned>(cp));
      out += buf;
    } else {
      AppendRune(out, cp);
    }
  }
  return out;
}

}  // namespace quorle::quorlectl::cmd

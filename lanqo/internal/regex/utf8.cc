/*
 * Decodes one character at a time, choosing the sequence length from the lead byte and refusing
 * whatever is not the shortest form of a legal code point. IsValid and ReplaceInvalid walk a text
 * with Decode, passing ASCII bytes through without calling it. Both recognize an invalid byte by
 * the replacement character together with width 1. IsSpace works on code points already decoded.
 */
#include "lanqo/internal/regex/utf8.h"

namespace quorle::lanqo::utf8 {

Char Decode(std::string_view text) {
  if (text.empty()) return {kReplacementChar, 0};
  const auto* s = reinterpret_cast<const unsigned char*>(text.data());
  const size_t n = text.size();
  const unsigned char b0 = s[0];
  if (b0 < 0x80) return {b0, 1};
  constexpr Char kInvalid{kReplacementChar, 1};
  // Checks the bound before reading, so a sequence cut off by the end of the text fails here.
  auto cont = [&](size_t i) { return i < n && (s[i] & 0xC0) == 0x80; };
  // C0 and C1 could only encode values below 0x80, so two-byte leads begin at C2. For C3 A9, 0x03
  // << 6 gives 0xC0, and adding 0x29 gives U+00E9.
  if (b0 >= 0xC2 && b0 <= 0xDF) {
    if (!cont(1)) return kInvalid;
    return {static_cast<char32_t>((b0 & 0x1F) << 6 | (s[1] & 0x3F)), 2};
  }
  if (b0 >= 0xE0 && b0 <= 0xEF) {
    if (!cont(1) || !cont(2)) return kInvalid;
    // E0 would be an overlong form below A0; ED would encode a surrogate from A0 on.
    if (b0 == 0xE0 && s[1] < 0xA0) return kInvalid;
    if (b0 == 0xED && s[1] > 0x9F) return kInvalid;
    return {static_cast<char32_t>((b0 & 0x0F) << 12 | (s[1] & 0x3F) << 6 | (s[2] & 0x3F)), 3};
  }
  if (b0 >= 0xF0 && b0 <= 0xF4) {
    if (!cont(1) || !cont(2) || !cont(3)) return kInvalid;
    // F0 would be overlong below 90; F4 would pass U+10FFFF from 90 on.
    if (b0 == 0xF0 && s[1] < 0x90) return kInvalid;
    if (b0 == 0xF4 && s[1] > 0x8F) return kInvalid;
    return {static_cast<char32_t>((b0 & 0x07) << 18 | (s[1] & 0x3F) << 12 | (s[2] & 0x3F) << 6 |
                                  (s[3] & 0x3F)),
            4};
  }
  // Reached by lone continuation bytes, C0, C1 and F5 to FF.
  return kInvalid;
}

bool IsValid(std::string_view text) {
  size_t i = 0;
  while (i < text.size()) {
    if (static_cast<unsigned char>(text[i]) < 0x80) {
      ++i;
      continue;
    }
    Char c = Decode(text.substr(i));
    // The width test matters: a genuine U+FFFD in the text decodes to the same rune but with width
    // 3, and is valid.
    if (c.rune == kReplacementChar && c.width == 1) return false;
    i += c.width;
  }
  return true;
}

std::string ReplaceInvalid(std::string_view text) {
  std::string out;
  // Each replacement grows one byte to three, so the slack covers eight invalid bytes before the
  // string may need to grow.
  out.reserve(text.size() + 16);
  size_t i = 0;
  while (i < text.size()) {
    if (static_cast<unsigned char>(text[i]) < 0x80) {
      out.push_back(text[i++]);
      continue;
    }
    Char c = Decode(text.substr(i));
    if (c.rune == kReplacementChar && c.width == 1) {
      out.append("\xEF\xBF\xBD");
    } else {
      out.append(text.substr(i, c.width));
    }
    i += c.width;
  }
  return out;
}

bool IsSpace(char32_t r) {
  switch (r) {
    case '\t':
    case '\n':
    case '\v':
    case '\f':
    case '\r':
    case ' ':
    case 0x85:
    case 0xA0:
    case 0x1680:
    case 0x2028:
    case 0x2029:
    case 0x202F:
    case 0x205F:
    case 0x3000:
      return true;
    default:
      return r >= 0x2000 && r <= 0x200A;
  }
}

}  // namespace quorle::lanqo::utf8

// UTF-8 decoding as the detection patterns read text.
//
// Detection treats its input as UTF-8 in which every byte that does not start a valid sequence
// reads as one replacement character (U+FFFD) of width one. A valid sequence is the shortest
// encoding of a code point up to U+10FFFF that is not a surrogate. All functions are pure and
// safe to call from any thread.
#pragma once

#include <string>
#include <string_view>

namespace quorle::lanqo::utf8 {

inline constexpr char32_t kReplacementChar = 0xFFFD;

// One character read from the front of a text.
struct Char {
  char32_t rune;  // the code point, or kReplacementChar for an invalid byte
  int width;      // bytes taken: 1 to 4; 0 only for an empty text
};

// Reads the character at the start of `text`. An invalid byte gives {kReplacementChar, 1}.
Char Decode(std::string_view text);

// True when every byte of `text` belongs to a valid sequence.
bool IsValid(std::string_view text);

// A copy of `text` in which every invalid byte is replaced by the encoding of U+FFFD, so that a
// pattern engine reading strict UTF-8 sees the same characters as detection does.
std::string ReplaceInvalid(std::string_view text);

// Unicode white space (the White_Space property): tab, newline, vertical tab, form feed,
// carriage return, space, U+0085, U+00A0, U+1680, U+2000 to U+200A, U+2028, U+2029, U+202F,
// U+205F and U+3000.
bool IsSpace(char32_t rune);

}  // namespace quorle::lanqo::utf8

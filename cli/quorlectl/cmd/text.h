// UTF-8 text as quorlectl shows it on a terminal: widths in characters, and texts from other
// programs made safe to print.
//
// All functions are pure and safe to call from several threads.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace quorle::quorlectl::cmd {

// The number of characters (code points) of a UTF-8 text, an invalid byte counting as one.
size_t DisplayWidth(std::string_view text);

// The code points of a UTF-8 text, an invalid byte read as U+FFFD.
std::u32string Runes(std::string_view text);

// `text` as a table shows it: invalid UTF-8 bytes replaced by U+FFFD, line breaks ("\r\n", "\n",
// "\r") by single spaces, and other control characters escaped.
std::string CleanText(std::string_view text);

}  // namespace quorle::quorlectl::cmd

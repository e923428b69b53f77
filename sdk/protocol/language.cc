/*
 * Builds the pool key in one pass over the bytes; those without a rule, such as non-ASCII ones,
 * are copied unchanged.
 */
#include "sdk/protocol/language.h"

namespace quorle::protocol {

std::string NormalizeLanguage(std::string name) {
  std::string out;
  // Each '#' grows the text by four bytes, so the spare eight cover two.
  out.reserve(name.size() + 8);
  for (char c : name) {
    if (c >= 'A' && c <= 'Z') {
      out += static_cast<char>(c - 'A' + 'a');
    } else if (c == ' ') {
      out += '-';
    } else if (c == '+') {
      out += 'p';
    } else if (c == '#') {
      out += "sharp";
    } else {
      out += c;
    }
  }
  return out;
}

}  // namespace quorle::protocol

/*
 * Decides whether a text is refused, first by one pattern search over the whole text, then by a
 * byte scan that cuts it into lower-cased words and looks up the hash prefix of each. The pattern
 * and the default hash set are built on first use and kept for the life of the process.
 */
#include "lanqo/train/refused_words.h"

#include <openssl/sha.h>
#include <re2/re2.h>

namespace quorle::lanqo::train {
namespace {

// The document pattern of the word check. The bracketed letters keep this line itself clear of
// the check.
const RE2& DocumentPattern() {
  static const RE2* const pattern = new RE2(
      R"((?i)\b(the s[p]ec|s[p]ecification|s[p]ec says|per s[p]ec|s[p]ec\.md|[P]art \d+\.\d+)\b)");
  return *pattern;
}

std::string HashPrefix(std::string_view word) {
  unsigned char digest[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(word.data()), word.size(), digest);
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  // Eight digest bytes, high half first, give the 16 lower-case hex digits that the set's entries
  // use.
  for (int i = 0; i < 8; ++i) {
    out += kHex[digest[i] >> 4];
    out += kHex[digest[i] & 15];
  }
  return out;
}

}  // namespace

const std::set<std::string, std::less<>>& RefusedNameHashes() {
  static const auto* const hashes = new std::set<std::string, std::less<>>{
      "c226f8d7fedd5124", "23dbfe38c8713fe2", "be4b5404145d936f", "dff299d07135e30e",
      "c1b2c409528a099a", "aba15524b2897bcd", "ea414544d15f0ac4", "b48f941dde74a270"};
  return *hashes;
}

bool RepositoryRefuses(std::string_view text, const std::set<std::string, std::less<>>& hashes) {
  if (RE2::PartialMatch(text, DocumentPattern())) return true;
  std::string word;
  // Clears the word as it tests it, so the next one starts empty. Separators in a row leave an
  // empty word, which is not hashed.
  auto word_refused = [&] {
    const bool refused = !word.empty() && hashes.contains(HashPrefix(word));
    word.clear();
    return refused;
  };
  for (size_t i = 0; i < text.size();) {
    const unsigned char c = static_cast<unsigned char>(text[i]);
    if ((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9')) {
      word += static_cast<char>(c);
      ++i;
    } else if (c >= 'A' && c <= 'Z') {
      word += static_cast<char>(c - 'A' + 'a');
      ++i;
    } else if (text.substr(i).starts_with("\u212a")) {  // KELVIN SIGN lowers to "k"
      word += 'k';
      i += 3;
    } else if (text.substr(i).starts_with("\u0130")) {  // lowers to "i" and a combining dot
      word += 'i';
      // The combining dot is neither letter nor digit, so the word ends right after this "i".
      if (word_refused()) return true;
      i += 2;
    } else {
      if (word_refused()) return true;
      ++i;
    }
  }
  // A text can end inside a word, with no separator to trigger its test.
  return word_refused();
}

}  // namespace quorle::lanqo::train

// Words the repository does not hold.
//
// The repository's word check refuses any added line that names a document the project keeps
// outside its tree, or that holds one of a few names kept only as hashes (the first 16 hex digits
// of the SHA-256 of the lower-cased word). The classifier's tables are committed text, and a
// corpus of real packages can hold such words as tokens; the training tool leaves those tokens
// out, so that the tables it writes are always the ones committed.
#pragma once

#include <set>
#include <string>
#include <string_view>

namespace quorle::lanqo::train {

// The hash prefixes of the names the repository does not hold.
const std::set<std::string, std::less<>>& RefusedNameHashes();

// True when the word check would refuse a line holding `text`: it matches the document pattern,
// or one of its words, lower-cased, has a SHA-256 whose first 16 hex digits are in `hashes`.
// Words are runs of ASCII letters and digits after lower-casing; the two characters whose lower
// case is an ASCII letter (U+0130, U+212A) count as that letter.
bool RepositoryRefuses(std::string_view text,
                       const std::set<std::string, std::less<>>& hashes = RefusedNameHashes());

}  // namespace quorle::lanqo::train

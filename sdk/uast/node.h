// Printing, hashing and flag sets for UAST nodes.
//
// A UAST is held as the generated `quorle::sdk::v1::uast::Node` message: a node owns its
// children, its property map and its positions; an absent position (`has_start_position()` false)
// is distinct from a zero one. This header adds what the tree needs beyond the message itself: the
// flag sets that choose what a printout shows, the indented text form, and the (constant) hash.
//
// All functions only read the tree and are safe to call from several threads on a tree that no
// thread modifies.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include "errors/error.h"
#include "sdk/uast/role.h"

namespace quorle::uast {

// A bit set choosing which parts of a node a printout shows.
struct IncludeFlag {
  int64_t bits = 0;

  // True when the two sets share at least one bit.
  constexpr bool Is(IncludeFlag other) const { return (bits & other.bits) != 0; }

  constexpr IncludeFlag operator|(IncludeFlag other) const { return {bits | other.bits}; }
  constexpr IncludeFlag operator&(IncludeFlag other) const { return {bits & other.bits}; }
  constexpr IncludeFlag operator~() const { return {~bits}; }
  constexpr bool operator==(const IncludeFlag&) const = default;
};

inline constexpr IncludeFlag FlagChildren{1};
inline constexpr IncludeFlag FlagRoles{2};
inline constexpr IncludeFlag FlagPositions{4};
inline constexpr IncludeFlag FlagToken{8};
// Without it every node's heading shows "*" in place of its internal type.
inline constexpr IncludeFlag FlagInternalType{16};
inline constexpr IncludeFlag FlagProperties{32};
inline constexpr IncludeFlag FlagAll{63};

// A node hash. Trees are not hashed: every node hashes to 0 under every flag set.
using Hash = uint32_t;
inline Hash HashOf(const Node& /*node*/) { return 0; }
inline Hash HashWith(const Node& /*node*/, IncludeFlag /*flags*/) { return 0; }

// A sink for the printer: writes all of `data` or returns the error that stopped it.
using Writer = std::function<errors::Error(std::string_view data)>;

// Writes the text form of the tree under `node` to `write`, showing what `flags` selects, and
// returns the first write error (the printer stops there), or the empty error. A null node writes
// nothing and succeeds.
//
// The text form indents by ".  " per level. The root's heading ("<internal type> {") starts the
// output; then, one per line and each only when selected and present: the roles joined by ",",
// the token between double quotes exactly as stored, the start and end positions as blocks of
// Offset/Line/Col, the properties in byte order of their keys, and the children, each introduced
// by its index ("0: "). A lone "}" at the node's own depth closes it.
errors::Error Pretty(const Node* node, const Writer& write, IncludeFlag flags);

// Pretty into a string; cannot fail.
std::string PrettyString(const Node* node, IncludeFlag flags);

// The text form of a node with FlagAll ("error" if the printer fails, which it cannot in memory).
std::string NodeString(const Node& node);

}  // namespace quorle::uast

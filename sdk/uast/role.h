// Text forms of UAST roles.
//
// A role is one of the 112 language-neutral values of `quorle.sdk.v1.uast.Role` (0 to 111). On the
// wire and in the Protocol Buffers tables a role goes by its proto name (`LEFT_SHIFT`); wherever a
// person reads it (the tree printer, log lines) it shows its text form: the proto name split at
// each underscore, each word capitalised, joined without separators ("LeftShift"). A value outside
// the vocabulary prints as "Role(<number>)", so a newer driver's roles never break a printout.
//
// All functions are pure and safe to call from several threads.
#pragma once

#include <cstdint>
#include <string>

#include "sdk/uast/uast.pb.h"

namespace quorle::uast {

using Node = sdk::v1::uast::Node;
using Position = sdk::v1::uast::Position;
using Role = sdk::v1::uast::Role;

// The number of named roles; named values run from 0 to kRoleCount - 1.
inline constexpr int kRoleCount = 112;

// The text form of a role: "LeftShift" for LEFT_SHIFT, "Role(200)" for an unnamed value.
std::string RoleString(int64_t role);

}  // namespace quorle::uast

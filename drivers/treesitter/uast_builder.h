// Turns a tree-sitter syntax tree into a UAST: what Parse answers.
//
// Every named node of the tree becomes a UAST node with:
//   InternalType   the node type ("function_definition", "ERROR", ...)
//   Token          the node's source text, for a node that ends up without UAST children and
//                  for a node part of whose text lies outside its children (a string's content
//                  around its escape sequences)
//   Start/EndPosition  byte offset from 0, line and column from 1 (the column counted in bytes)
//   Roles          from the language's role table (GrammarRoles in role_table.h): the table's
//                  roles for the node's place, Unannotated for a type the table does not list,
//                  Incomplete for ERROR nodes and nodes inserted by error recovery
//   Properties     "field": the field the node fills in its parent, when it fills one;
//                  "missing": "true" for a node inserted by error recovery
// Anonymous nodes (punctuation, keywords, operators) are kept only where they carry
// information: when they fill a field (the operator of a binary expression), when the role table
// gives them roles, or when error recovery inserted them; all others are dropped.
//
// The UAST is written straight in its wire form (a `quorle.sdk.v1.uast.Node` message), the bytes
// protobuf's own encoder writes for the same tree: no message objects are built, so an answer
// costs two to three times its size in memory beside the tree-sitter tree while it is made (the
// list of nodes and the buffer), and a fraction of the time. The wire rules are those of
// sdk/rpc/wire.h: fields in ascending number order, strings and integers only when not empty or
// zero, map entries with key and value, roles packed.
//
// The UAST is nested as deeply as the source; trees deeper than kMaxUastDepth are refused, as
// the receivers of an answer refuse messages nested deeper than a few thousand levels.
#pragma once

#include <string>

#include "drivers/treesitter/role_table.h"
#include "drivers/treesitter/syntax_tree.h"
#include "errors/error.h"
#include "sdk/uast/role.h"

namespace quorle::drivers::treesitter {

inline constexpr uint32_t kMaxUastDepth = 2000;

// The tree nests deeper than the UAST may, filled with the limit.
inline const errors::Kind ErrTooDeep =
    errors::NewKind("the syntax tree nests deeper than %d levels, more than a UAST may");

// Appends the UAST of `tree` to `out` in its wire form, as a length-delimited field with the tag
// `field_tag` (ParseResponse's `uast` is 0x22: field 4, wire type 2): the tag, the root Node
// message's length, the message. Nothing is appended for a tree without nodes. On failure `out`
// holds a partial tree the caller should drop.
errors::Error WriteUast(const SyntaxTree& tree, const GrammarRoles& roles, char field_tag,
                        std::string* out);

}  // namespace quorle::drivers::treesitter

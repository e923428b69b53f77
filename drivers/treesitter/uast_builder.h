// Turns a tree-sitter syntax tree into a UAST: what Parse answers.
//
// Every named node of the tree becomes a UAST node with:
//   InternalType   the node type ("function_definition", "ERROR", ...)
//   Token          the node's source text, for a node that ends up without UAST children and
//                  for a node part of whose text lies outside its children (a string's content
//                  around its escape sequences)
//   Start/EndPosition  byte offset from 0, line and column from 1 (the column counted in bytes)
//   Roles          from the language's role table (GrammarRoles in role_table.h): the table's roles
//                  for the node's place, Unannotated for a type the table does not list,
//                  Incomplete for ERROR nodes and nodes inserted by error recovery
//   Properties     "field": the field the node fills in its parent, when it fills one;
//                  "missing": "true" for a node inserted by error recovery
// Anonymous nodes (punctuation, keywords, operators) are kept only where they carry
// information: when they fill a field (the operator of a binary expression), when the role table
// gives them roles, or when error recovery inserted them; all others are dropped.
//
// The UAST is nested as deeply as the source; trees deeper than kMaxUastDepth are refused, as
// the receivers of an answer refuse messages nested deeper than a few thousand levels.
#pragma once

#include "drivers/treesitter/role_table.h"
#include "drivers/treesitter/syntax_tree.h"
#include "errors/error.h"
#include "sdk/uast/role.h"

namespace quorle::drivers::treesitter {

inline constexpr uint32_t kMaxUastDepth = 2000;

// The tree nests deeper than the UAST may, filled with the limit.
inline const errors::Kind ErrTooDeep =
    errors::NewKind("the syntax tree nests deeper than %d levels, more than a UAST may");

// Fills `root` (which should be empty; allocate it on an arena for speed) with the UAST of
// `tree`. On failure `root` holds a partial tree the caller should drop.
errors::Error BuildUast(const SyntaxTree& tree, const GrammarRoles& roles, uast::Node* root);

}  // namespace quorle::drivers::treesitter

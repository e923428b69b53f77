// The native syntax tree as JSON text: what NativeParse answers.
//
// One JSON object per node, children nested in document order, every node of the tree included
// (named and anonymous). The members, in this order:
//   "type"         the node type (ts_node_type), e.g. "function_definition", "(" or "ERROR"
//   "named"        true for a named node, false for an anonymous one (punctuation, keywords)
//   "field"        the field the node fills in its parent; left out when it fills none
//   "missing"      true for a node inserted by error recovery; left out otherwise
//   "start_byte", "end_byte"     byte offsets into the source, from 0, end exclusive
//   "start_point", "end_point"   [row, column], both from 0, the column in bytes
//   "text"         the node's source text, for a node without children (here, before
//                  "children") and for a node part of whose text lies outside its children,
//                  such as a string's content around an escape sequence (after "children")
//   "children"     the child nodes; left out for a node without children
// The format is documented in drivers/treesitter/README.md.
#pragma once

#include <string>

#include "drivers/treesitter/syntax_tree.h"
#include "errors/error.h"

namespace quorle::drivers::treesitter {

// Writes the whole tree as compact JSON. Fails only when the tree exceeds kMaxNodes.
errors::Result<std::string> NativeJson(const SyntaxTree& tree);

// Appends `text` to `out` as a JSON string (quotes included); `text` must be UTF-8.
void AppendJsonString(std::string_view text, std::string* out);

}  // namespace quorle::drivers::treesitter

// The native syntax tree as JSON text: what NativeParse answers.
//
// A compact form, about 8 to 12 times the size of the source, that any JSON library reads in one
// call: nodes in one flat list, so no reader's nesting limit is ever reached. One object:
//
//   {"format":"tree-sitter-compact/1",
//    "types": [{"type":"module","named":true}, {"type":"=","named":false}, ...],
//    "fields":[null, "left", "right", ...],
//    "lines": [0, 10, 24, ...],
//    "nodes": [NODE, NODE, ...]}
//
// Every node of the tree (named and anonymous, and the nodes error recovery inserted) is an
// array, in document order (a node before its children, children in order), the root first:
//
//   [TYPE, FIELD, PARENT, START_ROW, START_COLUMN, END_ROW, END_COLUMN]          or
//   [TYPE, FIELD, PARENT, START_ROW, START_COLUMN, END_ROW, END_COLUMN, TEXT]
//
//   TYPE     index into "types": the node type as tree-sitter names it and whether it is named
//   FIELD    index into "fields": the field the node fills in its parent; 0 (null) for none
//   PARENT   how far back in "nodes" the parent is: node i's parent is nodes[i - PARENT]; 0 for
//            the root
//   ROW, COLUMN  from 0; columns count bytes; the end is exclusive
//   TEXT     the node's source text, for a node without children and for a node part of whose
//            text lies outside its children (a string's content around an escape sequence);
//            null for a node inserted by error recovery (MISSING, zero width); absent otherwise
//
// "lines" holds the byte offset at which each row starts, so a point's byte offset is
// lines[ROW] + COLUMN. "types" and "fields" list what the tree uses, in order of first use; the
// members come in this order, so a reader that streams the text knows every name it meets.
// The format is documented in drivers/treesitter/README.md.
#pragma once

#include <string>

#include "drivers/treesitter/syntax_tree.h"
#include "errors/error.h"

namespace quorle::drivers::treesitter {

// The value of the "format" member.
inline constexpr std::string_view kNativeFormat = "tree-sitter-compact/1";

// Writes the whole tree as compact JSON. Fails only when the tree exceeds kMaxNodes.
errors::Result<std::string> NativeJson(const SyntaxTree& tree);

// Appends `text` to `out` as a JSON string (quotes included); `text` must be UTF-8.
void AppendJsonString(std::string_view text, std::string* out);

}  // namespace quorle::drivers::treesitter

// The printed form of a native tree in the tree-sitter drivers' compact JSON
// ("format":"tree-sitter-compact/1", described in drivers/treesitter/README.md): one node a line,
// indented with ".  " per level as the UAST's printed form is, for instance
//
//   module [1:1-2:1]
//   .  expression_statement [1:1-1:6]
//   .  .  assignment [1:1-1:6]
//   .  .  .  left: identifier [1:1-1:2] "x"
//   .  .  .  "=" [1:3-1:4] "="
//   .  .  .  right: integer [1:5-1:6] "1"
//   .  MISSING ")" [2:4-2:4]
//
// A named type is written as it is, an anonymous one in double quotes; "field: " comes first when
// the node fills a field of its parent, "MISSING " before a node error recovery inserted. The
// range is [line:column-line:column], both from 1, the column in bytes, the end exclusive; a node
// that carries its text (one without children, mostly) ends with it as a JSON string. The text is
// read as a stream, so a tree of any size prints in memory proportional to its depth.
#pragma once

#include <functional>
#include <string>
#include <string_view>

#include "errors/error.h"

namespace quorle::cli {

// The text is not a native tree in the compact form, filled with the reason.
inline const errors::Kind ErrNotCompactTree =
    errors::NewKind("not a tree-sitter-compact/1 native tree: %s");

// Writes the printed form of `json` through `write`, a line at a time. Fails with
// ErrNotCompactTree, having written the lines before the fault, when `json` is not in the compact
// form.
errors::Error PrintNativeTree(std::string_view json,
                              const std::function<void(std::string_view line)>& write);

// Whether `text` announces the compact form: a JSON object whose first member is "format" with
// the value "tree-sitter-compact/1".
bool IsCompactTree(std::string_view text);

}  // namespace quorle::cli

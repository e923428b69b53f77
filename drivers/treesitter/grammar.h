// A grammar the driver is built with: its pool key, its tree-sitter language and where it came
// from. Each driver binary is built with one grammar (main.cc); the benchmark and the tests reach
// all of them through AllGrammars().
#pragma once

#include <tree_sitter/api.h>

#include <span>
#include <string_view>

namespace quorle::drivers::treesitter {

// The symbol of tree-sitter's ERROR nodes (ts_builtin_sym_error in a grammar's parser.h).
inline constexpr TSSymbol kErrorSymbol = 0xFFFF;
// A symbol no grammar gives a node: the parent of the root.
inline constexpr TSSymbol kNoSymbol = 0xFFFD;

struct Grammar {
  std::string_view key;             // the pool key: "python", "shell", "csharp", ...
  const TSLanguage* (*language)();  // the grammar's C entry, tree_sitter_<name>
  std::string_view package;         // the npm package it was built from
  std::string_view version;         // that package's version
};

// Every grammar of the build, in the order of grammars.lock (generated into the build tree).
std::span<const Grammar> AllGrammars();

// The version of the tree-sitter runtime the drivers are built with.
std::string_view RuntimeVersion();

}  // namespace quorle::drivers::treesitter

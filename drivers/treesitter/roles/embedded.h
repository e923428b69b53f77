// The mapping files of this folder, compiled into the library by the build (the generated
// embedded_roles.cc in the build tree holds their bytes, see embed.cmake).
#pragma once

#include <span>
#include <string_view>

namespace quorle::drivers::treesitter::roles {

// One mapping file as compiled in: its pool key (the file name without ".txt") and its text.
struct EmbeddedTable {
  std::string_view language;
  std::string_view text;
};

// Every mapping file, in the order the build lists them.
std::span<const EmbeddedTable> EmbeddedTables();

}  // namespace quorle::drivers::treesitter::roles

// The mapping files of this folder, compiled into the library by the build (quorle_embed in
// drivers/treesitter/roles.cmake): one file per grammar, named after its pool key ("python.txt").
#pragma once

#include <span>

#include "base/embedded_file.h"

namespace quorle::drivers::treesitter::roles {

// Every mapping file, in the order the build lists them.
extern const std::span<const base::EmbeddedFile> kTables;

}  // namespace quorle::drivers::treesitter::roles

// The classifier's token tables (tables.txt of this folder), compiled into the program by the
// build (quorle_embed in lanqo/detection.cmake).
#pragma once

#include "base/embedded_file.h"

namespace quorle::lanqo::data {

extern const base::EmbeddedFile kClassifierTables;

}  // namespace quorle::lanqo::data

// The data files of this folder, compiled into the program by the build (quorle_embed in
// lanqo/CMakeLists.txt). Each file is plain text, one row a line; its header comment says what a
// row holds.
#pragma once

#include "base/embedded_file.h"

namespace quorle::lanqo::data {

extern const base::EmbeddedFile kLanguages;     // languages.txt: the canonical language names
extern const base::EmbeddedFile kAliases;       // aliases.txt: aliases beyond the derived ones
extern const base::EmbeddedFile kFilenames;     // filenames.txt: exact file names
extern const base::EmbeddedFile kInterpreters;  // interpreters.txt: shebang interpreters
extern const base::EmbeddedFile kExtensions;    // extensions.txt: file extensions
extern const base::EmbeddedFile kHeuristics;    // heuristics.txt: content heuristics

}  // namespace quorle::lanqo::data

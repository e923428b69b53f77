// The data files of this folder, compiled into the program by the build (the generated
// embedded_data.cc in the build tree holds their bytes). Each file is plain text, one row a line;
// its header comment says what a row holds.
#pragma once

#include <string_view>

namespace quorle::lanqo::data {

// A data file as compiled in: its name (for messages) and its bytes.
struct DataFile {
  std::string_view name;
  std::string_view text;
};

extern const DataFile kLanguages;     // languages.txt: the canonical language names
extern const DataFile kAliases;       // aliases.txt: aliases beyond the derived ones
extern const DataFile kFilenames;     // filenames.txt: exact file names
extern const DataFile kInterpreters;  // interpreters.txt: shebang interpreters
extern const DataFile kExtensions;    // extensions.txt: file extensions
extern const DataFile kHeuristics;    // heuristics.txt: content heuristics

}  // namespace quorle::lanqo::data

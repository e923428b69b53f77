// The file-name, interpreter and extension tables of language detection.
//
// Each table maps a key to a list of canonical names (see languages.h): one name decides, several
// leave candidates for the content heuristics and the classifier. Each is built from its data file
// once, on first use, and is read-only afterwards; lookups from any number of threads need no
// lock. No table folds case: callers lower-case where their strategy says so.
#pragma once

#include "lanqo/language_table.h"

namespace quorle::lanqo {

// Exact file name (the last path element, case-sensitive) -> one language ("Makefile").
const LanguageTable& LanguagesByFilename();

// Interpreter of a shebang line -> one or two languages ("python3", "lua").
const LanguageTable& LanguagesByInterpreter();

// Extension, lower case with its leading "." (".h", ".blade.php") -> one or more languages.
const LanguageTable& LanguagesByExtension();

// Builds every table and the content heuristics now, so that the first detection does not pay
// for it. Calling it is optional and cheap once done.
void LoadBuiltinData();

}  // namespace quorle::lanqo

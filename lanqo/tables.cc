/*
 * Each table is built from its embedded data file by a function-local static, so the first caller
 * constructs it and concurrent callers wait until it is complete.
 */
#include "lanqo/tables.h"

#include "lanqo/content.h"
#include "lanqo/data_file.h"
#include "lanqo/languages.h"

namespace quorle::lanqo {
namespace {

// The table is allocated with new and never deleted, so references to it stay valid even while
// other statics are destroyed at exit.
const LanguageTable* Load(const base::EmbeddedFile& file, KeyForm form) {
  return new LanguageTable(MustLoad(LanguageTable::FromDataFile(file, form)));
}

}  // namespace

const LanguageTable& LanguagesByFilename() {
  static const LanguageTable* const kTable = Load(data::kFilenames, KeyForm::kAny);
  return *kTable;
}

const LanguageTable& LanguagesByInterpreter() {
  static const LanguageTable* const kTable = Load(data::kInterpreters, KeyForm::kAny);
  return *kTable;
}

const LanguageTable& LanguagesByExtension() {
  static const LanguageTable* const kTable = Load(data::kExtensions, KeyForm::kExtension);
  return *kTable;
}

void LoadBuiltinData() {
  LanguagesByAlias();
  LanguagesByFilename();
  LanguagesByInterpreter();
  LanguagesByExtension();
  ContentMatchers();
}

}  // namespace quorle::lanqo

// Pulls tables.txt into the program's read-only data at assembly time. The build passes the
// file's absolute path as LANQO_CLASSIFIER_TABLES and makes this source depend on it.
#include "lanqo/data/classifier/embedded.h"

#ifndef LANQO_CLASSIFIER_TABLES
#error "LANQO_CLASSIFIER_TABLES must name the tables file"
#endif

__asm__(
    ".section .rodata\n"
    ".global lanqo_classifier_tables_begin\n"
    ".hidden lanqo_classifier_tables_begin\n"
    ".global lanqo_classifier_tables_end\n"
    ".hidden lanqo_classifier_tables_end\n"
    "lanqo_classifier_tables_begin:\n"
    ".incbin \"" LANQO_CLASSIFIER_TABLES
    "\"\n"
    "lanqo_classifier_tables_end:\n"
    ".byte 0\n"
    ".previous\n");

extern "C" {
[[gnu::visibility("hidden")]] extern const char lanqo_classifier_tables_begin[];
[[gnu::visibility("hidden")]] extern const char lanqo_classifier_tables_end[];
}

namespace quorle::lanqo::data {

std::string_view ClassifierTablesText() {
  return std::string_view(lanqo_classifier_tables_begin,
                          lanqo_classifier_tables_end - lanqo_classifier_tables_begin);
}

}  // namespace quorle::lanqo::data

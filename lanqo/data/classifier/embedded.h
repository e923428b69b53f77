// The classifier's token tables (tables.txt of this folder), compiled into the program.
#pragma once

#include <string_view>

namespace quorle::lanqo::data {

// The bytes of tables.txt as they were at build time.
std::string_view ClassifierTablesText();

}  // namespace quorle::lanqo::data

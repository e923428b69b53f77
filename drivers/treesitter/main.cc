// The tree-sitter driver program, built once per language: the grammar is chosen at compile time
// (QUORLE_TS_KEY, QUORLE_TS_ENTRY, QUORLE_TS_PACKAGE, QUORLE_TS_VERSION) and paired with the role
// table of the same key. It keeps the driver contract (drivers/server/driver_server.h).
#include <iostream>

#include "drivers/server/driver_server.h"
#include "drivers/treesitter/driver.h"
#include "drivers/treesitter/grammar.h"
#include "drivers/treesitter/role_table.h"

extern "C" const TSLanguage* QUORLE_TS_ENTRY(void);

int main(int argc, char** argv) {
  using namespace quorle::drivers::treesitter;
  static const Grammar grammar{QUORLE_TS_KEY, QUORLE_TS_ENTRY, QUORLE_TS_PACKAGE,
                               QUORLE_TS_VERSION};
  auto roles = RoleTable::Builtin(grammar.key);
  if (!roles) {
    std::cerr << roles.error().Text() << "\n";
    return 1;
  }
  const std::string version = std::string(QUORLE_DRIVER_VERSION) + " " +
                              std::string(grammar.package) + "@" + std::string(grammar.version) +
                              " tree-sitter@" + QUORLE_TS_RUNTIME;
  return quorle::drivers::RunDriver(argc, argv, [&](std::shared_ptr<quorle::server::Logger> log) {
    return std::make_shared<TreeSitterDriver>(grammar, **roles, version, QUORLE_DRIVER_BUILD,
                                              std::move(log));
  });
}

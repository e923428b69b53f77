// Role coverage: how much of a syntax tree the role tables annotate.
//
// `MeasureRoleCoverage` parses a text with a grammar and assigns every node its roles exactly as
// the driver's UAST builder does (the same walk, SyntaxTree::Walk, and the same GrammarRoles::Of),
// then counts the named nodes: those with a role other than Unannotated, and by type those
// without (not listed in the table, or listed as left without roles). The ts_role_coverage tool
// prints these figures per language; its test holds every language to at least 90% on our samples.
#pragma once

#include <cstddef>
#include <map>
#include <set>
#include <string>
#include <string_view>

#include "drivers/treesitter/grammar.h"
#include "drivers/treesitter/role_table.h"
#include "errors/error.h"

namespace quorle::drivers::treesitter {

// Counts over one or more parsed texts.
struct RoleCoverage {
  size_t named = 0;      // named nodes
  size_t annotated = 0;  // named nodes with at least one role other than Unannotated
  std::map<std::string, size_t> unlisted;   // named types the table does not list: count
  std::map<std::string, size_t> left_bare;  // named types listed without roles: count
  std::set<int> roles;                      // every role given to some node, named or not
  size_t syntax_errors = 0;                 // ERROR and missing nodes
  // "parent.field type" (field "*" for none) -> the roles' text and the number of named nodes
  // met there; for reviewing a table against real code.
  std::map<std::string, std::pair<std::string, size_t>> places;

  // annotated / named, in percent; 100 for a tree without named nodes.
  double Percent() const;
  void Add(const RoleCoverage& other);
};

// Parses `text` with `grammar` and measures it against `table`.
errors::Result<RoleCoverage> MeasureRoleCoverage(const Grammar& grammar, const RoleTable& table,
                                                 std::string_view text);

}  // namespace quorle::drivers::treesitter

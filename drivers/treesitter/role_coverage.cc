/*
 * Walks a parsed text once and sorts each named node into one of three tallies: annotated, listed
 * without roles, or not listed. The three together add up to the named count, and results of
 * several texts merge by adding raw counts, so the percentage is worked out last.
 */
#include "drivers/treesitter/role_coverage.h"

#include <algorithm>

#include "drivers/treesitter/syntax_tree.h"

namespace quorle::drivers::treesitter {

double RoleCoverage::Percent() const {
  // Avoids dividing zero by zero.
  if (named == 0) return 100.0;
  return 100.0 * static_cast<double>(annotated) / static_cast<double>(named);
}

// Larger texts weigh more: 9 of 10 merged with 10 of 90 gives 19 of 100, so 19%.
void RoleCoverage::Add(const RoleCoverage& other) {
  named += other.named;
  annotated += other.annotated;
  for (const auto& [type, n] : other.unlisted) unlisted[type] += n;
  for (const auto& [type, n] : other.left_bare) left_bare[type] += n;
  roles.insert(other.roles.begin(), other.roles.end());
  syntax_errors += other.syntax_errors;
  for (const auto& [place, roles] : other.places) {
    auto& mine = places[place];
    // The text from the last merged result wins, while the node counts add up.
    mine.first = roles.first;
    mine.second += roles.second;
  }
}

errors::Result<RoleCoverage> MeasureRoleCoverage(const Grammar& grammar, const RoleTable& table,
                                                 std::string_view text) {
  auto tree = SyntaxTree::Parse(grammar, text);
  if (!tree) return errors::Fail(tree.error());
  RoleCoverage coverage;
  const GrammarRoles bound(table, grammar.language());
  auto enter = [&](const Visit& v) {
    std::span<const uast::Role> roles = bound.Of(v.symbol, v.parent, v.field, v.named, v.missing);
    for (uast::Role r : roles) coverage.roles.insert(r);
    if (v.missing || v.error) ++coverage.syntax_errors;
    // Anonymous nodes stop here, after their roles and syntax errors have been counted.
    if (!v.named) return true;
    ++coverage.named;
    std::string_view type = tree->TypeName(v.symbol);
    std::string_view field = tree->FieldName(v.field);
    // The root's parent is no real symbol, so it gets a dash instead of a type name.
    std::string place = std::string(v.depth == 0 ? "-" : tree->TypeName(v.parent)) + "." +
                        std::string(field.empty() ? "*" : field) + " " + std::string(type);
    auto& seen = coverage.places[place];
    // Counts every node but builds the role text only at the first.
    if (seen.second++ == 0) {
      for (uast::Role r : roles)
        seen.first += (seen.first.empty() ? "" : " ") + uast::RoleString(r);
      if (roles.empty()) seen.first = "-";
    }
    bool annotated = std::any_of(roles.begin(), roles.end(), [](uast::Role r) {
      return r != ::quorle::sdk::v1::uast::UNANNOTATED;
    });
    if (annotated) {
      ++coverage.annotated;
    } else if (roles.empty()) {
      ++coverage.left_bare[std::string(type)];
    } else {
      ++coverage.unlisted[std::string(type)];
    }
    return true;
  };
  if (auto err = tree->Walk(enter, [](const Visit&) {})) return errors::Fail(err);
  return coverage;
}

}  // namespace quorle::drivers::treesitter

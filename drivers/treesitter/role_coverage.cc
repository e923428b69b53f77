#include "drivers/treesitter/role_coverage.h"

#include <algorithm>

#include "drivers/treesitter/syntax_tree.h"

namespace quorle::drivers::treesitter {

double RoleCoverage::Percent() const {
  if (named == 0) return 100.0;
  return 100.0 * static_cast<double>(annotated) / static_cast<double>(named);
}

void RoleCoverage::Add(const RoleCoverage& other) {
  named += other.named;
  annotated += other.annotated;
  for (const auto& [type, n] : other.unlisted) unlisted[type] += n;
  for (const auto& [type, n] : other.left_bare) left_bare[type] += n;
  roles.insert(other.roles.begin(), other.roles.end());
  syntax_errors += other.syntax_errors;
  for (const auto& [place, roles] : other.places) {
    auto& mine = places[place];
    mine.first = roles.first;
    mine.second += roles.second;
  }
}

errors::Result<RoleCoverage> MeasureRoleCoverage(const Grammar& grammar, const RoleTable& table,
                                                 std::string_view text) {
  auto tree = SyntaxTree::Parse(grammar, text);
  if (!tree) return errors::Fail(tree.error());
  RoleCoverage coverage;
  auto enter = [&](const Visit& v) {
    const bool missing = ts_node_is_missing(v.node);
    std::span<const uast::Role> roles =
        RolesOf(table, NodePlace{v.parent, v.field, v.type, v.named, missing});
    for (uast::Role r : roles) coverage.roles.insert(r);
    if (missing || (v.named && v.type == "ERROR")) ++coverage.syntax_errors;
    if (!v.named) return true;
    ++coverage.named;
    std::string place = std::string(v.parent.empty() ? "-" : v.parent) + "." +
                        std::string(v.field.empty() ? "*" : v.field) + " " + std::string(v.type);
    auto& seen = coverage.places[place];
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
      ++coverage.left_bare[std::string(v.type)];
    } else {
      ++coverage.unlisted[std::string(v.type)];
    }
    return true;
  };
  if (auto err = tree->Walk(enter, [](const Visit&) {})) return errors::Fail(err);
  return coverage;
}

}  // namespace quorle::drivers::treesitter

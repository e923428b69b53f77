#include "drivers/treesitter/uast_builder.h"

#include <vector>

namespace quorle::drivers::treesitter {
namespace {

void SetPosition(uast::Position* p, uint32_t offset, TSPoint point) {
  p->set_offset(offset);
  p->set_line(point.row + 1);
  p->set_col(point.column + 1);
}

}  // namespace

errors::Error BuildUast(const SyntaxTree& tree, const GrammarRoles& roles, uast::Node* root) {
  // The UAST node made for the tree node at each depth of the walk's current path (null where
  // the node was dropped; a dropped node's children are not entered).
  std::vector<uast::Node*> made;
  errors::Error failure;
  auto enter = [&](const Visit& v) {
    if (v.depth >= kMaxUastDepth) {
      if (!failure) failure = ErrTooDeep.New(kMaxUastDepth);
      return false;
    }
    if (failure) return false;
    std::span<const uast::Role> node_roles =
        roles.Of(v.symbol, v.parent, v.field, v.named, v.missing);
    made.resize(v.depth + 1);
    if (!v.named && v.field == 0 && node_roles.empty() && !v.missing) {
      made[v.depth] = nullptr;
      return false;
    }
    uast::Node* n = v.depth == 0 ? root : made[v.depth - 1]->add_children();
    made[v.depth] = n;
    std::string_view type = tree.TypeName(v.symbol);
    n->set_internal_type(type.data(), type.size());
    n->mutable_roles()->Add(node_roles.begin(), node_roles.end());
    if (v.field != 0) (*n->mutable_properties())["field"] = tree.FieldName(v.field);
    if (v.missing) (*n->mutable_properties())["missing"] = "true";
    SetPosition(n->mutable_start_position(), v.start_byte, v.start_point);
    SetPosition(n->mutable_end_position(), v.end_byte, v.end_point);
    return true;
  };
  auto leave = [&](const Visit& v) {
    if (v.depth >= made.size()) return;
    uast::Node* n = made[v.depth];
    if (n != nullptr && (n->children_size() == 0 || v.uncovered)) {
      std::string_view text = tree.NodeText(v);
      n->set_token(text.data(), text.size());
    }
  };
  if (auto err = tree.Walk(enter, leave)) return err;
  return failure;
}

}  // namespace quorle::drivers::treesitter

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

errors::Error BuildUast(const SyntaxTree& tree, const RoleTable& roles, uast::Node* root) {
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
    const bool missing = ts_node_is_missing(v.node);
    std::span<const uast::Role> node_roles =
        RolesOf(roles, NodePlace{v.parent, v.field, v.type, v.named, missing});
    made.resize(v.depth + 1);
    if (!v.named && v.field.empty() && node_roles.empty() && !missing) {
      made[v.depth] = nullptr;
      return false;
    }
    uast::Node* n = v.depth == 0 ? root : made[v.depth - 1]->add_children();
    made[v.depth] = n;
    n->set_internal_type(v.type.data(), v.type.size());
    for (uast::Role r : node_roles) n->add_roles(r);
    if (!v.field.empty()) (*n->mutable_properties())["field"] = v.field;
    if (missing) (*n->mutable_properties())["missing"] = "true";
    SetPosition(n->mutable_start_position(), ts_node_start_byte(v.node),
                ts_node_start_point(v.node));
    SetPosition(n->mutable_end_position(), ts_node_end_byte(v.node), ts_node_end_point(v.node));
    return true;
  };
  auto leave = [&](const Visit& v) {
    if (v.depth >= made.size()) return;
    uast::Node* n = made[v.depth];
    if (n != nullptr && (n->children_size() == 0 || v.uncovered)) {
      std::string_view text = tree.NodeText(v.node);
      n->set_token(text.data(), text.size());
    }
  };
  if (auto err = tree.Walk(enter, leave)) return err;
  return failure;
}

}  // namespace quorle::drivers::treesitter

#include "sdk/query/view.h"

#include <array>
#include <string>
#include <string_view>
#include <unordered_set>

#include "sdk/query/document.h"

namespace quorle::query {
namespace {

constexpr std::array<std::string_view, 7> kBuiltins = {
    "token", "start-offset", "start-line", "start-col", "end-offset", "end-line", "end-col"};

const std::array<std::string, uast::kRoleCount>& RoleNames() {
  static const auto names = [] {
    std::array<std::string, uast::kRoleCount> n;
    for (int i = 0; i < uast::kRoleCount; ++i) n[i] = uast::RoleString(i);
    return n;
  }();
  return names;
}

// Names a property may not take: it would shadow a built-in attribute or a role.
bool Reserved(const std::string& key) {
  static const auto reserved = [] {
    std::unordered_set<std::string_view> r(kBuiltins.begin(), kBuiltins.end());
    for (const std::string& role : RoleNames()) r.insert(role);
    return r;
  }();
  return reserved.contains(key);
}

void AddPosition(pugi::xml_node element, const uast::Position& p, int first) {
  element.append_attribute(kBuiltins[first].data()).set_value(p.offset());
  element.append_attribute(kBuiltins[first + 1].data()).set_value(p.line());
  element.append_attribute(kBuiltins[first + 2].data()).set_value(p.col());
}

void AddAttributes(pugi::xml_node element, const uast::Node& node) {
  if (!node.token().empty()) element.append_attribute("token").set_value(node.token().c_str());
  if (node.has_start_position()) AddPosition(element, node.start_position(), 1);
  if (node.has_end_position()) AddPosition(element, node.end_position(), 4);
  const auto& roles = node.roles();
  for (int i = 0; i < roles.size(); ++i) {
    const int role = roles[i];
    bool repeated = false;
    for (int j = 0; j < i && !repeated; ++j) repeated = roles[j] == role;
    if (repeated) continue;
    if (role >= 0 && role < uast::kRoleCount) {
      element.append_attribute(RoleNames()[role].c_str());
    } else {
      element.append_attribute(uast::RoleString(role).c_str());
    }
  }
  for (const auto& [key, value] : node.properties()) {
    if (!Reserved(key)) element.append_attribute(key.c_str()).set_value(value.c_str());
  }
}

}  // namespace

View::View(const uast::Node& root) : doc_(std::make_unique<Document>()) {
  // Depth-first with an explicit stack, children pushed last to first: nodes come off the stack
  // in pre-order, and every subtree is complete before its next sibling is appended, so each
  // parent's children are appended in their order.
  struct Pending {
    const uast::Node* node;
    pugi::xml_node parent;
  };
  std::vector<Pending> stack = {{&root, doc_->xml}};
  while (!stack.empty()) {
    Pending p = stack.back();
    stack.pop_back();
    pugi::xml_node element = p.parent.append_child(p.node->internal_type().c_str());
    doc_->numbers.emplace(element.internal_object(), doc_->nodes.size());
    doc_->nodes.push_back(p.node);
    AddAttributes(element, *p.node);
    const auto& children = p.node->children();
    for (int i = children.size() - 1; i >= 0; --i) stack.push_back({&children[i], element});
  }
}

View::View(View&&) noexcept = default;
View& View::operator=(View&&) noexcept = default;
View::~View() = default;

size_t View::Size() const { return doc_->nodes.size(); }

const uast::Node& View::Node(size_t index) const { return *doc_->nodes[index]; }

}  // namespace quorle::query

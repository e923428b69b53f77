/*
 * Renders a node tree as indented text in one depth-first walk that hands each piece to a caller's
 * sink as soon as it is built. Pretty makes a Printer for one call, and the two string functions
 * give it a sink that appends to a local string. A sink error is returned at once through the
 * levels of the recursion, so nothing is written after it.
 */
#include "sdk/uast/node.h"

#include <algorithm>
#include <utility>
#include <vector>

namespace quorle::uast {
namespace {

constexpr std::string_view kUnit = ".  ";

class Printer {
 public:
  Printer(const Writer& write, IncludeFlag flags) : write_(write), flags_(flags) {}

  // Prints `node` at `depth`; its heading continues the current line.
  errors::Error Node(const uast::Node& node, int depth) {
    // Fields sit one level below the heading. For the root, depth 0, they start with one ".  " and
    // the closing brace has none.
    const int own = depth + 1;
    // No indent here: for a child, the caller has already written the indent and the index on this
    // line.
    if (auto err = Put(flags_.Is(FlagInternalType) ? node.internal_type() : "*", " {\n")) {
      return err;
    }
    if (flags_.Is(FlagRoles) && node.roles_size() > 0) {
      std::string line = "Roles: ";
      for (int i = 0; i < node.roles_size(); ++i) {
        if (i > 0) line += ',';
        line += RoleString(node.roles(i));
      }
      if (auto err = Line(own, line)) return err;
    }
    if (flags_.Is(FlagToken) && !node.token().empty()) {
      if (auto err = Line(own, "TOKEN \"", node.token(), "\"")) return err;
    }
    if (flags_.Is(FlagPositions)) {
      if (node.has_start_position()) {
        if (auto err = PositionBlock(own, "StartPosition: {", node.start_position())) return err;
      }
      if (node.has_end_position()) {
        if (auto err = PositionBlock(own, "EndPosition: {", node.end_position())) return err;
      }
    }
    if (flags_.Is(FlagProperties) && !node.properties().empty()) {
      // The views point into the node's own map, which stays unchanged during the print. Sorting
      // needs this list because a protobuf map iterates in no defined order.
      std::vector<std::pair<std::string_view, std::string_view>> entries;
      entries.reserve(node.properties().size());
      for (const auto& [key, value] : node.properties()) entries.emplace_back(key, value);
      // std::string_view compares bytes as unsigned values: "B..." sorts before "a...".
      std::sort(entries.begin(), entries.end());
      if (auto err = Line(own, "Properties: {")) return err;
      for (const auto& [key, value] : entries) {
        if (auto err = Line(own + 1, key, ": ", value)) return err;
      }
      if (auto err = Line(own, "}")) return err;
    }
    if (flags_.Is(FlagChildren) && node.children_size() > 0) {
      if (auto err = Line(own, "Children: {")) return err;
      for (int i = 0; i < node.children_size(); ++i) {
        if (auto err = Indent(own + 1)) return err;
        if (auto err = Put(std::to_string(i), ": ")) return err;
        // One level goes to the "Children: {" line and one to the child itself, so a child of the
        // root has depth 2, its fields level 3, and its brace lines up with its index.
        if (auto err = Node(node.children(i), depth + 2)) return err;
      }
      if (auto err = Line(own, "}")) return err;
    }
    return Line(depth, "}");
  }

 private:
  errors::Error PositionBlock(int level, std::string_view heading, const Position& pos) {
    if (auto err = Line(level, heading)) return err;
    if (auto err = Line(level + 1, "Offset: ", std::to_string(pos.offset()))) return err;
    if (auto err = Line(level + 1, "Line: ", std::to_string(pos.line()))) return err;
    if (auto err = Line(level + 1, "Col: ", std::to_string(pos.col()))) return err;
    return Line(level, "}");
  }

  errors::Error Indent(int level) {
    std::string prefix;
    prefix.reserve(kUnit.size() * static_cast<size_t>(level));
    for (int i = 0; i < level; ++i) prefix += kUnit;
    return write_(prefix);
  }

  // Joins the parts before the single sink call and adds no indent or line end, which lets a
  // heading follow an index on the same line.
  template <typename... Parts>
  errors::Error Put(const Parts&... parts) {
    std::string text;
    (text.append(std::string_view(parts)), ...);
    return write_(text);
  }

  template <typename... Parts>
  errors::Error Line(int level, const Parts&... parts) {
    std::string text;
    for (int i = 0; i < level; ++i) text += kUnit;
    (text.append(std::string_view(parts)), ...);
    text += '\n';
    return write_(text);
  }

  // Held by reference, so the sink must outlive the printer; Pretty keeps the printer local to its
  // own call.
  const Writer& write_;
  IncludeFlag flags_;
};

}  // namespace

errors::Error Pretty(const Node* node, const Writer& write, IncludeFlag flags) {
  if (node == nullptr) return {};
  Printer printer(write, flags);
  return printer.Node(*node, 0);
}

std::string PrettyString(const Node* node, IncludeFlag flags) {
  std::string out;
  Writer write = [&out](std::string_view data) {
    out.append(data);
    return errors::Error();
  };
  (void)Pretty(node, write, flags);
  return out;
}

std::string NodeString(const Node& node) {
  std::string out;
  Writer write = [&out](std::string_view data) {
    out.append(data);
    return errors::Error();
  };
  if (Pretty(&node, write, FlagAll)) return "error";
  return out;
}

}  // namespace quorle::uast

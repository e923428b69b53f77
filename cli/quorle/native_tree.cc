#include "cli/quorle/native_tree.h"

#include <nlohmann/json.hpp>
#include <vector>

namespace quorle::cli {
namespace {

using json = nlohmann::json;

constexpr std::string_view kFormat = "tree-sitter-compact/1";

// Reads the compact JSON as a stream of parse events and prints each node once its array is read.
// The tables come before "nodes" in the compact form, so every index a node holds can be resolved
// when it is met; a node's depth follows from its parent, which is one of the nodes on the path
// from the root to the node before it.
class Printer final : public nlohmann::json_sax<json> {
 public:
  explicit Printer(const std::function<void(std::string_view)>& write) : write_(write) {}

  const std::string& Fault() const { return fault_; }
  bool Printed() const { return count_ > 0; }

  bool null() override {
    switch (Top()) {
      case Where::kFields:
        fields_.emplace_back();
        return true;
      case Where::kNode:
        if (node_.members != 7) return Fail("null where a node's number belongs");
        node_.missing = true;
        ++node_.members;
        return true;
      default:
        return Scalar();
    }
  }
  bool boolean(bool value) override {
    if (Top() == Where::kType && key_ == "named") {
      types_.back().named = value;
      return true;
    }
    return Scalar();
  }
  bool number_integer(number_integer_t value) override {
    if (value < 0) return Top() == Where::kSkip || Fail("a negative number");
    return number_unsigned(static_cast<number_unsigned_t>(value));
  }
  bool number_unsigned(number_unsigned_t value) override {
    if (Top() == Where::kLines) return true;
    if (Top() == Where::kNode) {
      if (node_.members >= 7) return Fail("a number where a node's text belongs");
      node_.numbers[node_.members++] = value;
      return true;
    }
    return Scalar();
  }
  bool number_float(number_float_t, const string_t&) override { return Scalar(); }
  bool binary(binary_t&) override { return Scalar(); }
  bool string(string_t& value) override {
    switch (Top()) {
      case Where::kTop:
        if (key_ == "format") {
          if (value != kFormat) return Fail("format " + Quoted(value));
          format_ = true;
        }
        return true;
      case Where::kType:
        if (key_ == "type") types_.back().name = value;
        return true;
      case Where::kFields:
        fields_.push_back(value);
        return true;
      case Where::kNode:
        if (node_.members != 7) return Fail("a string where a node's number belongs");
        node_.text = " " + Quoted(value);
        ++node_.members;
        return true;
      default:
        return Scalar();
    }
  }
  bool start_object(std::size_t) override {
    if (frames_.empty()) return Push(Where::kTop);
    if (Top() == Where::kTypes) {
      types_.emplace_back();
      return Push(Where::kType);
    }
    return Scalar() && Push(Where::kSkip);
  }
  bool key(string_t& value) override {
    key_ = value;
    return true;
  }
  bool end_object() override {
    frames_.pop_back();
    key_.clear();
    return true;
  }
  bool start_array(std::size_t) override {
    switch (Top()) {
      case Where::kTop:
        if (key_ == "types") return Push(Where::kTypes);
        if (key_ == "fields") return Push(Where::kFields);
        if (key_ == "lines") return Push(Where::kLines);
        if (key_ == "nodes") {
          if (!format_) return Fail("no \"format\" before \"nodes\"");
          return Push(Where::kNodes);
        }
        return Push(Where::kSkip);
      case Where::kNodes:
        node_ = Node();
        return Push(Where::kNode);
      case Where::kSkip:
        return Push(Where::kSkip);
      default:
        return Fail("an array out of place");
    }
  }
  bool end_array() override {
    Where was = Top();
    frames_.pop_back();
    return was != Where::kNode || Line();
  }
  bool parse_error(std::size_t position, const std::string&,
                   const nlohmann::detail::exception& e) override {
    if (fault_.empty()) fault_ = "byte " + std::to_string(position) + ": " + e.what();
    return false;
  }

 private:
  enum class Where { kTop, kTypes, kType, kFields, kLines, kNodes, kNode, kSkip };
  struct Node {
    size_t members = 0;
    number_unsigned_t numbers[7] = {};
    bool missing = false;
    std::string text;  // " " and the quoted text, or empty
  };
  struct Type {
    std::string name;
    bool named = false;
  };

  static std::string Quoted(const std::string& text) {
    return json(text).dump(-1, ' ', false, json::error_handler_t::replace);
  }
  Where Top() const { return frames_.back(); }
  bool Push(Where where) {
    frames_.push_back(where);
    return true;
  }
  // A value where none is expected is fine only inside a member this printer does not read.
  bool Scalar() {
    return Top() == Where::kSkip || Top() == Where::kTop || Fail("a value out of place");
  }
  bool Fail(std::string why) {
    fault_ = std::move(why);
    return false;
  }

  // Writes the line of the node just read.
  bool Line() {
    const auto& n = node_.numbers;
    if (node_.members < 7) return Fail("a node with fewer members");
    if (n[0] >= types_.size()) return Fail("type " + std::to_string(n[0]) + " is not in \"types\"");
    if (n[1] >= fields_.size() || (n[1] > 0 && fields_[n[1]].empty())) {
      return Fail("field " + std::to_string(n[1]) + " is not in \"fields\"");
    }
    // The parent is on the path to the previous node; the nodes after it on the path are done.
    if ((count_ == 0) != (n[2] == 0) || n[2] > count_) {
      return Fail("node " + std::to_string(count_) + " has no parent " + std::to_string(n[2]) +
                  " back");
    }
    const size_t parent = count_ - n[2];
    while (!path_.empty() && path_.back() != parent) path_.pop_back();
    if (count_ > 0 && path_.empty()) {
      return Fail("node " + std::to_string(count_) + ": node " + std::to_string(parent) +
                  " is not on its path");
    }
    std::string line;
    for (size_t d = 0; d < path_.size(); ++d) line += ".  ";
    path_.push_back(count_++);
    if (n[1] > 0) line += fields_[n[1]] + ": ";
    if (node_.missing) line += "MISSING ";
    const Type& type = types_[n[0]];
    line += type.named ? type.name : Quoted(type.name);
    line += " [" + std::to_string(n[3] + 1) + ":" + std::to_string(n[4] + 1) + "-" +
            std::to_string(n[5] + 1) + ":" + std::to_string(n[6] + 1) + "]";
    line += node_.text;
    line += '\n';
    write_(line);
    return true;
  }

  const std::function<void(std::string_view)>& write_;
  std::vector<Where> frames_;
  std::string key_;  // the last key read
  bool format_ = false;
  std::vector<Type> types_;
  std::vector<std::string> fields_;  // "" for the null at 0
  Node node_;                        // the node being read
  std::vector<size_t> path_;         // the indices of the last node printed and its ancestors
  size_t count_ = 0;                 // nodes printed
  std::string fault_;
};

}  // namespace

errors::Error PrintNativeTree(std::string_view text,
                              const std::function<void(std::string_view line)>& write) {
  Printer printer(write);
  bool ok = json::sax_parse(text.begin(), text.end(), &printer);
  if (!ok) return ErrNotCompactTree.New(printer.Fault().empty() ? "unreadable" : printer.Fault());
  if (!printer.Printed()) return ErrNotCompactTree.New("no \"nodes\"");
  return {};
}

bool IsCompactTree(std::string_view text) {
  constexpr std::string_view kStart = R"({"format":"tree-sitter-compact/1")";
  return text.starts_with(kStart);
}

}  // namespace quorle::cli

#include "sdk/query/view.h"

#include <algorithm>
#include <array>
#include <cctype>
#include <charconv>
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
bool Reserved(std::string_view key) {
  static const auto reserved = [] {
    std::unordered_set<std::string_view> r(kBuiltins.begin(), kBuiltins.end());
    for (const std::string& role : RoleNames()) r.insert(role);
    return r;
  }();
  return reserved.contains(key);
}

// Whether the engine's parser reads `name` as a name: a letter, "_", ":" or a non-ASCII byte,
// then also digits, "-" and ".".
bool XmlName(std::string_view name) {
  if (name.empty()) return false;
  for (size_t i = 0; i < name.size(); ++i) {
    auto c = static_cast<unsigned char>(name[i]);
    bool ok = c >= 0x80 || std::isalpha(c) || c == '_' || c == ':' ||
              (i > 0 && (std::isdigit(c) || c == '-' || c == '.'));
    if (!ok) return false;
  }
  return true;
}

// A name the text could not carry, given to its element or attribute once the text is parsed.
struct Rename {
  size_t element;  // the element's number in pre-order
  int attribute;   // the attribute's place among the element's, or -1 for the element itself
  std::string name;
};

// Writes the tree as XML text for the engine's parser. The text is only a way in: the parser
// builds the document in place, its names and values pointing into the text, so that no string
// is copied one by one. Values are escaped; a NUL byte, which would end a value there, is written
// as U+FFFD. A name that is not an XML name is written as "_" and renamed after the parse.
class TextWriter {
 public:
  TextWriter(std::string& text, std::vector<Rename>& renames) : text_(text), renames_(renames) {}

  void Open(const uast::Node& node, size_t number) {
    attributes_ = 0;
    number_ = number;
    text_ += '<';
    text_ += ElementName(node, true);
    if (!node.token().empty()) Attribute(kBuiltins[0], node.token(), true);
    if (node.has_start_position()) Position(node.start_position(), 1);
    if (node.has_end_position()) Position(node.end_position(), 4);
    const auto& roles = node.roles();
    for (int i = 0; i < roles.size(); ++i) {
      const int role = roles[i];
      bool repeated = false;
      for (int j = 0; j < i && !repeated; ++j) repeated = roles[j] == role;
      if (repeated) continue;
      if (role >= 0 && role < uast::kRoleCount) {
        Attribute(RoleNames()[role], "", true);
      } else {
        Attribute(uast::RoleString(role), "", false);
      }
    }
    // In byte order of the keys, as the printer shows them (a map has no order of its own).
    const auto& properties = node.properties();
    if (properties.size() == 1) {
      const auto& [key, value] = *properties.begin();
      if (!Reserved(key)) Attribute(key, value, false);
    } else if (!properties.empty()) {
      std::vector<std::pair<std::string_view, std::string_view>> sorted(properties.begin(),
                                                                        properties.end());
      std::sort(sorted.begin(), sorted.end());
      for (const auto& [key, value] : sorted) {
        if (!Reserved(key)) Attribute(key, value, false);
      }
    }
    text_ += node.children().empty() ? "/>" : ">";
  }

  void Close(const uast::Node& node) {
    text_ += "</";
    text_ += ElementName(node, false);
    text_ += '>';
  }

 private:
  std::string_view ElementName(const uast::Node& node, bool opening) {
    const std::string& name = node.internal_type();
    if (XmlName(name)) return name;
    if (opening) renames_.push_back({number_, -1, name});
    return "_";
  }

  // `known`: the name is one of ours (a built-in attribute or a role), an XML name already.
  void Attribute(std::string_view name, std::string_view value, bool known) {
    text_ += ' ';
    if (known || XmlName(name)) {
      text_ += name;
    } else {
      renames_.push_back({number_, attributes_, std::string(name)});
      text_ += '_';
    }
    text_ += "=\"";
    Escaped(value);
    text_ += '"';
    ++attributes_;
  }

  void Position(const uast::Position& p, int first) {
    Number(kBuiltins[first], p.offset());
    Number(kBuiltins[first + 1], p.line());
    Number(kBuiltins[first + 2], p.col());
  }

  void Number(std::string_view name, uint32_t value) {
    char digits[16];
    auto end = std::to_chars(digits, digits + sizeof digits, value).ptr;
    Attribute(name, std::string_view(digits, end - digits), true);
  }

  void Escaped(std::string_view value) {
    size_t run = 0;
    for (size_t i = 0; i < value.size(); ++i) {
      std::string_view with;
      switch (value[i]) {
        case '&':
          with = "&amp;";
          break;
        case '<':
          with = "&lt;";
          break;
        case '"':
          with = "&quot;";
          break;
        case '\0':
          with = "\xEF\xBF\xBD";
          break;
        default:
          continue;
      }
      text_.append(value.substr(run, i - run));
      text_ += with;
      run = i + 1;
    }
    text_.append(value.substr(run));
  }

  std::string& text_;
  std::vector<Rename>& renames_;
  size_t number_ = 0;
  int attributes_ = 0;
};

// Gives the names the text could not carry (see TextWriter), walking the elements in pre-order.
void ApplyRenames(pugi::xml_document& xml, const std::vector<Rename>& renames) {
  if (renames.empty()) return;
  size_t next = 0, number = 0;
  std::vector<pugi::xml_node> stack = {xml.first_child()};
  while (!stack.empty() && next < renames.size()) {
    pugi::xml_node e = stack.back();
    stack.pop_back();
    for (; next < renames.size() && renames[next].element == number; ++next) {
      const Rename& r = renames[next];
      if (r.attribute < 0) {
        e.set_name(r.name.c_str());
        continue;
      }
      pugi::xml_attribute a = e.first_attribute();
      for (int i = 0; i < r.attribute; ++i) a = a.next_attribute();
      a.set_name(r.name.c_str());
    }
    ++number;
    for (pugi::xml_node c = e.last_child(); c; c = c.previous_sibling()) stack.push_back(c);
  }
}

}  // namespace

errors::Result<View> View::Build(const uast::Node& root) {
  View view;
  view.doc_ = std::make_unique<Document>();
  Document& doc = *view.doc_;
  std::vector<Rename> renames;
  TextWriter writer(doc.text, renames);
  doc.text.reserve(256 << 10);
  // Depth-first with an explicit stack, so that no depth of tree can exhaust the call stack:
  // a node is opened when it comes off the stack, its closing pushed under its children (last to
  // first), so nodes are opened, and numbered, in pre-order.
  struct Step {
    const uast::Node* node;
    bool close;
  };
  std::vector<Step> stack = {{&root, false}};
  while (!stack.empty()) {
    const Step step = stack.back();
    stack.pop_back();
    if (step.close) {
      writer.Close(*step.node);
      continue;
    }
    writer.Open(*step.node, doc.nodes.size());
    doc.nodes.push_back(step.node);
    const auto& children = step.node->children();
    if (children.empty()) continue;
    stack.push_back({step.node, true});
    for (int i = children.size() - 1; i >= 0; --i) stack.push_back({&children[i], false});
  }
  // Escapes only: no end-of-line or whitespace conversion, so values stay as the tree has them.
  pugi::xml_parse_result parsed = doc.xml.load_buffer_inplace(
      doc.text.data(), doc.text.size(), pugi::parse_escapes, pugi::encoding_utf8);
  if (!parsed) {
    return errors::Fail(errors::Error::Plain(std::string("query view: ") + parsed.description()));
  }
  ApplyRenames(doc.xml, renames);
  return view;
}

View::View() = default;
View::View(View&&) noexcept = default;
View& View::operator=(View&&) noexcept = default;
View::~View() = default;

size_t View::Size() const { return doc_->nodes.size(); }

const uast::Node& View::Node(size_t index) const { return *doc_->nodes[index]; }

}  // namespace quorle::query

#include "sdk/query/query.h"

#include <cctype>
#include <new>

#include "sdk/query/document.h"

namespace quorle::query {

namespace {

// The element after `e` in a pre-order walk of its document, or an empty node at the end.
pugi::xml_node NextInPreOrder(pugi::xml_node e) {
  if (pugi::xml_node child = e.first_child()) return child;
  for (; e && e.type() != pugi::node_document; e = e.parent()) {
    if (pugi::xml_node sibling = e.next_sibling()) return sibling;
  }
  return {};
}

// Fills in each match's number and node. `elements` holds the element each match stands for, in
// document order (several matches may share one: the attributes of one node); the walk counts
// elements in pre-order, which is the order the view numbered the UAST nodes in, and stops at the
// last one wanted. A walk costs far less than keeping a number beside every element.
void Number(const View::Document& doc, const std::vector<pugi::xml_node>& elements,
            std::vector<Match>& matches) {
  size_t next = 0;
  // The document node (`/`) stands for the whole tree: the root.
  while (next < elements.size() && elements[next].type() == pugi::node_document) {
    matches[next++].index = 0;
  }
  size_t number = 0;
  for (pugi::xml_node e = doc.xml.first_child(); e && next < elements.size();
       e = NextInPreOrder(e), ++number) {
    while (next < elements.size() && elements[next] == e) matches[next++].index = number;
  }
  for (Match& m : matches) m.node = doc.nodes[m.index];
}

}  // namespace

struct Query::Compiled {
  explicit Compiled(const char* expression) : xpath(expression) {}
  pugi::xpath_query xpath;
};

std::string_view ValueKindName(ValueKind kind) {
  switch (kind) {
    case ValueKind::kNodes:
      return "nodes";
    case ValueKind::kNumber:
      return "number";
    case ValueKind::kString:
      return "string";
    case ValueKind::kBoolean:
      return "boolean";
  }
  return "nodes";
}

errors::Result<Query> Query::Compile(std::string_view expression) {
  // The engine reads a C string: a NUL inside would silently cut the query short.
  if (size_t nul = expression.find('\0'); nul != std::string_view::npos) {
    return errors::Fail(ErrInvalidQuery.New(nul, "NUL byte in the query"));
  }
  std::string text(expression);
  try {
    return Query(text, std::make_shared<const Compiled>(text.c_str()));
  } catch (const pugi::xpath_exception& e) {
    // The engine's sentences start with a capital; ours are lower-case.
    std::string message = e.result().description();
    if (!message.empty()) message[0] = static_cast<char>(std::tolower(message[0]));
    return errors::Fail(ErrInvalidQuery.New(e.result().offset, message));
  } catch (const std::bad_alloc&) {
    return errors::Fail(ErrInvalidQuery.New(0, "out of memory"));
  }
}

ValueKind Query::Kind() const {
  switch (compiled_->xpath.return_type()) {
    case pugi::xpath_type_number:
      return ValueKind::kNumber;
    case pugi::xpath_type_string:
      return ValueKind::kString;
    case pugi::xpath_type_boolean:
      return ValueKind::kBoolean;
    default:
      return ValueKind::kNodes;
  }
}

errors::Result<Value> Query::Evaluate(const View& view) const {
  const View::Document& doc = view.Doc();
  const pugi::xpath_node context(doc.xml);
  Value value;
  value.kind = Kind();
  try {
    switch (value.kind) {
      case ValueKind::kNumber:
        value.number = compiled_->xpath.evaluate_number(context);
        return value;
      case ValueKind::kString:
        value.string = compiled_->xpath.evaluate_string(context);
        return value;
      case ValueKind::kBoolean:
        value.boolean = compiled_->xpath.evaluate_boolean(context);
        return value;
      case ValueKind::kNodes:
        break;
    }
    pugi::xpath_node_set set = compiled_->xpath.evaluate_node_set(context);
    set.sort();
    std::vector<pugi::xml_node> elements;
    elements.reserve(set.size());
    value.nodes.resize(set.size());
    for (size_t i = 0; i < set.size(); ++i) {
      const pugi::xpath_node& selected = set[i];
      if (pugi::xml_attribute attribute = selected.attribute()) {
        elements.push_back(selected.parent());
        value.nodes[i].attribute = attribute.name();
        value.nodes[i].value = attribute.value();
      } else {
        elements.push_back(selected.node());
      }
    }
    Number(doc, elements, value.nodes);
    return value;
  } catch (const std::bad_alloc&) {
    return errors::Fail(errors::Error::Plain("query: out of memory"));
  }
}

}  // namespace quorle::query

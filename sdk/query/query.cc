#include "sdk/query/query.h"

#include <cctype>
#include <new>

#include "sdk/query/document.h"

namespace quorle::query {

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
    value.nodes.reserve(set.size());
    for (const pugi::xpath_node& selected : set) {
      Match match;
      pugi::xml_node element = selected.node();
      if (pugi::xml_attribute attribute = selected.attribute()) {
        element = selected.parent();
        match.attribute = attribute.name();
        match.value = attribute.value();
      }
      // The document node stands for the whole tree: the root.
      auto number = doc.numbers.find(element.internal_object());
      match.index = number == doc.numbers.end() ? 0 : number->second;
      match.node = doc.nodes[match.index];
      value.nodes.push_back(std::move(match));
    }
    return value;
  } catch (const std::bad_alloc&) {
    return errors::Fail(errors::Error::Plain("query: out of memory"));
  }
}

}  // namespace quorle::query

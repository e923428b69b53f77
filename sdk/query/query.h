// Queries over a UAST: one XPath 1.0 expression asked of any language's tree in the same words.
//
//   auto query = query::Query::Compile("//*[@Function and @Name]/@token");
//   if (!query) ...;                           // a malformed query: the engine's message, offset
//   auto view = query::View::Build(tree);      // the tree as a document (view.h)
//   auto value = query->Evaluate(*view);       // the matching nodes, or a number, text, boolean
//
// The expression is evaluated by pugixml's XPath engine over the view; view.h says how a node's
// internal type, token, positions, roles and properties appear in it. An expression that selects
// nodes answers them in document order, each with the UAST node it stands for; one that selects
// attributes answers each attribute with the node that holds it. Other expressions answer the
// number, string or boolean they compute.
//
// A Query is immutable once compiled and may be evaluated from several threads at once, over one
// view or several.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "errors/error.h"
#include "sdk/query/view.h"

namespace quorle::query {

// A query that does not compile: "invalid query at offset %d: %s", the engine's message.
inline const errors::Kind ErrInvalidQuery = errors::NewKind("invalid query at offset %d: %s");

// What an expression computes.
enum class ValueKind { kNodes, kNumber, kString, kBoolean };

// "nodes", "number", "string", "boolean".
std::string_view ValueKindName(ValueKind kind);

// One selected node, or one selected attribute and the node holding it.
struct Match {
  const uast::Node* node = nullptr;
  // The node's number in pre-order, as View::Node takes it; the document node (`/`) is the root.
  size_t index = 0;
  // The attribute selected (`token`, `start-line`, `Function`, `field`), empty for a node.
  std::string attribute;
  // That attribute's value.
  std::string value;
};

struct Value {
  ValueKind kind = ValueKind::kNodes;
  std::vector<Match> nodes;  // kNodes, in document order
  double number = 0;         // kNumber
  std::string string;        // kString
  bool boolean = false;      // kBoolean
};

class Query {
 public:
  // Compiles `expression`; fails with ErrInvalidQuery, the offset counted in bytes from 0.
  static errors::Result<Query> Compile(std::string_view expression);

  // What evaluating the query gives.
  ValueKind Kind() const;

  const std::string& Expression() const { return expression_; }

  // Evaluates the query over `view`; fails only when memory runs out.
  errors::Result<Value> Evaluate(const View& view) const;

 private:
  struct Compiled;
  Query(std::string expression, std::shared_ptr<const Compiled> compiled)
      : expression_(std::move(expression)), compiled_(std::move(compiled)) {}

  std::string expression_;
  std::shared_ptr<const Compiled> compiled_;
};

}  // namespace quorle::query

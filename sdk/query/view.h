// A UAST as the query engine reads it.
//
// A `View` is an XML document built once from a tree, over which queries (query.h) are evaluated
// as XPath 1.0. Each UAST node becomes one element, in the tree's order:
//
//   element name     the node's internal type (`function_definition`, `identifier`, `+`); a name
//                    that is not an XML name is still the element's name, so `*[name()='+']`
//                    reaches it
//   @token           the token, when not empty
//   @start-offset, @start-line, @start-col, @end-offset, @end-line, @end-col
//                    the positions, when present (numbers: `@start-line > 10` works)
//   @Function, @Name, ...
//                    one empty attribute per role, named by the role's text form, so that
//                    `//*[@Function and @Name]` selects what carries both roles
//   @field, ...      one attribute per property, named by its key, in byte order of the keys; a
//                    property whose key is one of the names above (a built-in attribute or a
//                    role) is left out of the view
//
// Element and attribute names are case-sensitive; roles are capitalised, the built-in attributes
// and the properties the drivers write are lower case, so the two never meet.
//
// A name that is not an XML name (an internal type `+`, a role out of the vocabulary "Role(200)")
// is kept as it is: `//*[name()='+']` reaches it. A token holding a NUL byte reads U+FFFD in its
// place.
//
// The view refers to the tree it was built from: the tree must outlive it and stay unchanged.
// A view is immutable once built and safe to query from several threads at once. Building it
// walks the tree without recursion, so any depth is fine.
#pragma once

#include <cstddef>
#include <memory>

#include "errors/error.h"
#include "sdk/uast/role.h"

namespace quorle::query {

class View {
 public:
  // Builds the view of the tree under `root`; fails only when memory runs out.
  static errors::Result<View> Build(const uast::Node& root);

  View(const View&) = delete;
  View& operator=(const View&) = delete;
  View(View&&) noexcept;
  View& operator=(View&&) noexcept;
  ~View();

  // The number of nodes in the tree.
  size_t Size() const;

  // The node numbered `index` in pre-order (the root is 0); `index` must be below Size().
  const uast::Node& Node(size_t index) const;

  // The engine's document. Internal: for query.cc.
  struct Document;
  const Document& Doc() const { return *doc_; }

 private:
  View();
  std::unique_ptr<Document> doc_;
};

}  // namespace quorle::query

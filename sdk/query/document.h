// The engine's side of a view, shared by view.cc and query.cc; not part of the library's surface.
#pragma once

#include <pugixml.hpp>
#include <string>
#include <vector>

#include "sdk/query/view.h"

namespace quorle::query {

struct View::Document {
  // The tree as XML text; the document's names and values point into it, so it must not change
  // while `xml` lives.
  std::string text;
  pugi::xml_document xml;
  // The UAST nodes in pre-order: the element met n-th in a pre-order walk of `xml` stands for
  // nodes[n] (query.cc turns what the engine selects back into UAST nodes that way).
  std::vector<const uast::Node*> nodes;
};

}  // namespace quorle::query

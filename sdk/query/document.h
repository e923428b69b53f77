// The engine's side of a view, shared by view.cc and query.cc; not part of the library's surface.
#pragma once

#include <pugixml.hpp>
#include <unordered_map>
#include <vector>

#include "sdk/query/view.h"

namespace quorle::query {

struct View::Document {
  pugi::xml_document xml;
  // The UAST nodes in pre-order; an element's number is its place here.
  std::vector<const uast::Node*> nodes;
  // Each element's number, to turn what the engine selects back into UAST nodes.
  std::unordered_map<const pugi::xml_node_struct*, size_t> numbers;
};

}  // namespace quorle::query

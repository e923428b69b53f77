// The playground's page, script and style (cli/quorle/web/), built into the program.
#pragma once

#include <string_view>

namespace quorle::cli {

struct WebAsset {
  std::string_view body;
  std::string_view type;  // the Content-Type
};

// The asset served at `path` ("/", "/app.js", "/style.css"); an empty body when there is none.
WebAsset FindWebAsset(std::string_view path);

}  // namespace quorle::cli

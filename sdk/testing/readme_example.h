// Test support: the code examples of the README, so that tests run them as users would.
#pragma once

#include <fstream>
#include <sstream>
#include <string>

#include "base/build_paths.h"

namespace quorle::testutil {

// The first block of `language` code ("```python") after the line "## <heading>" of the README
// at the top of the checkout; empty when there is none.
inline std::string ReadmeExample(const std::string& heading, const std::string& language) {
  std::ifstream in(std::string(build::kSourceDir) + "/README.md");
  std::stringstream s;
  s << in.rdbuf();
  const std::string readme = s.str();
  size_t at = readme.find("\n## " + heading + "\n");
  if (at == std::string::npos) return "";
  const std::string fence = "```" + language + "\n";
  at = readme.find(fence, at);
  if (at == std::string::npos) return "";
  at += fence.size();
  return readme.substr(at, readme.find("```", at) - at);
}

}  // namespace quorle::testutil

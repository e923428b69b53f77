// EmbeddedFile: a data file compiled into the program by the build (quorle_embed in
// cmake/embed.cmake), such as a detection table or a page of the playground.
#pragma once

#include <span>
#include <string_view>

namespace quorle::base {

struct EmbeddedFile {
  // The file's name without its folder ("languages.txt"), for messages.
  std::string_view name;
  // Its bytes as they are in the repository. A NUL byte follows them in memory.
  std::string_view text;
};

}  // namespace quorle::base

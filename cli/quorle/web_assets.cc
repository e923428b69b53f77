#include "cli/quorle/web_assets.h"

// The files are put into the object by the assembler (.incbin), as they are in the repository;
// QUORLE_WEB_DIR is that folder. Each is followed by its end label, so its size needs no
// generated code.
#define QUORLE_WEB_ASSET(name, file)         \
  asm(".section .rodata\n"                   \
      ".global quorle_web_" #name            \
      "\n"                                   \
      "quorle_web_" #name                    \
      ":\n"                                  \
      ".incbin \"" QUORLE_WEB_DIR "/" file   \
      "\"\n"                                 \
      ".global quorle_web_" #name            \
      "_end\n"                               \
      "quorle_web_" #name                    \
      "_end:\n"                              \
      ".previous\n");                        \
  extern "C" const char quorle_web_##name[]; \
  extern "C" const char quorle_web_##name##_end[];

QUORLE_WEB_ASSET(index, "index.html")
QUORLE_WEB_ASSET(script, "app.js")
QUORLE_WEB_ASSET(style, "style.css")

namespace quorle::cli {

WebAsset FindWebAsset(std::string_view path) {
  auto view = [](const char* begin, const char* end) {
    return std::string_view(begin, static_cast<size_t>(end - begin));
  };
  if (path == "/" || path == "/index.html") {
    return {view(quorle_web_index, quorle_web_index_end), "text/html; charset=utf-8"};
  }
  if (path == "/app.js") {
    return {view(quorle_web_script, quorle_web_script_end), "text/javascript; charset=utf-8"};
  }
  if (path == "/style.css") {
    return {view(quorle_web_style, quorle_web_style_end), "text/css; charset=utf-8"};
  }
  return {};
}

}  // namespace quorle::cli

/*
 * Maps a request path to its embedded text and Content-Type by exact comparison; an unknown path
 * gives empty views, not an error.
 */
#include "cli/quorle/web_assets.h"

#include "cli/quorle/web/embedded.h"

namespace quorle::cli {

WebAsset FindWebAsset(std::string_view path) {
  if (path == "/" || path == "/index.html") {
    return {web::kIndexHtml.text, "text/html; charset=utf-8"};
  }
  if (path == "/app.js") return {web::kAppJs.text, "text/javascript; charset=utf-8"};
  if (path == "/style.css") return {web::kStyleCss.text, "text/css; charset=utf-8"};
  return {};
}

}  // namespace quorle::cli

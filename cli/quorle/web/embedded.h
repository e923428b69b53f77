// The playground's page, script and style (the files of this folder), compiled into the program
// by the build (quorle_embed in cli/quorle/CMakeLists.txt).
#pragma once

#include "base/embedded_file.h"

namespace quorle::cli::web {

extern const base::EmbeddedFile kIndexHtml;  // index.html
extern const base::EmbeddedFile kAppJs;      // app.js
extern const base::EmbeddedFile kStyleCss;   // style.css

}  // namespace quorle::cli::web

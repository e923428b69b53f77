// The "docker-daemon" transport: images held by the local Docker Engine.
//
// Opening a source inspects the image and exports it (Engine API 1.22, "GET /images/{name}/get")
// into a private temporary directory, one file per member of the save archive; the archive's
// manifest.json names the configuration and the layers (plain tar). The configuration is checked
// against the image ID the Engine reported, and each layer against the configuration's diff_ids.
// The temporary copy is deleted when the source is destroyed.
#pragma once

#include <memory>
#include <string>

#include "errors/error.h"
#include "runtime/image.h"

namespace quorle::runtime {

// The Engine answered with an error status.
inline const errors::Kind ErrEngineStatus = errors::NewKind("docker-daemon: %s %s: status %d (%s)");
inline const errors::Kind ErrEngineArchive = errors::NewKind("docker-daemon: export of %s");

// Opens a source of the image `name` (a familiar reference with a tag or digest, or an image ID).
errors::Result<std::unique_ptr<ImageSource>> NewEngineSource(const std::string& name);

}  // namespace quorle::runtime

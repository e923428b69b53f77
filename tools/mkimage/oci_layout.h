// Writing container images in the OCI image layout, for driver images and tests.
//
// An image is made from one or more directory trees, base first, each packed as one
// gzip-compressed tar layer, and an image configuration. The result is an OCI image layout
// directory ("oci-layout", "index.json", "blobs/sha256/...") that tools such as skopeo copy to a
// registry or the Docker Engine ("skopeo copy oci:DIR:TAG docker://...").
//
// Output is deterministic: entries go in byte order of their names, owners are root (0:0) unless
// kept, gzip headers carry no name or time, and with a fixed modification time two runs over the
// same trees give the same digests.
//
// Several images can share one layout directory, each under its own tag; writing a tag that is
// already there replaces its index entry. Blobs and the index are written to temporary files and
// renamed into place, so a failed run leaves the layout as it was (save unreferenced blobs).
// One writer per layout directory at a time.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "errors/error.h"
#include "utils/image_config.h"

namespace quorle::mkimage {

// A blob descriptor as the layout's JSON documents carry it.
struct Descriptor {
  std::string media_type;
  std::string digest;  // "sha256:<hex>"
  int64_t size = 0;
};

struct ImageOptions {
  // Directory trees, one layer each, base layer first.
  std::vector<std::string> layers;
  // The configuration: "config" (Env, Cmd, ...), "created", "author"; "architecture" and "os"
  // default to "amd64" and "linux"; "rootfs" and "history" are filled in here.
  utils::ImageConfig config;
  // The tag ("org.opencontainers.image.ref.name"); empty for an untagged image.
  std::string tag;
  // A modification time (seconds since the epoch) for every entry instead of the files' own.
  std::optional<int64_t> mtime;
  // Keep the files' owners instead of root.
  bool keep_owners = false;
};

struct WrittenImage {
  Descriptor manifest;
  Descriptor config;
  std::vector<Descriptor> layers;
  std::vector<std::string> diff_ids;  // digests of the uncompressed layers
};

// Writes the image into the layout at `layout` (created when missing).
errors::Result<WrittenImage> WriteImage(const std::string& layout, const ImageOptions& options);

// Packs the tree at `dir` as a gzip-compressed tar stream written to `out_path`; returns the
// compressed blob's descriptor and sets `diff_id` to the uncompressed stream's digest.
errors::Result<Descriptor> WriteLayer(const std::string& dir, const std::string& out_path,
                                      const ImageOptions& options, std::string& diff_id);

}  // namespace quorle::mkimage

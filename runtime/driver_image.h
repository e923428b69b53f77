// Driver images: the container image a language's driver is shipped in.
//
// A `DriverImage` is made from an image name ("docker://quorle/python-driver:latest") and knows
// its storage name, its content digest, its inspection record, and how to write itself out as a
// root file system plus a configuration file. It holds only the parsed reference: every operation
// opens the image anew through its transport and closes it before returning, so the digest and
// the content are always those the transport serves at that moment.
//
// A DriverImage is immutable and safe to use from several threads at once.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "errors/error.h"
#include "runtime/digest.h"
#include "runtime/image.h"
#include "runtime/reference.h"

namespace quorle::runtime {

class DriverImage {
 public:
  virtual ~DriverImage() = default;

  // The content digest: ComputeDigest of the image's layer digests, in manifest order.
  virtual errors::Result<runtime::Digest> Digest() const = 0;
  // The transport's inspection record of the image.
  virtual errors::Result<ImageInspectInfo> Inspect() const = 0;
  // The storage name: the reference within its transport without a leading "//", such as
  // "quorle/python-driver:latest" or "127.0.0.1:5000/quorle/python-driver:1.0". It may hold
  // "/", ":" and "@".
  virtual std::string Name() const = 0;
  // Writes the root file system into the directory `path` and the image configuration into the
  // file `path` + ".json". On failure `path` may hold a partly written tree and no configuration.
  virtual errors::Error WriteTo(const std::string& path) const = 0;
};

// Parses `name` (see ParseImageName) and makes its driver image; a parse error is returned
// unchanged.
errors::Result<std::shared_ptr<const DriverImage>> NewDriverImage(std::string_view name);

}  // namespace quorle::runtime

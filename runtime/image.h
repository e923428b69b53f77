// Open images: the manifest, configuration and layers of one image as a transport serves it.
//
// `ImageSource` is a transport's access to one image; `Image` is an opened image built on a
// source: its manifest is read (and checked against its digest) when it is opened, and its
// configuration on demand. Destroying the image closes its source, which deletes anything the
// transport spooled (the Docker Engine's exported archive).
//
// Neither type is safe for concurrent use; each operation of a driver image opens its own.
#pragma once

#include <map>
#include <memory>
#include <string>
#include <vector>

#include "errors/error.h"
#include "runtime/reference.h"
#include "utils/image_config.h"
#include "utils/unpack.h"

namespace quorle::runtime {

// Size limits of what is read into memory.
inline constexpr size_t kMaxManifestSize = 4 << 20;
inline constexpr size_t kMaxConfigSize = 8 << 20;

inline const errors::Kind ErrBlobDigestMismatch = errors::NewKind("%s %s: content has digest %s");
inline const errors::Kind ErrInvalidManifest = errors::NewKind("invalid manifest of %s");
inline const errors::Kind ErrInvalidImageConfig = errors::NewKind("invalid configuration of %s");

// A single-platform manifest: the configuration blob and the layers, base layer first.
struct ImageManifest {
  std::string media_type;
  utils::LayerInfo config;
  std::vector<utils::LayerInfo> layers;
};

// A transport's access to one image.
class ImageSource : public utils::ImageSource {
 public:
  // The image's tag, or "" for an image named by digest or ID.
  virtual std::string Tag() const = 0;
  // The image's manifest for linux/amd64 (a manifest list or index is resolved), checked
  // against its digest where one is known.
  virtual errors::Result<ImageManifest> GetManifest() = 0;
  // The configuration blob, checked against the manifest's digest for it.
  virtual errors::Result<std::string> GetConfig(const utils::LayerInfo& config) = 0;
};

// The inspection record of an image.
struct ImageInspectInfo {
  std::string tag;
  std::string created;  // RFC 3339, as the image gives it
  std::string docker_version;
  std::map<std::string, std::string> labels;
  std::string architecture;
  std::string os;
  // The layers' digests ("sha256:<hex>"), base layer first.
  std::vector<std::string> layers;
};

class Image : public utils::LayeredImage {
 public:
  Image(const Image&) = delete;
  Image& operator=(const Image&) = delete;

  // Opens a source for `ref` and reads its manifest.
  static errors::Result<std::unique_ptr<Image>> Open(std::shared_ptr<const ImageReference> ref);

  std::string TransportName() const override { return ref_->TransportName(); }
  std::vector<utils::LayerInfo> Layers() const override { return manifest_.layers; }
  errors::Result<std::unique_ptr<utils::ImageSource>> NewImageSource() const override;

  const ImageManifest& Manifest() const { return manifest_; }
  // The inspection record (reads the configuration).
  errors::Result<ImageInspectInfo> Inspect();
  // The image configuration in its OCI form (reads the configuration).
  errors::Result<utils::ImageConfig> OCIConfig();

 private:
  Image(std::shared_ptr<const ImageReference> ref, std::unique_ptr<ImageSource> source,
        ImageManifest manifest)
      : ref_(std::move(ref)), source_(std::move(source)), manifest_(std::move(manifest)) {}

  std::shared_ptr<const ImageReference> ref_;
  std::unique_ptr<ImageSource> source_;
  ImageManifest manifest_;
};

}  // namespace quorle::runtime

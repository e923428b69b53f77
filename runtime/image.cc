/*
 * Opens an image by getting a source from its reference and reading the manifest through it, so an
 * `Image` exists only when both succeeded. `Inspect` and `OCIConfig` fetch the configuration that
 * manifest names from the held source on every call, keeping no parsed copy. `NewImageSource` asks
 * the reference for another source, leaving the held one alone.
 */
#include "runtime/image.h"

#include <nlohmann/json.hpp>

namespace quorle::runtime {

errors::Result<std::unique_ptr<Image>> Image::Open(std::shared_ptr<const ImageReference> ref) {
  auto source = ref->NewImageSource();
  if (!source) return errors::Fail(source.error());
  auto manifest = (*source)->GetManifest();
  if (!manifest) return errors::Fail(manifest.error());
  return std::unique_ptr<Image>(
      new Image(std::move(ref), std::move(*source), std::move(*manifest)));
}

errors::Result<std::unique_ptr<utils::ImageSource>> Image::NewImageSource() const {
  auto source = ref_->NewImageSource();
  if (!source) return errors::Fail(source.error());
  return std::unique_ptr<utils::ImageSource>(std::move(*source));
}

errors::Result<ImageInspectInfo> Image::Inspect() {
  auto raw = source_->GetConfig(manifest_.config);
  if (!raw) return errors::Fail(raw.error());
  auto config = utils::ParseImageConfig(*raw);
  if (!config) {
    return errors::Fail(ErrInvalidImageConfig.Wrap(config.error(), ref_->StringWithinTransport()));
  }
  ImageInspectInfo info;
  info.tag = source_->Tag();
  info.created = config->created;
  info.labels = config->config.labels;
  info.architecture = config->architecture;
  info.os = config->os;
  // Parses the raw text a second time for `docker_version`, with exceptions off: bad JSON yields a
  // discarded value, which is not an object. A missing or non-string entry leaves the field empty.
  auto doc = nlohmann::json::parse(*raw, nullptr, false);
  if (doc.is_object() && doc.contains("docker_version") && doc["docker_version"].is_string()) {
    info.docker_version = doc["docker_version"].get<std::string>();
  }
  for (const auto& layer : manifest_.layers) info.layers.push_back(layer.digest);
  return info;
}

errors::Result<utils::ImageConfig> Image::OCIConfig() {
  auto raw = source_->GetConfig(manifest_.config);
  if (!raw) return errors::Fail(raw.error());
  auto config = utils::ParseImageConfig(*raw);
  if (!config) {
    return errors::Fail(ErrInvalidImageConfig.Wrap(config.error(), ref_->StringWithinTransport()));
  }
  return config;
}

}  // namespace quorle::runtime

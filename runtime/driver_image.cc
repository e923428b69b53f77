/*
 * Turns an image name into a driver image backed by a shared, parsed reference. Digest, Inspect
 * and WriteTo each open the image for themselves, so calls share no open image and two calls may
 * see different content under a moving tag.
 */
#include "runtime/driver_image.h"

#include "utils/image_config.h"
#include "utils/unpack.h"

namespace quorle::runtime {

namespace {

class ReferencedImage : public DriverImage {
 public:
  explicit ReferencedImage(std::shared_ptr<const ImageReference> ref) : ref_(std::move(ref)) {}

  errors::Result<runtime::Digest> Digest() const override {
    auto info = Inspect();
    if (!info) return errors::Fail(info.error());
    // Only layer digests count: images that differ just in their environment get equal digests.
    return ComputeDigest(info->layers);
  }

  errors::Result<ImageInspectInfo> Inspect() const override {
    auto image = Image::Open(ref_);
    if (!image) return errors::Fail(image.error());
    return (*image)->Inspect();
  }

  std::string Name() const override {
    std::string name = ref_->StringWithinTransport();
    if (name.starts_with("//")) name.erase(0, 2);
    return name;
  }

  errors::Error WriteTo(const std::string& path) const override {
    auto image = Image::Open(ref_);
    if (!image) return image.error();
    if (auto err = utils::UnpackImage(**image, path)) return err;
    auto config = (*image)->OCIConfig();
    if (!config) return config.error();
    // Written last, so a failed unpack never leaves a new configuration beside a partial tree.
    return utils::WriteImageConfig(*config, path + ".json");
  }

 private:
  std::shared_ptr<const ImageReference> ref_;
};

}  // namespace

errors::Result<std::shared_ptr<const DriverImage>> NewDriverImage(std::string_view name) {
  auto ref = ParseImageName(name);
  if (!ref) return errors::Fail(ref.error());
  return std::make_shared<ReferencedImage>(std::move(*ref));
}

}  // namespace quorle::runtime

// The image storage: installed driver images, unpacked below the daemon's storage root.
//
// The directory tree is the only record. Under <root>/images, each image has a base directory
// named by its storage name (DriverImage::Name, which may span several levels, as in
// images/quorle/python-driver:latest/); an image is installed when its base directory holds
// exactly one subdirectory, its root file system, named by the image's digest in hex, with the
// image configuration beside it in "<digest>.json". No subdirectory means not installed; more
// than one means the storage is dirty for that image, which nothing here repairs.
//
// An install is written into a private directory below <root>/tmp and renamed into place only
// once complete, configuration file included: an install that fails, or a process that dies
// half-way, never leaves anything that looks installed, and an update that fails leaves the
// installed copy as it was.
//
// `Storage` holds no lock and keeps no state in memory. Readers may run at any time; callers
// serialise installs and removals of the same image.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "errors/error.h"
#include "runtime/digest.h"
#include "runtime/driver_image.h"
#include "sdk/manifest/manifest.h"

namespace quorle::runtime {

inline const errors::Kind ErrDirtyDriverStorage = errors::NewKind("dirty driver storage");
inline const errors::Kind ErrDriverNotInstalled = errors::NewKind("driver not installed");
// A storage name that would place the image outside the images directory.
inline const errors::Kind ErrInvalidStorageName =
    errors::NewKind("invalid storage name %q: it leaves the images directory");

// What an installed image is.
struct DriverImageStatus {
  // The storage name, all of its components ("quorle/python-driver:latest").
  std::string reference;
  // The root file system's directory name decoded from hex.
  runtime::Digest digest;
  // The driver manifest shipped at the top of the image's root file system.
  std::shared_ptr<const manifest::Manifest> manifest;
};

class Storage {
 public:
  // A storage on the daemon's storage root `root`; images live in root + "/images". Every image
  // installed gets the `mount_points` (paths in its root file system; those ending with "/" are
  // directories, the others files) where it lacks them, before it is moved into place: the
  // containers that run it mount there and never write into the installed tree.
  explicit Storage(std::string root, std::vector<std::string> mount_points = {});

  // Makes sure `image` is installed. Without `update`, an installed image is left as it is and
  // nothing is fetched. With `update`, the image is fetched again and replaces the installed
  // copy, also when its digest is unchanged. A dirty image fails with ErrDirtyDriverStorage.
  errors::Error Install(const DriverImage& image, bool update);
  // The path of the image's root file system; ErrDriverNotInstalled or ErrDirtyDriverStorage.
  errors::Result<std::string> RootFS(const DriverImage& image) const;
  // The image's status, read from its root file system's manifest.toml.
  errors::Result<DriverImageStatus> Status(const DriverImage& image) const;
  // Deletes the image's root file system; its base directory and configuration file stay.
  errors::Error Remove(const DriverImage& image);
  // Every installed image, in storage-name order. A dirty image or an unreadable manifest fails
  // the whole list.
  errors::Result<std::vector<DriverImageStatus>> List() const;

  const std::string& ImagesPath() const { return path_; }

 private:
  errors::Result<std::string> BasePath(const DriverImage& image) const;

  std::string root_;
  std::string path_;
  std::vector<std::string> mount_points_;
};

}  // namespace quorle::runtime

// Unpacking of driver image layers into a root file system.
//
// An image's layers are applied one after the other, base layer first, to a destination
// directory. Each layer is a tar stream (gzip-compressed for registry images, plain for images
// exported by the Docker Engine) that is decoded and written while it is read: download, digest
// check and unpacking overlap, and no copy of a layer is kept anywhere.
//
// Path safety. Every path that unpacking creates, writes, links, removes or re-times lies inside
// the destination. Entry names are cleaned lexically and refused when they climb out; symbolic
// and hard links are refused when their target does; and every file-system operation is made
// relative to a directory opened with the kernel's RESOLVE_IN_ROOT, so a symbolic link written by
// an earlier entry or layer (say "etc" -> "/etc") resolves as if the destination were the root
// directory and never reaches the host's files.
//
// Layer semantics: a later entry replaces what is at its path (a non-empty directory excepted);
// a whiteout entry ".wh.NAME" deletes NAME; an opaque marker ".wh..wh..opq" hides everything the
// earlier layers put in its directory; devices, FIFOs and sockets are skipped; owners and
// extended attributes are not applied (everything belongs to the unpacking user); directories get
// the modification time of their entry once the whole layer is written.
//
// None of these functions keep state between calls. One call works on one destination; callers
// must not unpack into the same destination from two calls at once. `UntarGzip` inflates on a
// helper thread of its own, which reads the stream while the call lasts and is joined before it
// returns.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "errors/error.h"

namespace quorle::utils {

// Failures of unpacking, in the order an unpack can meet them.
inline const errors::Kind ErrUnsupportedTransport = errors::NewKind("unsupported transport: %s");
inline const errors::Kind ErrGzipReader = errors::NewKind("error creating gzip reader");
inline const errors::Kind ErrAdvancingTar = errors::NewKind("error advancing tar stream");
inline const errors::Kind ErrOutside = errors::NewKind("%q is outside of %q");
inline const errors::Kind ErrDuplicateEntry = errors::NewKind("duplicate entry for %s");
inline const errors::Kind ErrInvalidWhiteout = errors::NewKind("invalid whiteout %q");
inline const errors::Kind ErrDeleteWhiteout = errors::NewKind("unable to delete whiteout path");
inline const errors::Kind ErrOpenFile = errors::NewKind("unable to open file");
inline const errors::Kind ErrCopy = errors::NewKind("unable to copy");
inline const errors::Kind ErrInvalidHardlink = errors::NewKind("invalid hardlink %q -> %q");
inline const errors::Kind ErrInvalidSymlink = errors::NewKind("invalid symlink %q -> %q");
inline const errors::Kind ErrCreateDirectory = errors::NewKind("error creating directory");
inline const errors::Kind ErrChangeTime = errors::NewKind("error changing time");
// Layer blobs are checked against the digest and size their image's manifest gives.
inline const errors::Kind ErrLayerDigest = errors::NewKind("layer %s: unsupported digest");
inline const errors::Kind ErrLayerDigestMismatch =
    errors::NewKind("layer %s: content has digest %s");
inline const errors::Kind ErrLayerSizeMismatch =
    errors::NewKind("layer %s: content has %d bytes, expected %d");

// A stream of bytes read front to back, such as a layer blob arriving from a registry.
// Not safe for concurrent use.
class ByteReader {
 public:
  virtual ~ByteReader() = default;
  // Reads at most `size` (> 0) bytes into `buffer` and returns how many were read; 0 means the
  // end of the stream and nothing else. A failure (network, disk) is returned as an error, after
  // which the reader is not read again.
  virtual errors::Result<size_t> Read(void* buffer, size_t size) = 0;
};

// A reader over bytes held in memory; `data` must outlive the reader.
class MemoryReader : public ByteReader {
 public:
  explicit MemoryReader(std::string_view data) : data_(data) {}
  errors::Result<size_t> Read(void* buffer, size_t size) override;

 private:
  std::string_view data_;
};

// A reader over an open file descriptor, which the reader owns and closes.
class FdReader : public ByteReader {
 public:
  explicit FdReader(int fd) : fd_(fd) {}
  ~FdReader() override;
  FdReader(const FdReader&) = delete;
  FdReader& operator=(const FdReader&) = delete;
  // Opens `path` for reading.
  static errors::Result<std::unique_ptr<FdReader>> Open(const std::string& path);
  errors::Result<size_t> Read(void* buffer, size_t size) override;

 private:
  int fd_;
};

// One layer of an image as its manifest describes it.
struct LayerInfo {
  // "sha256:" and 64 lower-case hex digits: the SHA-256 of the blob exactly as the image source
  // serves it (compressed for "docker", the plain tar for "docker-daemon").
  std::string digest;
  // The blob's size in bytes, or -1 when the manifest doesn't give it.
  int64_t size = -1;
};

// Whether `digest` has the form of LayerInfo::digest: "sha256:" and 64 lower-case hex digits.
bool IsSha256Digest(std::string_view digest);

// Access to the blobs of one image. Destroying it releases everything it holds (connections,
// temporary copies of an exported image).
class ImageSource {
 public:
  virtual ~ImageSource() = default;
  // Opens the blob of `layer` as a stream. At most one blob stream is open at a time: the caller
  // destroys the previous one before opening the next.
  virtual errors::Result<std::unique_ptr<ByteReader>> GetBlob(const LayerInfo& layer) = 0;
};

// What unpacking needs of an open image: its transport, its layers and a way to read them.
class LayeredImage {
 public:
  virtual ~LayeredImage() = default;
  // The name of the image reference's transport: "docker", "docker-daemon", "oci", ...
  virtual std::string TransportName() const = 0;
  // The image's layers, base layer first.
  virtual std::vector<LayerInfo> Layers() const = 0;
  // Opens a new source for the image's blobs (besides any the image object holds).
  virtual errors::Result<std::unique_ptr<ImageSource>> NewImageSource() const = 0;
};

// Applies one layer, read from `stream`, to the directory `destination`, which must exist.
using LayerUnpacker = errors::Error (*)(const std::string& destination, ByteReader& stream);

// Writes the image's root file system into `destination` (created with its missing parents
// when it doesn't exist): chooses the layer unpacker by the image's transport, opens a
// new image source and applies each layer in order. Each blob is checked against its layer's
// digest and size as it is read; a blob that doesn't match fails the unpack
// (ErrLayerDigestMismatch once its end is reached, ErrLayerSizeMismatch as soon as it runs
// long), so the caller must treat a failed unpack's destination as garbage. An unsupported
// transport fails before anything is read or written. The first failure ends the unpack; what was
// written stays.
errors::Error UnpackImage(const LayeredImage& image, const std::string& destination);

// The layer unpacker of a transport: `UntarGzip` for "docker", `Untar` for "docker-daemon";
// ErrUnsupportedTransport for any other name.
errors::Result<LayerUnpacker> GetLayerUnpacker(std::string_view transport);

// Applies a gzip-compressed tar layer. Data that isn't gzip fails with ErrGzipReader.
errors::Error UntarGzip(const std::string& destination, ByteReader& stream);

// Applies a plain tar layer.
errors::Error Untar(const std::string& destination, ByteReader& stream);

}  // namespace quorle::utils

// Image names and the references they hold.
//
// A driver image is named by one string, transport ":" reference, such as
// "docker://quorle/python-driver:latest" (a Docker registry) or
// "docker-daemon:quorle/python-driver:latest" (the local Docker Engine). `ParseImageName` splits
// it, finds the transport and lets the transport parse its reference. Six transports are known;
// only "docker" and "docker-daemon" can open images, the others parse their reference and refuse
// to open it.
//
// References are immutable values, safe to share between threads.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "errors/error.h"

namespace quorle::runtime {

class ImageSource;

inline const errors::Kind ErrImageNameNoColon =
    errors::NewKind("Invalid image name \"%s\", expected colon-separated transport:reference");
inline const errors::Kind ErrImageNameTransport =
    errors::NewKind("Invalid image name \"%s\", unknown transport \"%s\"");
// A Docker reference that breaks the grammar; the cause says where.
inline const errors::Kind ErrInvalidReference = errors::NewKind("invalid reference %q");
inline const errors::Kind ErrDockerNoSlashes =
    errors::NewKind("docker: image reference %s does not start with \"//\"");
inline const errors::Kind ErrTagAndDigest =
    errors::NewKind("docker: references with both a tag and digest are not supported: %s");
inline const errors::Kind ErrDaemonNoTag =
    errors::NewKind("docker-daemon: reference %s has neither a tag nor a digest");
inline const errors::Kind ErrUnsupportedSource =
    errors::NewKind("images of transport %q cannot be opened");

// The public registry used when a reference names none, its older alias, and the host that
// serves its API.
inline constexpr std::string_view kDefaultDomain = "docker.io";
inline constexpr std::string_view kLegacyDefaultDomain = "index.docker.io";
inline constexpr std::string_view kDefaultRegistryHost = "registry-1.docker.io";

// A normalised Docker image reference: registry domain, repository path, tag and digest.
// "alpine" reads as docker.io/library/alpine.
struct DockerReference {
  std::string domain;  // "docker.io", "127.0.0.1:5000"
  std::string path;    // "library/alpine", "quorle/python-driver"
  std::string tag;     // "" when none
  std::string digest;  // "sha256:<64 hex>", "" when none

  // domain "/" path.
  std::string Name() const;
  // The full form: Name, then ":" tag and "@" digest when present.
  std::string String() const;
  // The short form people write: without "docker.io/" and without "library/" for one-component
  // repositories of the default registry.
  std::string FamiliarString() const;
};

// Parses a Docker reference as people write it and normalises it. No default tag is added.
errors::Result<DockerReference> ParseDockerReference(std::string_view text);

// A parsed image reference within its transport.
class ImageReference {
 public:
  virtual ~ImageReference() = default;
  // The transport's name: "docker", "docker-daemon", "docker-archive", "dir", "oci", "ostree".
  virtual std::string TransportName() const = 0;
  // The reference's text within its transport, such as "//quorle/python-driver:latest".
  virtual std::string StringWithinTransport() const = 0;
  // Opens a new source of the image's manifest and blobs. The caller owns it; destroying it
  // releases everything it holds (connections, spooled copies).
  virtual errors::Result<std::unique_ptr<ImageSource>> NewImageSource() const = 0;
};

// Parses "transport:reference". Fails with ErrImageNameNoColon or ErrImageNameTransport, or
// with the transport's own parse error unchanged.
errors::Result<std::shared_ptr<const ImageReference>> ParseImageName(std::string_view name);

}  // namespace quorle::runtime

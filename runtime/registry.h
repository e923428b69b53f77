// The "docker" transport: images in a Docker registry (Registry HTTP API V2, over HTTPS).
//
// Opening a source pings the registry and authenticates as it asks: with a bearer token from its
// token service (WWW-Authenticate: Bearer realm=...,service=...,scope=...), or with basic
// credentials; credentials come from the Docker client configuration (credentials.h). Manifests
// are read in the Docker v2 schema 2 and OCI forms; a manifest list or OCI index is resolved to
// linux/amd64. Every manifest and configuration is checked against its digest; layer blobs are
// streamed and checked by their reader (utils/unpack.h).
//
// TLS is always verified, against the system's CAs and the registry's own directory of CA files
// (TransportSettings::certs_dir / "<host[:port]>" / "*.crt").
#pragma once

#include <memory>

#include "errors/error.h"
#include "runtime/image.h"
#include "runtime/reference.h"

namespace quorle::runtime {

// The registry answered with an error status.
inline const errors::Kind ErrRegistryStatus = errors::NewKind("%s %s: status %d (%s)");
// Authentication was refused or impossible.
inline const errors::Kind ErrRegistryAuth = errors::NewKind("authenticating to %s");
inline const errors::Kind ErrUnsupportedManifest =
    errors::NewKind("unsupported manifest type %q of %s");
inline const errors::Kind ErrNoPlatform =
    errors::NewKind("no linux/amd64 image in the manifest list of %s");
inline const errors::Kind ErrUnsupportedLayer =
    errors::NewKind("layer %s has media type %q; only gzip-compressed tar layers are supported");

// Opens a source of `ref` on its registry: pings it and authenticates.
errors::Result<std::unique_ptr<ImageSource>> NewRegistrySource(const DockerReference& ref);

}  // namespace quorle::runtime

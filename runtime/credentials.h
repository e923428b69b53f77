// Registry credentials from the Docker client configuration.
//
// Credentials are read the way the Docker client stores them: the "auths" object of
// ~/.docker/config.json, or, when that file doesn't exist, the older ~/.dockercfg. Each entry is
// keyed by registry host (optionally with a scheme and a path, as in
// "https://index.docker.io/v1/") and holds "auth", the base64 of "user:password". Credential
// helpers and stores are not consulted.
//
// Credentials are secrets: they are never logged nor put into an error's text.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "errors/error.h"

namespace quorle::runtime {

inline const errors::Kind ErrCredentialsFile =
    errors::NewKind("reading registry credentials from %s");

struct Credentials {
  std::string username;
  std::string password;
};

// The credentials for registry `domain` ("docker.io", "127.0.0.1:5000"), or none. Fails only
// when a configuration file exists and cannot be read or decoded.
errors::Result<std::optional<Credentials>> LookupCredentials(std::string_view domain);

// Standard base64 (with padding); decoding fails on anything else.
std::string Base64Encode(std::string_view data);
std::optional<std::string> Base64Decode(std::string_view text);

}  // namespace quorle::runtime

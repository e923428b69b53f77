// The driver manifest: "manifest.toml" at the top of every driver image's file system.
//
// It names the driver's language, its version, build time and maturity, what its trees lose, a
// short documentation, and the operating system and native language versions it runs on. The
// image storage reads it to report installed drivers; driver images are built with one.
//
// The TOML form, keys in this order:
//
//   language = "python"
//   version = "1.2.0"                # left out when empty
//   build = 2019-03-01T10:20:30Z     # left out when absent
//   status = "beta"
//   loss = ["formatting", "comments"]
//
//   [documentation]
//     description = "..."            # left out when empty
//     caveats = "..."                # left out when empty
//
//   [runtime]
//     os = "alpine"
//     native_version = ["3.6"]
//     toolchain_version = "12.2"     # the compiler the driver itself was built with
//
// Keys the record doesn't know are ignored when reading. Values are plain data; a `Manifest` is
// safe to share between threads as long as nobody changes it.
#pragma once

#include <chrono>
#include <istream>
#include <optional>
#include <ostream>
#include <string>
#include <string_view>
#include <vector>

#include "errors/error.h"

namespace quorle::manifest {

// Free texts: no fixed set of values is enforced.
using DevelopmentStatus = std::string;  // "alpha", "beta", "stable", ...
using InformationLoss = std::string;    // "formatting", "comments", ...

// The base container image of an operating system name: "alpine" gives "alpine:3.6", "debian"
// gives "debian:jessie-slim", anything else (other spellings included) the empty text.
std::string AsImage(std::string_view os);

// Versions of the native language a driver supports.
struct Versions : std::vector<std::string> {
  using std::vector<std::string>::vector;
  // The versions joined by ":"; empty for none.
  std::string String() const;
};

struct DocumentationTable {
  std::string description;
  std::string caveats;
  bool operator==(const DocumentationTable&) const = default;
};

struct RuntimeTable {
  std::string os;  // see AsImage
  Versions native_version;
  std::string toolchain_version;
  bool operator==(const RuntimeTable&) const = default;
};

using BuildTime = std::chrono::sys_time<std::chrono::nanoseconds>;

struct Manifest {
  std::string language;
  std::string version;
  std::optional<BuildTime> build;
  DevelopmentStatus status;
  std::vector<InformationLoss> information_loss;
  DocumentationTable documentation;
  RuntimeTable runtime;

  // Reads one TOML document into the record (members it doesn't set keep their values). Fails
  // when the text isn't TOML or a key has a value of the wrong type.
  errors::Error Decode(std::istream& in);
  // Writes the record as TOML, nested tables indented by two spaces. Fails when the stream does.
  errors::Error Encode(std::ostream& out) const;

  bool operator==(const Manifest&) const = default;
};

// Opens the file `path` and decodes it; returns the manifest, or the error of opening or
// decoding.
errors::Result<Manifest> Load(const std::string& path);

}  // namespace quorle::manifest

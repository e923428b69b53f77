// The image configuration file beside each installed root file system.
//
// An installed driver image keeps its OCI image configuration (version 1 of the image format) in
// the file "<root file system path>.json", written as compact JSON and one newline. The container
// factory reads the "Env" list of "config" from it; everything else is kept so that the file
// tells what was installed.
//
// Times are kept as the RFC 3339 text the image gave, so a configuration read back is equal to
// the one written. Empty members are left out when writing, as the image format's own encoder
// does; "architecture", "os" and "rootfs" are always written. Keys unknown to the record are
// ignored when reading.
#pragma once

#include <map>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "errors/error.h"

namespace quorle::utils {

// The "config" member: how a container of the image is run.
struct ContainerConfig {
  std::string user;
  std::set<std::string> exposed_ports;  // "80/tcp", ...; a JSON object with empty values
  std::vector<std::string> env;         // "NAME=value"
  std::vector<std::string> entrypoint;
  std::vector<std::string> cmd;
  std::set<std::string> volumes;  // a JSON object with empty values
  std::string working_dir;
  std::map<std::string, std::string> labels;
  std::string stop_signal;

  bool operator==(const ContainerConfig&) const = default;
};

// The "rootfs" member: the layers' uncompressed digests.
struct ImageRootFS {
  std::string type;                   // "layers"
  std::vector<std::string> diff_ids;  // "sha256:<hex>", base layer first

  bool operator==(const ImageRootFS&) const = default;
};

// One "history" entry.
struct HistoryEntry {
  std::string created;  // RFC 3339, empty when absent
  std::string created_by;
  std::string author;
  std::string comment;
  bool empty_layer = false;

  bool operator==(const HistoryEntry&) const = default;
};

// The OCI image configuration.
struct ImageConfig {
  std::string created;  // RFC 3339, empty when absent
  std::string author;
  std::string architecture;
  std::string os;
  ContainerConfig config;
  ImageRootFS rootfs;
  std::vector<HistoryEntry> history;

  bool operator==(const ImageConfig&) const = default;
};

// Decodes one JSON value holding an image configuration; what follows the value is ignored. A
// member of the wrong type, or text that isn't JSON, is an error naming what was wrong.
errors::Result<ImageConfig> ParseImageConfig(std::string_view json);

// The compact JSON form of `config`, without a trailing newline.
std::string EncodeImageConfig(const ImageConfig& config);

// Writes `config` to `path` as compact JSON and one newline, creating the file (mode 0666 less
// the file-creation mask) or truncating it. Write and close failures are returned.
errors::Error WriteImageConfig(const ImageConfig& config, const std::string& path);

// Reads the configuration that WriteImageConfig wrote (or any OCI image configuration).
errors::Result<ImageConfig> ReadImageConfig(const std::string& path);

}  // namespace quorle::utils

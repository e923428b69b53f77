/*
 * Converts image configurations between a plain record and JSON, and moves that JSON to and from
 * files. Reading goes from `ReadImageConfig` through `ParseImageConfig` to `FromJson`, whose
 * helpers throw on a wrong type; the exception becomes an error result in `ParseImageConfig`.
 * Writing goes from `WriteImageConfig` through `EncodeImageConfig` to `ToJson`. The two directions
 * must stay in step: a member added to one and not the other is lost in a round trip.
 */
#include "utils/image_config.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <nlohmann/json.hpp>
#include <sstream>

#include "base/write_all.h"

namespace quorle::utils {

namespace {

using nlohmann::json;
// Written members keep the order they are added in.
using ojson = nlohmann::ordered_json;

// Reading: every member is optional; a member of the wrong type is an error naming its key.

void ReadString(const json& j, const char* key, std::string& out) {
  auto it = j.find(key);
  // Null counts as absent here and in the other helpers, so a member such as "Cmd":null leaves the
  // record's default in place.
  if (it == j.end() || it->is_null()) return;
  if (!it->is_string()) throw std::invalid_argument(std::string(key) + ": not a string");
  out = it->get<std::string>();
}

void ReadStrings(const json& j, const char* key, std::vector<std::string>& out) {
  auto it = j.find(key);
  if (it == j.end() || it->is_null()) return;
  if (!it->is_array()) throw std::invalid_argument(std::string(key) + ": not a list");
  // Strings before a bad one are already in `out` when this throws; that does no harm, as
  // `FromJson` drops the whole record with the exception.
  for (const auto& v : *it) {
    if (!v.is_string()) throw std::invalid_argument(std::string(key) + ": not a list of strings");
    out.push_back(v.get<std::string>());
  }
}

void ReadSet(const json& j, const char* key, std::set<std::string>& out) {
  auto it = j.find(key);
  if (it == j.end() || it->is_null()) return;
  if (!it->is_object()) throw std::invalid_argument(std::string(key) + ": not an object");
  // Only the keys matter: {"80/tcp":{}} adds "80/tcp", and the value's type is not checked.
  for (const auto& [k, v] : it->items()) out.insert(k);
}

void ReadMap(const json& j, const char* key, std::map<std::string, std::string>& out) {
  auto it = j.find(key);
  if (it == j.end() || it->is_null()) return;
  if (!it->is_object()) throw std::invalid_argument(std::string(key) + ": not an object");
  for (const auto& [k, v] : it->items()) {
    if (!v.is_string()) throw std::invalid_argument(std::string(key) + ": not a string map");
    out[k] = v.get<std::string>();
  }
}

// Returns a pointer into `j`, valid only while `j` lives unchanged, or nullptr when the member is
// absent or null.
const json* object(const json& j, const char* key) {
  auto it = j.find(key);
  if (it == j.end() || it->is_null()) return nullptr;
  if (!it->is_object()) throw std::invalid_argument(std::string(key) + ": not an object");
  return &*it;
}

ImageConfig FromJson(const json& j) {
  // Checked first so that a list or a bare value is refused here; the lookups below would simply
  // find nothing in it and yield an empty record.
  if (!j.is_object()) throw std::invalid_argument("image configuration is not an object");
  ImageConfig c;
  ReadString(j, "created", c.created);
  ReadString(j, "author", c.author);
  ReadString(j, "architecture", c.architecture);
  ReadString(j, "os", c.os);
  if (const json* cfg = object(j, "config")) {
    ReadString(*cfg, "User", c.config.user);
    ReadSet(*cfg, "ExposedPorts", c.config.exposed_ports);
    ReadStrings(*cfg, "Env", c.config.env);
    ReadStrings(*cfg, "Entrypoint", c.config.entrypoint);
    ReadStrings(*cfg, "Cmd", c.config.cmd);
    ReadSet(*cfg, "Volumes", c.config.volumes);
    ReadString(*cfg, "WorkingDir", c.config.working_dir);
    ReadMap(*cfg, "Labels", c.config.labels);
    ReadString(*cfg, "StopSignal", c.config.stop_signal);
  }
  if (const json* rootfs = object(j, "rootfs")) {
    ReadString(*rootfs, "type", c.rootfs.type);
    ReadStrings(*rootfs, "diff_ids", c.rootfs.diff_ids);
  }
  auto hist = j.find("history");
  if (hist != j.end() && !hist->is_null()) {
    if (!hist->is_array()) throw std::invalid_argument("history: not a list");
    for (const auto& h : *hist) {
      if (!h.is_object()) throw std::invalid_argument("history: not a list of objects");
      HistoryEntry e;
      ReadString(h, "created", e.created);
      ReadString(h, "created_by", e.created_by);
      ReadString(h, "author", e.author);
      ReadString(h, "comment", e.comment);
      auto empty = h.find("empty_layer");
      if (empty != h.end() && !empty->is_null()) {
        if (!empty->is_boolean()) throw std::invalid_argument("empty_layer: not a boolean");
        e.empty_layer = empty->get<bool>();
      }
      // An entry is kept even when none of its members were given, so the number and order of
      // entries match the source.
      c.history.push_back(std::move(e));
    }
  }
  return c;
}

// Writing: members in the image format's order; empty ones left out except those the format
// requires.

ojson EmptyObjects(const std::set<std::string>& keys) {
  // Starting from an explicit object makes an empty set come out as {} and not null. The set is
  // sorted, so the same keys give the same text each time.
  ojson o = ojson::object();
  for (const auto& k : keys) o[k] = ojson::object();
  return o;
}

// Builds the members in the order they are to appear in the text, so moving a line here changes
// the bytes written. What is left out equals the record's default, which is why a later read gives
// back an equal record.
ojson ToJson(const ImageConfig& c) {
  ojson j = ojson::object();
  if (!c.created.empty()) j["created"] = c.created;
  if (!c.author.empty()) j["author"] = c.author;
  j["architecture"] = c.architecture;
  j["os"] = c.os;
  ojson cfg = ojson::object();
  const ContainerConfig& k = c.config;
  if (!k.user.empty()) cfg["User"] = k.user;
  if (!k.exposed_ports.empty()) cfg["ExposedPorts"] = EmptyObjects(k.exposed_ports);
  if (!k.env.empty()) cfg["Env"] = k.env;
  if (!k.entrypoint.empty()) cfg["Entrypoint"] = k.entrypoint;
  if (!k.cmd.empty()) cfg["Cmd"] = k.cmd;
  if (!k.volumes.empty()) cfg["Volumes"] = EmptyObjects(k.volumes);
  if (!k.working_dir.empty()) cfg["WorkingDir"] = k.working_dir;
  if (!k.labels.empty()) cfg["Labels"] = k.labels;
  if (!k.stop_signal.empty()) cfg["StopSignal"] = k.stop_signal;
  // With no member set, "config" is dropped as a whole; reading then leaves a default
  // `ContainerConfig`.
  if (!cfg.empty()) j["config"] = std::move(cfg);
  // Both members are given even when empty, so a default record yields {"type":"","diff_ids":[]}.
  j["rootfs"] = ojson{{"type", c.rootfs.type}, {"diff_ids", c.rootfs.diff_ids}};
  if (!c.history.empty()) {
    ojson hist = ojson::array();
    for (const auto& h : c.history) {
      ojson e = ojson::object();
      if (!h.created.empty()) e["created"] = h.created;
      if (!h.created_by.empty()) e["created_by"] = h.created_by;
      if (!h.author.empty()) e["author"] = h.author;
      if (!h.comment.empty()) e["comment"] = h.comment;
      if (h.empty_layer) e["empty_layer"] = true;
      // An entry with nothing set is written as {}, which reads back as a default entry.
      hist.push_back(std::move(e));
    }
    j["history"] = std::move(hist);
  }
  return j;
}

}  // namespace

errors::Result<ImageConfig> ParseImageConfig(std::string_view text) {
  // Errors from the JSON library and from the helpers above all derive from std::exception, so one
  // handler covers them. For {"os":7} the text becomes "decode image configuration: os: not a
  // string".
  try {
    // One JSON value; whatever follows it is not read.
    std::istringstream in{std::string(text)};
    json j;
    in >> j;
    return FromJson(j);
  } catch (const std::exception& e) {
    return errors::Fail(
        errors::Error::Plain(std::string("decode image configuration: ") + e.what()));
  }
}

std::string EncodeImageConfig(const ImageConfig& config) {
  // Invalid UTF-8 in a text is replaced rather than failing the whole file.
  return ToJson(config).dump(-1, ' ', false, json::error_handler_t::replace);
}

errors::Error WriteImageConfig(const ImageConfig& config, const std::string& path) {
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
  if (fd < 0) return errors::Error::Errno(errno, "open " + path);
  errors::Error err = base::WriteAll(fd, EncodeImageConfig(config) + "\n", path);
  // The descriptor is closed whether or not the write worked. A close failure is reported only if
  // nothing failed earlier, so the first cause is the one returned.
  if (::close(fd) != 0 && !err) err = errors::Error::Errno(errno, "close " + path);
  return err;
}

errors::Result<ImageConfig> ReadImageConfig(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return errors::Fail(errors::Error::Errno(errno, "open " + path));
  std::string data;
  char buf[64 * 1024];
  errors::Error err;
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      // A signal arriving before any data was read is no failure; the read is tried again.
      if (errno == EINTR) continue;
      err = errors::Error::Errno(errno, "read " + path);
      break;
    }
    // A short read is normal, so only 0 marks the end of the file.
    if (n == 0) break;
    data.append(buf, static_cast<size_t>(n));
  }
  if (::close(fd) != 0 && !err) err = errors::Error::Errno(errno, "close " + path);
  if (err) return errors::Fail(err);
  // The newline that ends a written file needs no stripping, since parsing stops after the first
  // value.
  return ParseImageConfig(data);
}

}  // namespace quorle::utils

/*
 * Exports an image from the local Docker Engine and serves it as an ImageSource. NewEngineSource
 * makes a temporary directory and runs Load, which inspects the image, spools the save archive to
 * disk and builds a manifest from its manifest.json and configuration. After that GetManifest
 * answers from memory, while GetConfig and GetBlob read the spooled files. These calls depend on
 * what Load filled in, so a source is handed out only once Load has succeeded.
 */
#include "runtime/docker_daemon.h"

#include <archive.h>
#include <archive_entry.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <map>
#include <nlohmann/json.hpp>

#include "base/temp_dir.h"
#include "base/unique_fd.h"
#include "runtime/digest.h"
#include "runtime/http.h"
#include "runtime/transport_settings.h"
#include "sdk/server/logger.h"

namespace quorle::runtime {

namespace {

// Requests travel over the Engine's Unix socket, set in EngineRequest, so the host here only
// completes the URL.
constexpr std::string_view kApi = "http://localhost/v1.22";

// Takes the Engine's own explanation out of a JSON error body. A body that is not JSON, or has no
// "message" string, gives a general text instead.
std::string EngineMessage(const std::string& body) {
  auto doc = nlohmann::json::parse(body, nullptr, false);
  if (doc.is_object() && doc.contains("message") && doc["message"].is_string()) {
    return doc["message"].get<std::string>();
  }
  return "unexpected status";
}

HttpRequest EngineRequest(const std::string& path) {
  const auto& settings = DefaultTransportSettings();
  HttpRequest r;
  r.url = std::string(kApi) + path;
  r.unix_socket = settings.engine_socket;
  r.connect_timeout = settings.connect_timeout;
  r.stall_timeout = settings.stall_timeout;
  return r;
}

// Reads a spooled member into memory, up to `limit` bytes.
errors::Result<std::string> ReadFile(const std::string& path, size_t limit) {
  int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return errors::Fail(errors::Error::Errno(errno, "open " + path));
  std::string out;
  char buf[65536];
  for (;;) {
    ssize_t n = read(fd, buf, sizeof buf);
    if (n < 0) {
      // The close below may change errno, so the read's error is saved first.
      int err = errno;
      close(fd);
      return errors::Fail(errors::Error::Errno(err, "read " + path));
    }
    if (n == 0) break;
    // Checking before the append keeps the result within the limit. A file of exactly that size is
    // still accepted.
    if (out.size() + n > limit) {
      close(fd);
      return errors::Fail(
          errors::Error::Plain(path + ": larger than " + std::to_string(limit) + " bytes"));
    }
    out.append(buf, n);
  }
  close(fd);
  return out;
}

// "sha256:<hex>" when a save archive's member name carries the digest of its content.
std::string ConfigDigestFromName(std::string_view name) {
  // Only lower-case digits qualify, matching what BlobDigest produces, since the two are later
  // compared as plain strings.
  auto is_hex = [](std::string_view h) {
    return h.size() == 64 && std::all_of(h.begin(), h.end(), [](char c) {
             return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f');
           });
  };
  if (name.ends_with(".json") && is_hex(name.substr(0, name.size() - 5))) {
    return "sha256:" + std::string(name.substr(0, 64));
  }
  // The prefix "blobs/sha256/" is 13 characters long, so what follows it must be exactly the 64
  // digits.
  if (name.starts_with("blobs/sha256/") && is_hex(name.substr(13))) {
    return "sha256:" + std::string(name.substr(13));
  }
  return "";
}

// Feeds an HTTP response body to libarchive in chunks. The callback can only return -1 on failure,
// so the real cause is kept in `error` for Spool to report in place of libarchive's message. The
// buffer lives in the struct because libarchive goes on reading it after the callback has
// returned.
struct ArchiveReader {
  HttpResponse* response;
  char buffer[65536];
  errors::Error error;

  static la_ssize_t Read(archive*, void* user, const void** out) {
    auto* self = static_cast<ArchiveReader*>(user);
    auto n = self->response->Read(self->buffer, sizeof self->buffer);
    if (!n) {
      self->error = n.error();
      return -1;
    }
    *out = self->buffer;
    // A count of zero, at the end of the body, tells libarchive that the input is finished.
    return static_cast<la_ssize_t>(*n);
  }
};

class EngineSource : public ImageSource {
 public:
  EngineSource(std::string name, base::TempDir dir)
      : name_(std::move(name)), dir_(std::move(dir)) {}

  // Inspects and exports the image into the temporary directory and reads its manifest.
  errors::Error Load() {
    // The inspection comes first because its image ID may be needed later to verify the
    // configuration.
    auto inspect = Get("/images/" + name_ + "/json");
    if (!inspect) return inspect.error();
    auto body = (*inspect)->ReadAll(kMaxManifestSize);
    if (!body) return body.error();
    auto info = nlohmann::json::parse(*body, nullptr, false);
    if (!info.is_object() || !info.contains("Id") || !info["Id"].is_string()) {
      return Fail("the Engine's inspection record has no image ID");
    }
    image_id_ = info["Id"].get<std::string>();

    auto save = Get("/images/" + name_ + "/get");
    if (!save) return save.error();
    // The whole archive is spooled before anything is looked up, so the position of manifest.json
    // among the members does not matter.
    if (auto err = Spool(**save)) return err;
    server::Process().Debugf("exported image %s from the Docker Engine into %s", name_,
                             dir_.path());

    auto manifest_file = members_.find("manifest.json");
    if (manifest_file == members_.end()) return Fail("no manifest.json in the archive");
    auto raw = ReadFile(manifest_file->second, kMaxManifestSize);
    if (!raw) return raw.error();
    auto doc = nlohmann::json::parse(*raw, nullptr, false);
    if (!doc.is_array() || doc.empty() || !doc[0].is_object()) {
      return Fail("manifest.json is not a list of images");
    }
    // Only the first image in the list is used.
    const auto& entry = doc[0];
    if (!entry.contains("Config") || !entry["Config"].is_string() || !entry.contains("Layers") ||
        !entry["Layers"].is_array()) {
      return Fail("manifest.json names no configuration or layers");
    }
    // Names from manifest.json are looked up in the member map and never opened as paths, so they
    // can reach nothing but spooled files.
    auto config_file = members_.find(entry["Config"].get<std::string>());
    if (config_file == members_.end()) return Fail("the configuration is missing");
    config_path_ = config_file->second;
    auto config_raw = ReadFile(config_path_, kMaxConfigSize);
    if (!config_raw) return config_raw.error();
    // The archive names the configuration by its digest ("<hex>.json", or "blobs/sha256/<hex>"
    // in the OCI form of newer Engines); else the image ID is that digest.
    std::string expected = ConfigDigestFromName(entry["Config"].get<std::string>());
    // A name such as "config.json" carries no digest, so the content must then hash to the image
    // ID.
    if (expected.empty()) expected = image_id_;
    if (std::string got = BlobDigest(*config_raw); got != expected) {
      return ErrBlobDigestMismatch.New("configuration", expected, got);
    }
    // This manifest is assembled here rather than read from the archive, with sizes taken from the
    // spooled files.
    manifest_.media_type = "application/vnd.docker.distribution.manifest.v2+json";
    manifest_.config = {expected, static_cast<int64_t>(config_raw->size())};
    auto config = nlohmann::json::parse(*config_raw, nullptr, false);
    // Stays null when the configuration has no "rootfs" object, which the array check below turns
    // into an error. A "rootfs" without "diff_ids" yields an empty list, accepted only if there
    // are no layers either.
    nlohmann::json diff_ids;
    if (config.is_object() && config.contains("rootfs") && config["rootfs"].is_object()) {
      diff_ids = config["rootfs"].value("diff_ids", nlohmann::json::array());
    }
    if (!diff_ids.is_array() || diff_ids.size() != entry["Layers"].size()) {
      return Fail("the configuration's diff_ids don't match the layers");
    }
    // The two lists are paired by position: diff_ids[0] belongs to Layers[0], and so on. The equal
    // lengths checked above keep both indexes in range, and the manifest keeps this order.
    for (size_t i = 0; i < diff_ids.size(); ++i) {
      if (!diff_ids[i].is_string() || !entry["Layers"][i].is_string()) {
        return Fail("malformed layer list");
      }
      auto file = members_.find(entry["Layers"][i].get<std::string>());
      if (file == members_.end()) return Fail("a layer is missing from the archive");
      struct stat st {};
      if (stat(file->second.c_str(), &st) != 0) {
        return errors::Error::Errno(errno, "stat " + file->second);
      }
      std::string digest = diff_ids[i].get<std::string>();
      manifest_.layers.push_back({digest, static_cast<int64_t>(st.st_size)});
      // A digest that occurs twice gets two manifest entries but one key here, holding the later
      // file.
      layer_files_[digest] = file->second;
    }
    return {};
  }

  std::string Tag() const override {
    // References by ID or digest contain a colon too. Without this check "app@sha256:12ab" would
    // report "12ab" as its tag.
    if (name_.starts_with("sha256:") || name_.find('@') != std::string::npos) return "";
    auto colon = name_.rfind(':');
    // "app:1.2" gives "1.2", and a name with no colon gives the empty string.
    return colon == std::string::npos ? "" : name_.substr(colon + 1);
  }

  errors::Result<ImageManifest> GetManifest() override { return manifest_; }

  errors::Result<std::string> GetConfig(const utils::LayerInfo& config) override {
    // The file is read and hashed again on each call and compared with the digest the caller
    // passes, so a LayerInfo other than the manifest's configuration fails with a mismatch.
    auto raw = ReadFile(config_path_, kMaxConfigSize);
    if (!raw) return errors::Fail(raw.error());
    if (std::string got = BlobDigest(*raw); got != config.digest) {
      return errors::Fail(ErrBlobDigestMismatch.New("configuration", config.digest, got));
    }
    return raw;
  }

  errors::Result<std::unique_ptr<utils::ByteReader>> GetBlob(
      const utils::LayerInfo& layer) override {
    // Only the digests Load recorded can be served. Each call opens the file anew, so a layer can
    // be read more than once.
    auto file = layer_files_.find(layer.digest);
    if (file == layer_files_.end()) {
      return errors::Fail(Fail("no layer " + layer.digest + " in the archive"));
    }
    auto reader = utils::FdReader::Open(file->second);
    if (!reader) return errors::Fail(reader.error());
    return std::unique_ptr<utils::ByteReader>(std::move(*reader));
  }

 private:
  // Ties a reason to the image name under ErrEngineArchive, the kind used for archives and records
  // whose content is not as expected.
  errors::Error Fail(std::string why) const {
    return ErrEngineArchive.Wrap(errors::Error::Plain(std::move(why)), name_);
  }

  errors::Result<std::unique_ptr<HttpResponse>> Get(const std::string& path) {
    auto response = HttpResponse::Start(EngineRequest(path));
    if (!response) return errors::Fail(response.error());
    if ((*response)->Status() != 200) {
      // At most 64 KiB of an error reply is read. If even that fails, the status is still
      // reported, with the general text as its message.
      auto body = (*response)->ReadAll(64 << 10);
      return errors::Fail(ErrEngineStatus.New("GET", path, (*response)->Status(),
                                              EngineMessage(body ? *body : "")));
    }
    return response;
  }

  // Writes each regular member of the save archive to its own file, named by number, so that no
  // member name ever becomes a path.
  errors::Error Spool(HttpResponse& response) {
    std::unique_ptr<archive, decltype(&archive_read_free)> a(archive_read_new(), archive_read_free);
    archive_read_support_format_tar(a.get());
    ArchiveReader reader{&response, {}, {}};
    if (archive_read_open(a.get(), &reader, nullptr, &ArchiveReader::Read, nullptr) != ARCHIVE_OK) {
      if (reader.error) return reader.error;
      return Fail(archive_error_string(a.get()));
    }
    // The index also advances for entries that are skipped, so file numbers may have gaps but
    // never repeat, as O_EXCL requires.
    for (int index = 0;; ++index) {
      archive_entry* entry = nullptr;
      int rc = archive_read_next_header(a.get(), &entry);
      if (rc == ARCHIVE_EOF) break;
      // ARCHIVE_WARN still delivers a usable entry, so only more serious results end the export.
      if (rc != ARCHIVE_OK && rc != ARCHIVE_WARN) {
        // A failed download also shows up as an archive error, so the transport's own error takes
        // precedence.
        if (reader.error) return reader.error;
        return Fail(archive_error_string(a.get()));
      }
      // Directories, links and other special entries get no file and no place in the member map.
      if (archive_entry_filetype(entry) != AE_IFREG) continue;
      // Leading "./" is removed so that "./manifest.json" is found under the plain name that Load
      // looks up.
      std::string name = archive_entry_pathname(entry);
      while (name.starts_with("./")) name.erase(0, 2);
      std::string path = dir_.path() + "/member-" + std::to_string(index);
      base::UniqueFd fd(open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600));
      if (!fd) return errors::Error::Errno(errno, "create " + path);
      int copied = archive_read_data_into_fd(a.get(), fd.get());
      // Closing before either result is checked releases the descriptor on every path, and a write
      // error that appears only at close is still caught below.
      int close_rc = fd.Close();
      if (copied != ARCHIVE_OK) {
        if (reader.error) return reader.error;
        return Fail(archive_error_string(a.get()));
      }
      if (close_rc != 0) return errors::Error::Errno(errno, "close " + path);
      // If a member name occurs twice, the later one replaces the earlier.
      members_[name] = path;
    }
    return {};
  }

  std::string name_;
  base::TempDir dir_;  // the save archive's members, spooled; removed with the source
  // The "Id" from the inspection record, which stands in as the expected configuration digest when
  // the member name has none.
  std::string image_id_;
  // Member name in the save archive -> its spooled file.
  std::map<std::string, std::string> members_;
  std::string config_path_;
  // Layer digest -> its spooled file.
  std::map<std::string, std::string> layer_files_;
  ImageManifest manifest_;
};

}  // namespace

errors::Result<std::unique_ptr<ImageSource>> NewEngineSource(const std::string& name) {
  auto dir = base::TempDir::Make("quorle-engine-");
  if (!dir) return errors::Fail(dir.error());
  auto source = std::make_unique<EngineSource>(name, std::move(*dir));
  // On failure the source is destroyed here together with its temporary directory, so a partial
  // export is not left behind.
  if (auto err = source->Load()) return errors::Fail(err);
  return std::unique_ptr<ImageSource>(std::move(source));
}

}  // namespace quorle::runtime

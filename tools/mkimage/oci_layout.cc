/*
 * Packs directory trees into gzip-compressed tar layers and ties them together with a
 * configuration, a manifest and an index as an OCI image layout. WriteImage runs WriteLayer for
 * each tree: TreeWriter feeds entries to libarchive, whose callback SinkWrite passes the tar bytes
 * to GzipSink for hashing, compression and writing. Blobs are named by the SHA-256 of their bytes,
 * which sets the order: layers before the configuration, that before the manifest, and the index
 * last.
 */
#include "tools/mkimage/oci_layout.h"

#include <archive.h>
#include <archive_entry.h>
#include <dirent.h>
#include <fcntl.h>
#include <openssl/evp.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <cerrno>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <nlohmann/json.hpp>
#include <vector>

#include "base/unique_fd.h"
#include "base/write_all.h"

namespace quorle::mkimage {

namespace {

using ojson = nlohmann::ordered_json;

constexpr char kManifestType[] = "application/vnd.oci.image.manifest.v1+json";
constexpr char kConfigType[] = "application/vnd.oci.image.config.v1+json";
constexpr char kLayerType[] = "application/vnd.oci.image.layer.v1.tar+gzip";
// The annotation that holds an image's tag in the index. WriteImage both writes it and looks for
// it when it replaces a tag.
constexpr char kRefName[] = "org.opencontainers.image.ref.name";

class Sha256 {
 public:
  Sha256() : ctx_(EVP_MD_CTX_new()) { EVP_DigestInit_ex(ctx_.get(), EVP_sha256(), nullptr); }
  void Update(const void* p, size_t n) { EVP_DigestUpdate(ctx_.get(), p, n); }
  // Ends the hash, so call it once and after the last Update. Each byte gives two lower-case
  // digits, high half first: 0xA7 becomes "a7", and the 32 bytes of a SHA-256 become 64
  // characters.
  std::string Hex() {
    unsigned char sum[EVP_MAX_MD_SIZE];
    unsigned int len = 0;
    EVP_DigestFinal_ex(ctx_.get(), sum, &len);
    static constexpr char kHex[] = "0123456789abcdef";
    std::string out;
    for (unsigned i = 0; i < len; ++i) {
      out += kHex[sum[i] >> 4];
      out += kHex[sum[i] & 15];
    }
    return out;
  }

 private:
  struct Free {
    void operator()(EVP_MD_CTX* c) const { EVP_MD_CTX_free(c); }
  };
  std::unique_ptr<EVP_MD_CTX, Free> ctx_;
};

// Receives the uncompressed tar stream: hashes it, compresses it with gzip and writes and hashes
// the compressed bytes.
class GzipSink {
 public:
  // Borrows fd; the caller keeps it open while the sink writes and closes it afterwards. A
  // constructor cannot return an error, so ok_ keeps the result for the first Write to report.
  GzipSink(int fd, std::string path) : fd_(fd), path_(std::move(path)) {
    // windowBits 15 + 16: a gzip wrapper whose header has no name and a zero time.
    ok_ = deflateInit2(&z_, Z_DEFAULT_COMPRESSION, Z_DEFLATED, 15 + 16, 8, Z_DEFAULT_STRATEGY) ==
          Z_OK;
  }
  ~GzipSink() { deflateEnd(&z_); }

  errors::Error Write(const void* data, size_t n) {
    if (!ok_) return errors::Error::Plain("gzip: initialisation failed");
    // Hashed before compression: a layer's diff ID covers the plain tar, its blob digest the gzip
    // bytes.
    diff_.Update(data, n);
    // zlib's next_in is not const by default, but deflate only reads from it. pump uses up the
    // input before it returns, so the caller's buffer is not needed afterwards.
    z_.next_in = static_cast<Bytef*>(const_cast<void*>(data));
    z_.avail_in = static_cast<uInt>(n);
    return pump(Z_NO_FLUSH);
  }
  // Writes what zlib still holds and the gzip trailer. Call it once, after the last Write and
  // before BlobHex or size(), which describe the complete blob only then.
  errors::Error Finish() { return pump(Z_FINISH); }

  std::string DiffHex() { return diff_.Hex(); }
  std::string BlobHex() { return blob_.Hex(); }
  int64_t size() const { return size_; }
  errors::Error error;  // the first write failure, reported after libarchive gives up

 private:
  errors::Error pump(int flush) {
    unsigned char out[64 * 1024];
    for (;;) {
      z_.next_out = out;
      z_.avail_out = sizeof out;
      int r = deflate(&z_, flush);
      // Z_BUF_ERROR is let through: it means that a call had nothing to do, as can happen when the
      // round before filled the buffer exactly.
      if (r == Z_STREAM_ERROR) return errors::Error::Plain("gzip: stream error");
      size_t have = sizeof out - z_.avail_out;
      if (have > 0) {
        blob_.Update(out, have);
        size_ += static_cast<int64_t>(have);
        if (auto err = base::WriteAll(
                fd_, std::string_view(reinterpret_cast<const char*>(out), have), path_))
          return err;
      }
      // When finishing, only the end of the stream stops the loop. Otherwise the input must be
      // used up and the output buffer must have room left, since a full buffer can mean that
      // deflate has more to hand out.
      if (flush == Z_FINISH ? r == Z_STREAM_END : z_.avail_in == 0 && z_.avail_out != 0) break;
    }
    return {};
  }

  int fd_;
  std::string path_;
  z_stream z_{};
  bool ok_ = false;
  Sha256 diff_, blob_;
  int64_t size_ = 0;
};

struct ArchiveFree {
  void operator()(struct archive* a) const { archive_write_free(a); }
};
struct EntryFree {
  void operator()(struct archive_entry* e) const { archive_entry_free(e); }
};

// Walks a tree in byte order of names and writes its entries.
class TreeWriter {
 public:
  TreeWriter(struct archive* a, std::string root, const ImageOptions& options)
      : a_(a), root_(std::move(root)), options_(options) {}

  // Writes what lies below rel, a path relative to the root and "" for the root itself, which gets
  // no entry of its own. A directory's entry comes before its content. The names are collected and
  // the directory closed before the descent, so a deep tree does not hold one open handle per
  // level.
  errors::Error Walk(const std::string& rel) {
    const std::string dir = rel.empty() ? root_ : root_ + "/" + rel;
    DIR* d = ::opendir(dir.c_str());
    if (d == nullptr) return errors::Error::Errno(errno, "open " + dir);
    std::vector<std::string> names;
    // readdir returns null both at the end and on failure, and only errno tells them apart. It is
    // cleared again after each name because the work in between may set it.
    errno = 0;
    while (dirent* e = ::readdir(d)) {
      std::string_view n = e->d_name;
      if (n != "." && n != "..") names.emplace_back(n);
      errno = 0;
    }
    // Saved before closedir, which may change errno.
    int err = errno;
    ::closedir(d);
    if (err != 0) return errors::Error::Errno(err, "read directory " + dir);
    // readdir's order depends on the file system. Sorting gives the same tree the same entry
    // order, and also settles which name of a hard-linked file comes first.
    std::sort(names.begin(), names.end());
    for (const auto& n : names) {
      const std::string child = rel.empty() ? n : rel + "/" + n;
      struct stat st;
      const std::string path = root_ + "/" + child;
      // lstat does not follow links, so a link to a directory is packed as a link and the walk
      // does not descend through it.
      if (::lstat(path.c_str(), &st) != 0) return errors::Error::Errno(errno, "stat " + path);
      if (auto e = entry(child, path, st)) return e;
      if (S_ISDIR(st.st_mode)) {
        if (auto e = Walk(child)) return e;
      }
    }
    return {};
  }

 private:
  // libarchive's codes fall from ARCHIVE_OK (0) through ARCHIVE_WARN (-20) to ARCHIVE_FATAL (-30),
  // so a warning counts as success here.
  errors::Error check(int r) {
    if (r >= ARCHIVE_WARN) return {};
    const char* text = archive_error_string(a_);
    return errors::Error::Plain(text ? text : "archive write failed");
  }

  errors::Error entry(const std::string& rel, const std::string& path, const struct stat& st) {
    // The tar format has no entry type for sockets, so they are left out without an error.
    if (S_ISSOCK(st.st_mode)) return {};
    std::unique_ptr<struct archive_entry, EntryFree> e(archive_entry_new());
    // The slash marks a directory. The temporary string lives until the call ends, and libarchive
    // keeps its own copy of the name.
    archive_entry_set_pathname(e.get(), S_ISDIR(st.st_mode) ? (rel + "/").c_str() : rel.c_str());
    archive_entry_set_mode(e.get(), st.st_mode);
    // Without this the IDs stay at a new entry's default of 0, which is root.
    if (options_.keep_owners) {
      archive_entry_set_uid(e.get(), st.st_uid);
      archive_entry_set_gid(e.get(), st.st_gid);
    }
    if (options_.mtime) {
      archive_entry_set_mtime(e.get(), *options_.mtime, 0);
    } else {
      archive_entry_set_mtime(e.get(), st.st_mtim.tv_sec, st.st_mtim.tv_nsec);
    }
    if (S_ISCHR(st.st_mode) || S_ISBLK(st.st_mode)) archive_entry_set_rdev(e.get(), st.st_rdev);
    if (S_ISLNK(st.st_mode)) {
      // Some file systems report a size of 0 for a link, hence room for at least 255 bytes. The
      // extra byte is for the terminator, which readlink does not write.
      std::vector<char> target(static_cast<size_t>(std::max<off_t>(st.st_size, 255)) + 1);
      ssize_t n = ::readlink(path.c_str(), target.data(), target.size() - 1);
      if (n < 0) return errors::Error::Errno(errno, "readlink " + path);
      target[static_cast<size_t>(n)] = '\0';
      archive_entry_set_symlink(e.get(), target.data());
    }
    bool content = S_ISREG(st.st_mode);
    if (S_ISREG(st.st_mode) && st.st_nlink > 1) {
      // An inode number is unique only within its device, so the key needs both.
      auto key = std::make_pair(st.st_dev, st.st_ino);
      auto it = links_.find(key);
      if (it != links_.end()) {
        // Later names refer to the path packed first and carry no data. That path is in the same
        // layer, since the map lives as long as one TreeWriter and WriteLayer makes a new one for
        // each tree.
        archive_entry_set_hardlink(e.get(), it->second.c_str());
        content = false;
      } else {
        links_.emplace(key, rel);
      }
    }
    // The header goes out before the data, so the size promised here must match what the loop
    // below writes.
    archive_entry_set_size(e.get(), content ? st.st_size : 0);
    if (auto err = check(archive_write_header(a_, e.get()))) return err;
    if (!content) return {};

    // O_NOFOLLOW makes the open fail if a symbolic link has taken the file's place since lstat.
    base::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW));
    if (fd.get() < 0) return errors::Error::Errno(errno, "open " + path);
    std::vector<char> buf(256 * 1024);
    // Counts down the promised size. A file of 300 KiB takes reads of 256 and 44 KiB when they
    // come back full; bytes added since lstat are cut off, and a file that became shorter is an
    // error.
    off_t left = st.st_size;
    while (left > 0) {
      ssize_t n = ::read(fd.get(), buf.data(), buf.size());
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) return errors::Error::Errno(errno, "read " + path);
      if (n == 0) return errors::Error::Plain("read " + path + ": file shrank while packing");
      n = std::min<ssize_t>(n, left);
      if (archive_write_data(a_, buf.data(), static_cast<size_t>(n)) != n) {
        // Passing a fatal code makes check return libarchive's own error text.
        return check(ARCHIVE_FATAL);
      }
      left -= n;
    }
    return {};
  }

  struct archive* a_;
  std::string root_;
  const ImageOptions& options_;
  std::map<std::pair<dev_t, ino_t>, std::string> links_;  // first path of each hard-linked inode
};

// libarchive's output callback. It can return only a number, so the real error is kept in the sink
// for WriteLayer, and later calls fail at once without writing more.
la_ssize_t SinkWrite(struct archive*, void* self, const void* buf, size_t n) {
  auto* sink = static_cast<GzipSink*>(self);
  if (sink->error) return -1;
  if (auto err = sink->Write(buf, n)) {
    sink->error = err;
    return -1;
  }
  return static_cast<la_ssize_t>(n);
}

// Writes `data` to `path` through a temporary file renamed into place, so that `path` never
// holds a partial file.
errors::Error WriteFileAtomically(const std::string& path, const std::string& data) {
  // The temporary file is in the same directory, so the rename stays within one file system and
  // replaces the target in one step.
  const std::string tmp = path + ".tmp";
  base::UniqueFd fd(::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644));
  if (!fd) return errors::Error::Errno(errno, "open " + tmp);
  if (auto err = base::WriteAll(fd.get(), data, tmp)) return err;
  // Some file systems report a failed write only at close, so this must succeed before the file
  // gets its final name.
  if (fd.Close() != 0) return errors::Error::Errno(errno, "close " + tmp);
  if (::rename(tmp.c_str(), path.c_str()) != 0) return errors::Error::Errno(errno, "rename " + tmp);
  return {};
}

// Writes `data` as a blob named by its digest.
errors::Result<Descriptor> WriteBlob(const std::string& layout, const std::string& data,
                                     const std::string& media_type) {
  Sha256 h;
  h.Update(data.data(), data.size());
  const std::string hex = h.Hex();
  if (auto err = WriteFileAtomically(layout + "/blobs/sha256/" + hex, data)) {
    return errors::Fail(err);
  }
  return Descriptor{media_type, "sha256:" + hex, static_cast<int64_t>(data.size())};
}

// ordered_json keeps the members in this order, so equal descriptors give equal bytes and a stable
// manifest digest.
ojson DescriptorJson(const Descriptor& d) {
  return ojson{{"mediaType", d.media_type}, {"digest", d.digest}, {"size", d.size}};
}

}  // namespace

// Returns the descriptor of the compressed file and sets diff_id, the digest of the plain tar,
// only on success. After a failure a partial file may remain at out_path; WriteImage removes it.
errors::Result<Descriptor> WriteLayer(const std::string& dir, const std::string& out_path,
                                      const ImageOptions& options, std::string& diff_id) {
  struct stat st;
  if (::stat(dir.c_str(), &st) != 0)
    return errors::Fail(errors::Error::Errno(errno, "stat " + dir));
  if (!S_ISDIR(st.st_mode)) return errors::Fail(errors::Error::Plain(dir + " is not a directory"));
  base::UniqueFd fd(::open(out_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644));
  if (fd.get() < 0) return errors::Fail(errors::Error::Errno(errno, "open " + out_path));
  // Must be declared before the archive: freeing an archive that is still open closes it, which
  // can call SinkWrite again, so the sink has to be destroyed later.
  GzipSink sink(fd.get(), out_path);
  std::unique_ptr<struct archive, ArchiveFree> a(archive_write_new());
  archive_write_set_format_pax_restricted(a.get());
  // Stops libarchive from padding the last block of output to its full block size.
  archive_write_set_bytes_in_last_block(a.get(), 1);
  auto fail = [&](errors::Error err) -> errors::Result<Descriptor> {
    // The sink's error names the cause, such as a full disk, where libarchive knows only that its
    // callback failed.
    if (sink.error) err = sink.error;
    return errors::Fail(err);
  };
  if (archive_write_open(a.get(), &sink, nullptr, &SinkWrite, nullptr) != ARCHIVE_OK) {
    return fail(errors::Error::Plain(archive_error_string(a.get())));
  }
  TreeWriter tree(a.get(), dir, options);
  if (auto err = tree.Walk("")) return fail(err);
  // Closing writes the end-of-archive marker and flushes buffered tar data into the sink, so it
  // has to come before Finish ends the gzip stream.
  if (archive_write_close(a.get()) != ARCHIVE_OK) {
    return fail(errors::Error::Plain(archive_error_string(a.get())));
  }
  if (sink.error) return fail(sink.error);
  if (auto err = sink.Finish()) return fail(err);
  if (fd.Close() != 0) return errors::Fail(errors::Error::Errno(errno, "close " + out_path));
  diff_id = "sha256:" + sink.DiffHex();
  return Descriptor{kLayerType, "sha256:" + sink.BlobHex(), sink.size()};
}

errors::Result<WrittenImage> WriteImage(const std::string& layout, const ImageOptions& options) {
  std::error_code ec;
  std::filesystem::create_directories(layout + "/blobs/sha256", ec);
  if (ec) return errors::Fail(errors::Error::Errno(ec.value(), "mkdir " + layout));

  WrittenImage out;
  utils::ImageConfig config = options.config;
  if (config.architecture.empty()) config.architecture = "amd64";
  if (config.os.empty()) config.os = "linux";
  config.rootfs.type = "layers";
  // Diff IDs and history must describe the layers built here, one entry for each in the same
  // order, so whatever the caller's configuration held is dropped.
  config.rootfs.diff_ids.clear();
  config.history.clear();
  for (const auto& dir : options.layers) {
    // The final name is the digest, which is known only once the layer is complete.
    const std::string tmp = layout + "/blobs/sha256/layer.tmp";
    std::string diff_id;
    auto layer = WriteLayer(dir, tmp, options, diff_id);
    if (!layer) {
      ::unlink(tmp.c_str());
      return errors::Fail(layer.error());
    }
    // Drops the seven characters of "sha256:". Two identical layers end at the same path, where
    // the second replaces equal bytes.
    const std::string final_path = layout + "/blobs/sha256/" + layer->digest.substr(7);
    if (::rename(tmp.c_str(), final_path.c_str()) != 0) {
      return errors::Fail(errors::Error::Errno(errno, "rename " + tmp));
    }
    out.layers.push_back(*layer);
    out.diff_ids.push_back(diff_id);
    config.rootfs.diff_ids.push_back(diff_id);
    utils::HistoryEntry h;
    h.created = config.created;
    h.created_by = "quorle-mkimage " + std::filesystem::path(dir).filename().string();
    config.history.push_back(h);
  }

  auto cfg = WriteBlob(layout, utils::EncodeImageConfig(config), kConfigType);
  if (!cfg) return errors::Fail(cfg.error());
  out.config = *cfg;

  ojson manifest = {{"schemaVersion", 2}, {"mediaType", kManifestType}};
  manifest["config"] = DescriptorJson(out.config);
  manifest["layers"] = ojson::array();
  for (const auto& l : out.layers) manifest["layers"].push_back(DescriptorJson(l));
  auto man = WriteBlob(layout, manifest.dump(), kManifestType);
  if (!man) return errors::Fail(man.error());
  out.manifest = *man;

  // The index: an existing one keeps its other images.
  ojson index = {{"schemaVersion", 2}, {"manifests", ojson::array()}};
  const std::string index_path = layout + "/index.json";
  if (std::filesystem::exists(index_path)) {
    // An index that cannot be parsed or has no manifests list ends in an error here, before
    // anything overwrites it.
    try {
      std::ifstream in(index_path);
      ojson old = ojson::parse(in);
      for (const auto& m : old.at("manifests")) {
        // Only an entry with the same tag is dropped; without a tag, all old entries stay. The
        // contains test must come first, because indexing a const object needs the key to exist.
        const bool same_tag = !options.tag.empty() && m.contains("annotations") &&
                              m["annotations"].value(kRefName, "") == options.tag;
        if (!same_tag) index["manifests"].push_back(m);
      }
    } catch (const std::exception& e) {
      return errors::Fail(errors::Error::Plain("read " + index_path + ": " + e.what()));
    }
  }
  ojson entry = DescriptorJson(out.manifest);
  if (!options.tag.empty()) entry["annotations"] = {{kRefName, options.tag}};
  index["manifests"].push_back(entry);

  // index.json goes last: a failure before that leaves the old index in place, and the new one
  // refers to this image only after its blobs are written.
  for (const auto& [name, text] :
       {std::pair<std::string, std::string>{"oci-layout", R"({"imageLayoutVersion":"1.0.0"})"},
        {"index.json", index.dump()}}) {
    if (auto err = WriteFileAtomically(layout + "/" + name, text)) return errors::Fail(err);
  }
  return out;
}

}  // namespace quorle::mkimage

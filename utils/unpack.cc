#include "utils/unpack.h"

#include <archive.h>
#include <archive_entry.h>
#include <fcntl.h>
#include <openssl/evp.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <memory>
#include <optional>
#include <unordered_set>
#include <utility>
#include <vector>

#include "utils/archive_stream.h"
#include "utils/gunzip_pipe.h"
#include "utils/root_dir.h"

namespace quorle::utils {

errors::Result<size_t> MemoryReader::Read(void* buffer, size_t size) {
  size_t n = std::min(size, data_.size());
  std::memcpy(buffer, data_.data(), n);
  data_.remove_prefix(n);
  return n;
}

FdReader::~FdReader() {
  if (fd_ >= 0) ::close(fd_);
}

errors::Result<std::unique_ptr<FdReader>> FdReader::Open(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return errors::Fail(errors::Error::Errno(errno, "open " + path));
  return std::make_unique<FdReader>(fd);
}

errors::Result<size_t> FdReader::Read(void* buffer, size_t size) {
  for (;;) {
    ssize_t n = ::read(fd_, buffer, size);
    if (n >= 0) return static_cast<size_t>(n);
    if (errno != EINTR) return errors::Fail(errors::Error::Errno(errno, "read"));
  }
}

namespace {

// A remembered directory entry, re-timed at the end of its layer.
struct DirTime {
  std::string rel;
  timespec mtime;
};

// Applies the entries of one tar stream. Every path is handled relative to the destination:
// `rel` below is the entry's cleaned path relative to it ("." for the destination itself).
class LayerWriter {
 public:
  LayerWriter(RootDir root, std::string destination, std::string abs_destination)
      : root_(std::move(root)),
        destination_(std::move(destination)),
        abs_(std::move(abs_destination)) {}

  errors::Error Apply(struct archive* a, const StreamSource& src);

 private:
  // A clean absolute path as a path relative to the destination ("." for the destination
  // itself), or nullopt when it lies outside; inside is judged by whole components.
  std::optional<std::string> inside(std::string_view joined) const;
  errors::Error entry(struct archive* a, struct archive_entry* e, const StreamSource& src);
  errors::Error WriteFile(struct archive* a, struct archive_entry* e, const StreamSource& src,
                          int dir, const std::string& rel, const std::string& path);
  errors::Error ApplyOpaque(const std::string& rel);
  errors::Error finish();

  RootDir root_;
  std::string destination_;  // as the caller gave it, for messages
  std::string abs_;          // absolute and clean
  std::unordered_set<std::string> seen_;
  std::vector<DirTime> dirs_;
  std::vector<std::string> opaque_;
  std::vector<char> copy_buffer_ = std::vector<char>(kReadBufferSize);
};

std::optional<std::string> LayerWriter::inside(std::string_view joined) const {
  if (abs_ == "/") return joined == "/" ? std::string(".") : std::string(joined.substr(1));
  if (joined == abs_) return std::string(".");
  if (joined.size() > abs_.size() && joined.starts_with(abs_) && joined[abs_.size()] == '/') {
    return std::string(joined.substr(abs_.size() + 1));
  }
  return std::nullopt;
}

std::pair<std::string, std::string> SplitRel(const std::string& rel) {
  size_t slash = rel.rfind('/');
  if (slash == std::string::npos) return {".", rel};
  return {rel.substr(0, slash), rel.substr(slash + 1)};
}

errors::Error LayerWriter::WriteFile(struct archive* a, struct archive_entry* e,
                                     const StreamSource& src, int dir, const std::string& rel,
                                     const std::string& path) {
  auto file = root_.CreateFile(dir, rel, archive_entry_perm(e) & 07777);
  if (!file) return ErrOpenFile.Wrap(file.error());
  // open(2) leaves out the set-user-ID and set-group-ID bits only for unprivileged callers, so
  // the mode asked for is the mode made (less the file-creation mask).
  int64_t end = 0;
  for (;;) {
    const void* block;
    size_t size;
    la_int64_t offset;
    int r = archive_read_data_block(a, &block, &size, &offset);
    if (r == ARCHIVE_EOF) break;
    if (r < ARCHIVE_WARN) return ErrCopy.Wrap(ArchiveError(a, src));
    const char* p = static_cast<const char*>(block);
    while (size > 0) {
      ssize_t n = ::pwrite(file->get(), p, size, offset);
      if (n < 0) {
        if (errno == EINTR) continue;
        return ErrCopy.Wrap(errors::Error::Errno(errno, "write " + path));
      }
      p += n;
      size -= static_cast<size_t>(n);
      offset += n;
    }
    end = std::max<int64_t>(end, offset);
  }
  // A sparse file may end in a hole.
  if (archive_entry_size_is_set(e) && archive_entry_size(e) > end) {
    if (::ftruncate(file->get(), archive_entry_size(e)) != 0) {
      return ErrCopy.Wrap(errors::Error::Errno(errno, "truncate " + path));
    }
  }
  return {};
}

errors::Error LayerWriter::entry(struct archive* a, struct archive_entry* e,
                                 const StreamSource& src) {
  const char* raw = archive_entry_pathname(e);
  if (raw == nullptr) raw = archive_entry_pathname_utf8(e);
  if (raw == nullptr) return ErrAdvancingTar.Wrap(errors::Error::Plain("entry without a name"));
  const std::string name = CleanPath(raw);
  const std::string path = CleanPath(abs_ + "/" + name);
  if (seen_.contains(path)) return ErrDuplicateEntry.New(path);
  seen_.insert(path);
  auto relp = inside(path);
  if (!relp) return ErrOutside.New(name, destination_);
  const std::string& rel = *relp;
  auto [parent, base] = SplitRel(rel);

  // The parent directory, made with its missing ancestors when needed. The destination itself
  // has none to make.
  int dir = -1;
  if (rel != ".") {
    auto d = root_.Dir(parent, true);
    if (!d) return d.error();
    dir = *d;
  }

  if (base.starts_with(".wh.")) {
    std::string victim = base.substr(4);
    if (victim == ".wh..opq") {
      opaque_.push_back(parent);
      return {};
    }
    if (victim.empty() || victim == "." || victim == "..") return ErrInvalidWhiteout.New(name);
    std::string victim_rel = parent == "." ? victim : parent + "/" + victim;
    if (auto err = root_.RemoveAll(dir, victim_rel)) return ErrDeleteWhiteout.Wrap(err);
    return {};
  }

  if (const char* link = archive_entry_hardlink(e)) {
    const std::string target = CleanPath(abs_ + "/" + link);
    auto target_rel = inside(target);
    // A link to the destination itself, or to the entry's own path, can't be made (and the
    // latter would delete the file it names).
    if (!target_rel || *target_rel == "." || *target_rel == rel) {
      return ErrInvalidHardlink.New(target, link);
    }
    if (rel == ".") return errors::Error::Errno(EEXIST, "link " + path);
    auto [tparent, tbase] = SplitRel(*target_rel);
    // Resolve the target's directory without the cache, which holds the entry's own parent.
    auto tdir = root_.Open(tparent, O_PATH | O_DIRECTORY);
    if (!tdir) return tdir.error();
    return root_.Link(tdir->get(), *target_rel, dir, rel);
  }

  switch (archive_entry_filetype(e)) {
    case AE_IFREG:
      if (rel == ".") return ErrOpenFile.Wrap(errors::Error::Errno(EISDIR, "open " + path));
      return WriteFile(a, e, src, dir, rel, path);

    case AE_IFLNK: {
      const char* target = archive_entry_symlink(e);
      if (target == nullptr) target = archive_entry_symlink_utf8(e);
      if (target == nullptr) target = "";
      // Judged lexically from the link's own directory; an absolute target passes, since in the
      // container it points into the container's root.
      std::string resolved = CleanPath(CleanPath(abs_ + "/" + parent) + "/" + target);
      if (!inside(resolved) || *target == '\0') return ErrInvalidSymlink.New(path, target);
      if (rel == ".") return errors::Error::Errno(EEXIST, "symlink " + path);
      return root_.Symlink(dir, rel, target);
    }

    case AE_IFDIR: {
      dirs_.push_back({rel, {archive_entry_mtime(e), archive_entry_mtime_nsec(e)}});
      if (rel == ".") return {};
      // An existing directory stays as it is, and so does a link that leads (within the
      // destination) to one.
      if (auto existing = root_.Open(rel, O_PATH | O_DIRECTORY)) return {};
      if (::mkdirat(dir, base.c_str(), archive_entry_perm(e) & 07777) != 0) {
        return ErrCreateDirectory.Wrap(errors::Error::Errno(errno, "mkdir " + path));
      }
      return {};
    }

    default:
      // Devices, FIFOs and sockets have no place in a driver's root file system.
      return {};
  }
}

// Hides what earlier layers put below an opaque directory: everything that this layer did not
// write itself (and that isn't a directory on the way to something it wrote) goes.
errors::Error LayerWriter::ApplyOpaque(const std::string& rel) {
  std::unordered_set<std::string> ancestors;
  for (const auto& path : seen_) {
    auto r = inside(path);
    if (!r) continue;
    std::string_view p = *r;
    for (size_t slash = p.rfind('/'); slash != std::string_view::npos; slash = p.rfind('/')) {
      p = p.substr(0, slash);
      if (!ancestors.insert(std::string(p)).second) break;
    }
  }
  std::vector<std::string> pending = {rel};
  while (!pending.empty()) {
    std::string dir_rel = std::move(pending.back());
    pending.pop_back();
    auto entries = root_.List(dir_rel);
    if (!entries) {
      if (entries.error().Code() == ENOENT || entries.error().Code() == ENOTDIR) continue;
      return ErrDeleteWhiteout.Wrap(entries.error());
    }
    auto dir = root_.Open(dir_rel, O_PATH | O_DIRECTORY);
    if (!dir) return ErrDeleteWhiteout.Wrap(dir.error());
    for (const auto& child : *entries) {
      std::string child_rel = dir_rel == "." ? child.name : dir_rel + "/" + child.name;
      const bool written = seen_.contains(abs_ == "/" ? "/" + child_rel : abs_ + "/" + child_rel);
      if (child.is_dir && (written || ancestors.contains(child_rel))) {
        pending.push_back(child_rel);
      } else if (!written) {
        if (auto err = root_.RemoveAll(dir->get(), child_rel)) return ErrDeleteWhiteout.Wrap(err);
      }
    }
  }
  return {};
}

errors::Error LayerWriter::finish() {
  for (const auto& rel : opaque_) {
    if (auto err = ApplyOpaque(rel)) return err;
  }
  for (const auto& d : dirs_) {
    auto fd = root_.Open(d.rel, O_RDONLY | O_DIRECTORY);
    if (!fd) return ErrChangeTime.Wrap(fd.error());
    const timespec times[2] = {{0, UTIME_NOW}, d.mtime};
    if (::futimens(fd->get(), times) != 0) {
      return ErrChangeTime.Wrap(
          errors::Error::Errno(errno, "chtimes " + CleanPath(abs_ + "/" + d.rel)));
    }
  }
  return {};
}

errors::Error LayerWriter::Apply(struct archive* a, const StreamSource& src) {
  for (;;) {
    struct archive_entry* e;
    int r = archive_read_next_header(a, &e);
    if (r == ARCHIVE_EOF) break;
    if (r < ARCHIVE_WARN) return ErrAdvancingTar.Wrap(ArchiveError(a, src));
    if (auto err = entry(a, e, src)) return err;
  }
  return finish();
}

errors::Error UnpackLayer(const std::string& destination, ByteReader& stream, bool gzip) {
  StreamSource src;
  src.reader = &stream;
  if (gzip) {
    // Refuse anything that isn't gzip before libarchive sees it; it would otherwise read a plain
    // tar stream as it is.
    char magic[2];
    size_t have = 0;
    while (have < sizeof magic) {
      auto n = stream.Read(magic + have, sizeof magic - have);
      if (!n) return ErrGzipReader.Wrap(n.error());
      if (*n == 0) return ErrGzipReader.Wrap(errors::Error::Plain("unexpected end of stream"));
      have += *n;
    }
    if (static_cast<unsigned char>(magic[0]) != 0x1f ||
        static_cast<unsigned char>(magic[1]) != 0x8b) {
      return ErrGzipReader.Wrap(errors::Error::Plain("gzip: invalid header"));
    }
    src.pending.assign(magic, sizeof magic);
  }

  // Gzip is decoded on a thread of its own; the tar reader below sees the plain stream.
  std::unique_ptr<GunzipPipe> pipe;
  if (gzip) {
    auto opened = GunzipPipe::Open(stream, std::move(src.pending));
    if (!opened) return ErrGzipReader.Wrap(opened.error());
    pipe = std::move(*opened);
    src = StreamSource();
    src.reader = pipe.get();
  }

  ArchivePtr a(archive_read_new());
  if (!a) return errors::Error::Plain("out of memory");
  archive_read_support_format_tar(a.get());
  if (archive_read_open(a.get(), &src, nullptr, &StreamSource::Read, nullptr) != ARCHIVE_OK) {
    return ErrAdvancingTar.Wrap(ArchiveError(a.get(), src));
  }

  std::error_code ec;
  std::filesystem::path abs = std::filesystem::absolute(destination, ec);
  if (ec) return errors::Error::Errno(ec.value(), "absolute path of " + destination);
  auto root = RootDir::Open(destination);
  if (!root) return root.error();
  LayerWriter writer(std::move(*root), destination, CleanPath(abs.string()));
  return writer.Apply(a.get(), src);
}

// Passes a blob through while hashing and counting it, to check it against its manifest entry.
// A blob that runs past its size fails at once rather than at its end.
class VerifyingReader : public ByteReader {
 public:
  VerifyingReader(ByteReader& inner, const LayerInfo& layer)
      : inner_(inner), layer_(layer), ctx_(EVP_MD_CTX_new()) {
    EVP_DigestInit_ex(ctx_.get(), EVP_sha256(), nullptr);
  }

  errors::Result<size_t> Read(void* buffer, size_t size) override {
    auto n = inner_.Read(buffer, size);
    if (n && *n > 0) {
      EVP_DigestUpdate(ctx_.get(), buffer, *n);
      count_ += static_cast<int64_t>(*n);
      if (layer_.size >= 0 && count_ > layer_.size) {
        return errors::Fail(ErrLayerSizeMismatch.New(layer_.digest, count_, layer_.size));
      }
    }
    return n;
  }

  // Reads what the unpacker left (the tar stream's padding, say) and compares.
  errors::Error Verify() {
    std::vector<char> rest(64 * 1024);
    for (;;) {
      auto n = Read(rest.data(), rest.size());
      if (!n) return n.error();
      if (*n == 0) break;
    }
    if (layer_.size >= 0 && layer_.size != count_) {
      return ErrLayerSizeMismatch.New(layer_.digest, count_, layer_.size);
    }
    unsigned char sum[EVP_MAX_MD_SIZE];
    unsigned int len = 0;
    EVP_DigestFinal_ex(ctx_.get(), sum, &len);
    static constexpr char kHex[] = "0123456789abcdef";
    std::string got = "sha256:";
    for (unsigned int i = 0; i < len; ++i) {
      got += kHex[sum[i] >> 4];
      got += kHex[sum[i] & 15];
    }
    if (got != layer_.digest) return ErrLayerDigestMismatch.New(layer_.digest, got);
    return {};
  }

 private:
  struct CtxDeleter {
    void operator()(EVP_MD_CTX* c) const { EVP_MD_CTX_free(c); }
  };
  ByteReader& inner_;
  const LayerInfo& layer_;
  std::unique_ptr<EVP_MD_CTX, CtxDeleter> ctx_;
  int64_t count_ = 0;
};

}  // namespace

bool IsSha256Digest(std::string_view d) {
  if (!d.starts_with("sha256:") || d.size() != 7 + 64) return false;
  for (char c : d.substr(7)) {
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  }
  return true;
}

errors::Error Untar(const std::string& destination, ByteReader& stream) {
  return UnpackLayer(destination, stream, false);
}

errors::Error UntarGzip(const std::string& destination, ByteReader& stream) {
  return UnpackLayer(destination, stream, true);
}

errors::Result<LayerUnpacker> GetLayerUnpacker(std::string_view transport) {
  if (transport == "docker") return &UntarGzip;
  if (transport == "docker-daemon") return &Untar;
  return errors::Fail(ErrUnsupportedTransport.New(transport));
}

errors::Error UnpackImage(const LayeredImage& image, const std::string& destination) {
  auto unpacker = GetLayerUnpacker(image.TransportName());
  if (!unpacker) return unpacker.error();
  const std::vector<LayerInfo> layers = image.Layers();
  for (const auto& layer : layers) {
    if (!IsSha256Digest(layer.digest)) return ErrLayerDigest.New(layer.digest);
  }
  auto source = image.NewImageSource();
  if (!source) return source.error();
  std::error_code ec;
  std::filesystem::create_directories(destination, ec);
  if (ec) return errors::Error::Errno(ec.value(), "mkdir " + destination);
  for (const auto& layer : layers) {
    auto blob = (*source)->GetBlob(layer);
    if (!blob) return blob.error();
    VerifyingReader verified(**blob, layer);
    if (auto err = (*unpacker)(destination, verified)) return err;
    if (auto err = verified.Verify()) return err;
  }
  return {};
}

}  // namespace quorle::utils

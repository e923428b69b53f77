// The layer unpacker on generated archives, checking after every input that nothing outside the
// destination was created, changed or removed.
//
// The input is a small program that builds one or more tar layers: each step adds an entry (file,
// directory, symbolic link, hard link, FIFO, device) whose name and link target are made of
// path pieces chosen by the input: ordinary names, "." and "..", whiteouts, the opaque marker,
// over-long names, absolute paths and the absolute path of the sentinel tree itself. An input
// starting with 'T' or 'Z' is instead taken as a raw tar or gzip stream.
//
// Every input unpacks into a fresh directory deep inside a sentinel tree (files, a directory, a
// link, at every level up to the fuzzing root); the whole tree outside the destination must be
// exactly as before, down to modes, times, link counts and contents.
#include <archive.h>
#include <archive_entry.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

#include "fuzz/fuzz_check.h"
#include "utils/unpack.h"

using namespace quorle;
namespace fs = std::filesystem;

namespace {

// Reads the input front to back; past its end every read is 0.
class Input {
 public:
  Input(const uint8_t* data, size_t size) : data_(data), size_(size) {}
  bool more() const { return pos_ < size_; }
  uint8_t Byte() { return pos_ < size_ ? data_[pos_++] : 0; }
  std::string Bytes(size_t n) {
    n = std::min(n, size_ - pos_);
    std::string s(reinterpret_cast<const char*>(data_ + pos_), n);
    pos_ += n;
    return s;
  }

 private:
  const uint8_t* data_;
  size_t size_;
  size_t pos_ = 0;
};

// The fuzzing root: <tmp>/quorle-unpack-fuzz.XXXXXX/l1/l2/l3/dest, with sentinel entries at every
// level above the destination. Made once per process and removed at exit.
struct Sandbox {
  fs::path root;
  fs::path dest;

  Sandbox() {
    std::string tmpl = (fs::temp_directory_path() / "quorle-unpack-fuzz.XXXXXX").string();
    if (mkdtemp(tmpl.data()) == nullptr) fuzz::Fail("mkdtemp");
    root = tmpl;
    fs::path level = root;
    for (const char* name : {"l1", "l2", "l3"}) {
      std::ofstream(level / "secret") << "host " << name;
      fs::create_directory(level / "dir");
      std::ofstream(level / "dir" / "file") << "host file";
      fs::create_symlink("secret", level / "link");
      level /= name;
      fs::create_directory(level);
    }
    dest = level / "dest";
  }
  ~Sandbox() {
    std::error_code ec;
    MakeRemovable(root);
    fs::remove_all(root, ec);
  }

  // Directories an archive made unreadable or unwritable are opened up before removal.
  static void MakeRemovable(const fs::path& top) {
    std::error_code ec;
    ::chmod(top.c_str(), 0700);
    for (auto it = fs::recursive_directory_iterator(top, ec);
         !ec && it != fs::recursive_directory_iterator(); it.increment(ec)) {
      if (it->is_directory(ec) && !it->is_symlink(ec)) ::chmod(it->path().c_str(), 0700);
    }
  }

  // One line per entry outside the destination: path, type, mode, size, link count, times,
  // link target or content.
  std::string Snapshot() const {
    std::ostringstream out;
    std::error_code ec;
    for (auto it = fs::recursive_directory_iterator(root, ec);
         !ec && it != fs::recursive_directory_iterator(); it.increment(ec)) {
      const fs::path& p = it->path();
      if (p == dest) {
        it.disable_recursion_pending();
        continue;
      }
      struct stat st;
      if (::lstat(p.c_str(), &st) != 0) continue;
      out << p.lexically_relative(root).string() << ' ' << std::oct << st.st_mode << std::dec << ' '
          << st.st_size << ' ' << st.st_nlink << ' ' << st.st_ino << ' ' << st.st_uid << ':'
          << st.st_gid;
      // The destination's parent changes its times whenever the destination is made afresh.
      if (p != dest.parent_path()) out << ' ' << st.st_mtim.tv_sec << '.' << st.st_mtim.tv_nsec;
      if (S_ISLNK(st.st_mode)) {
        out << " -> " << fs::read_symlink(p, ec).string();
      } else if (S_ISREG(st.st_mode)) {
        std::ifstream in(p, std::ios::binary);
        out << " = " << in.rdbuf();
      }
      out << '\n';
    }
    if (ec) fuzz::Fail("walking the sandbox: " + ec.message());
    return out.str();
  }
};

Sandbox& TheSandbox() {
  static Sandbox* sandbox = new Sandbox();
  static const bool registered = [] {
    std::atexit([] { delete &TheSandbox(); });
    return true;
  }();
  (void)registered;
  return *sandbox;
}

// Path pieces; "@" stands for the sandbox root's absolute path.
// clang-format off
const std::vector<std::string> kPieces = {
    "a", "b", "dir", "file", "link", "secret", "..", ".", "", ".wh.a", ".wh.b", ".wh..wh..opq",
    ".wh.secret", ".wh...", "l1", "l2", "l3", "dest", std::string(120, 'x'), std::string(300, 'y'),
    "a/../..", "../../..", "@", "@/l1", "@/l1/l2/l3", "/", "/a", "/..", "proc", "sys",
};
// clang-format on

std::string MakePath(Input& in, const std::string& root) {
  const uint8_t shape = in.Byte();
  const int count = 1 + (shape & 3);
  std::string path = (shape & 4) ? "/" : "";
  for (int i = 0; i < count; ++i) {
    std::string piece = kPieces[in.Byte() % kPieces.size()];
    if (piece.starts_with("@")) piece = root + piece.substr(1);
    if (i > 0) path += '/';
    path += piece;
  }
  if (shape & 8) path += '/';
  return path;
}

// Builds tar layers with libarchive's writer. Entries libarchive refuses are left out.
class Layer {
 public:
  explicit Layer(bool gzip) : a_(archive_write_new()) {
    archive_write_set_format_pax_restricted(a_);
    if (gzip) archive_write_add_filter_gzip(a_);
    archive_write_set_bytes_in_last_block(a_, 1);
    archive_write_open(a_, &out_, nullptr, &write, nullptr);
  }
  ~Layer() { archive_write_free(a_); }
  Layer(const Layer&) = delete;
  Layer& operator=(const Layer&) = delete;

  void Add(const std::string& name, unsigned type, int mode, const std::string& content,
           const std::string& link, bool hard) {
    struct archive_entry* e = archive_entry_new();
    archive_entry_set_pathname(e, name.c_str());
    archive_entry_set_filetype(e, type);
    archive_entry_set_perm(e, mode);
    archive_entry_set_mtime(e, 1000000000, 0);
    if (type == AE_IFCHR || type == AE_IFBLK) archive_entry_set_rdev(e, makedev(1, 3));
    if (type == AE_IFLNK) archive_entry_set_symlink(e, link.c_str());
    if (hard) archive_entry_set_hardlink(e, link.c_str());
    archive_entry_set_size(e, type == AE_IFREG && !hard ? content.size() : 0);
    if (archive_write_header(a_, e) >= ARCHIVE_WARN && !content.empty() && type == AE_IFREG &&
        !hard) {
      archive_write_data(a_, content.data(), content.size());
    }
    archive_entry_free(e);
  }

  std::string Finish() {
    archive_write_close(a_);
    return out_;
  }

 private:
  static la_ssize_t write(struct archive*, void* self, const void* buf, size_t n) {
    static_cast<std::string*>(self)->append(static_cast<const char*>(buf), n);
    return static_cast<la_ssize_t>(n);
  }
  struct archive* a_;
  std::string out_;
};

// The layers an input describes, each as a finished stream.
std::vector<std::string> BuildLayers(Input& in, bool gzip, const std::string& root) {
  std::vector<std::string> layers;
  auto layer = std::make_unique<Layer>(gzip);
  int steps = 0;
  while (in.more() && steps++ < 48) {
    const uint8_t op = in.Byte();
    const int mode = (op & 0x80) ? 0 : 0755;
    switch (op % 8) {
      case 0:
        // At most four layers: more find nothing new and only slow the run down.
        if (layers.size() == 3) break;
        layers.push_back(layer->Finish());
        layer = std::make_unique<Layer>(gzip);
        break;
      case 1: {
        const std::string name = MakePath(in, root);
        layer->Add(name, AE_IFREG, mode | 0644, in.Bytes(in.Byte() % 16), "", false);
        break;
      }
      case 2:
        layer->Add(MakePath(in, root), AE_IFDIR, mode, "", "", false);
        break;
      case 3: {
        const std::string name = MakePath(in, root);
        layer->Add(name, AE_IFLNK, 0777, "", MakePath(in, root), false);
        break;
      }
      case 4: {
        const std::string name = MakePath(in, root);
        layer->Add(name, AE_IFREG, 0644, "", MakePath(in, root), true);
        break;
      }
      case 5:
        layer->Add(MakePath(in, root), AE_IFIFO, 0644, "", "", false);
        break;
      case 6:
        layer->Add(MakePath(in, root), (op & 0x40) ? AE_IFBLK : AE_IFCHR, 0644, "", "", false);
        break;
      case 7: {
        // A file written through whatever the name resolves to: the classic overwrite attempt.
        const std::string name = MakePath(in, root);
        layer->Add(name, AE_IFREG, 0644, "overwritten", "", false);
        break;
      }
    }
  }
  layers.push_back(layer->Finish());
  return layers;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  Sandbox& box = TheSandbox();
  ::umask(022);
  fs::create_directory(box.dest);
  static const std::string before = box.Snapshot();

  Input in(data, size);
  const uint8_t mode = in.Byte();
  std::vector<std::string> layers;
  bool gzip = false;
  if (mode == 'T' || mode == 'Z') {
    gzip = mode == 'Z';
    layers.push_back(in.Bytes(size));
  } else {
    gzip = (mode & 1) != 0;
    layers = BuildLayers(in, gzip, box.root.string());
  }
  for (const std::string& layer : layers) {
    utils::MemoryReader reader(layer);
    errors::Error err = gzip ? utils::UntarGzip(box.dest.string(), reader)
                             : utils::Untar(box.dest.string(), reader);
    if (err) break;
  }

  const std::string after = box.Snapshot();
  if (after != before) {
    fuzz::Fail("the unpack changed the tree outside its destination\nbefore:\n" + before +
               "after:\n" + after);
  }
  Sandbox::MakeRemovable(box.dest);
  std::error_code ec;
  fs::remove_all(box.dest, ec);
  if (ec) fuzz::Fail("removing the destination: " + ec.message());
  return 0;
}

// Test helpers: tar layers built in memory with libarchive's writer, and reading a file whole.
#pragma once

#include <archive.h>
#include <archive_entry.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <string>

namespace quorle::utils::testing {

// Builds one tar stream (pax format), optionally gzip-compressed.
class TarBuilder {
 public:
  explicit TarBuilder(bool gzip = false) : a_(archive_write_new()) {
    archive_write_set_format_pax_restricted(a_);
    if (gzip) archive_write_add_filter_gzip(a_);
    // Keeps the writer from padding the last block to its full block size.
    archive_write_set_bytes_in_last_block(a_, 1);
    check(archive_write_open(a_, &out_, nullptr, &write, nullptr));
  }
  ~TarBuilder() { archive_write_free(a_); }
  // The archive handle is freed by the destructor and libarchive holds the address of `out_`, so a
  // copy would share the one and write into the other's string.
  TarBuilder(const TarBuilder&) = delete;
  TarBuilder& operator=(const TarBuilder&) = delete;

  TarBuilder& File(const std::string& name, const std::string& content, int mode = 0644) {
    return add(name, AE_IFREG, mode, content, nullptr, nullptr);
  }
  // Only directories let the caller choose the time; the other kinds take the fixed default of
  // add().
  TarBuilder& Dir(const std::string& name, int mode = 0755, time_t mtime = 1000000000) {
    return add(name, AE_IFDIR, mode, "", nullptr, nullptr, mtime);
  }
  TarBuilder& Symlink(const std::string& name, const std::string& target) {
    return add(name, AE_IFLNK, 0777, "", target.c_str(), nullptr);
  }
  TarBuilder& Hardlink(const std::string& name, const std::string& target) {
    return add(name, AE_IFREG, 0644, "", nullptr, target.c_str());
  }
  TarBuilder& Fifo(const std::string& name) {
    return add(name, AE_IFIFO, 0644, "", nullptr, nullptr);
  }
  TarBuilder& CharDevice(const std::string& name) {
    return add(name, AE_IFCHR, 0644, "", nullptr, nullptr);
  }

  // The finished stream.
  std::string Build() {
    // Closing writes the end-of-archive marker and flushes the compressor, so the bytes are
    // complete only now. Add every entry before calling this.
    check(archive_write_close(a_));
    return out_;
  }

 private:
  // Called by libarchive with finished output; `self` is the string registered in the constructor.
  // Returning n reports the whole block as taken.
  static la_ssize_t write(struct archive*, void* self, const void* buf, size_t n) {
    static_cast<std::string*>(self)->append(static_cast<const char*>(buf), n);
    return static_cast<la_ssize_t>(n);
  }
  void check(int r) {
    // libarchive's codes fall with severity: a warning (-20) passes, while a failed (-25) or fatal
    // (-30) result throws.
    if (r < ARCHIVE_WARN) throw std::runtime_error(archive_error_string(a_));
  }
  TarBuilder& add(const std::string& name, unsigned type, int mode, const std::string& content,
                  const char* symlink, const char* hardlink, time_t mtime = 1000000000) {
    struct archive_entry* e = archive_entry_new();
    archive_entry_set_pathname(e, name.c_str());
    archive_entry_set_filetype(e, type);
    archive_entry_set_perm(e, mode);
    archive_entry_set_mtime(e, mtime, 0);
    if (type == AE_IFCHR) archive_entry_set_rdev(e, makedev(1, 3));
    if (symlink) archive_entry_set_symlink(e, symlink);
    if (hardlink) archive_entry_set_hardlink(e, hardlink);
    // The header carries the size, so it must be set before the header is written. A hard link has
    // none, as its content belongs to the target's entry.
    archive_entry_set_size(e, type == AE_IFREG && !hardlink ? content.size() : 0);
    check(archive_write_header(a_, e));
    if (!content.empty()) archive_write_data(a_, content.data(), content.size());
    archive_entry_free(e);
    return *this;
  }

  struct archive* a_;
  std::string out_;
};

inline std::string ReadFile(const std::filesystem::path& p) {
  // A file that can't be opened gives an empty string, just as an empty file does, so a test must
  // check existence separately.
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

}  // namespace quorle::utils::testing

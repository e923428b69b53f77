#include "lanqo/corpus/members.h"

#include <archive.h>
#include <archive_entry.h>
#include <fnmatch.h>

#include <fstream>
#include <iterator>
#include <map>
#include <memory>
#include <system_error>

namespace quorle::lanqo::corpus {
namespace {

namespace fs = std::filesystem;

struct ArchiveFree {
  void operator()(struct archive* a) const { archive_read_free(a); }
};
using ArchivePtr = std::unique_ptr<struct archive, ArchiveFree>;

// Feeds the member that the outer reader stands on to an inner reader: a Debian package's
// data.tar.* is read as it comes out of the ar archive, never stored.
struct MemberSource {
  struct archive* outer;
  std::vector<char> buffer = std::vector<char>(256 * 1024);

  static la_ssize_t Read(struct archive*, void* self, const void** out) {
    auto* source = static_cast<MemberSource*>(self);
    *out = source->buffer.data();
    return archive_read_data(source->outer, source->buffer.data(), source->buffer.size());
  }
};

// What libarchive last said went wrong on `a`.
std::string ArchiveText(struct archive* a) {
  const char* text = archive_error_string(a);
  return text != nullptr ? text : "cannot read";
}

ArchivePtr NewTarReader() {
  ArchivePtr a(archive_read_new());
  archive_read_support_filter_all(a.get());
  archive_read_support_format_tar(a.get());
  return a;
}

// Per row, the files it takes so far: member path -> content, the `limit` first paths in byte
// order among those seen.
using Kept = std::vector<std::map<std::string, std::string>>;

errors::Result<void> CollectMembers(struct archive* a, const std::vector<MemberRow>& rows,
                                    const std::string& package, Kept& kept) {
  struct archive_entry* entry = nullptr;
  std::string content;
  for (;;) {
    const int r = archive_read_next_header(a, &entry);
    if (r == ARCHIVE_EOF) return {};
    if (r < ARCHIVE_WARN) {
      return errors::Fail(ErrBadPackage.New(package, ArchiveText(a)));
    }
    if (archive_entry_filetype(entry) != AE_IFREG || archive_entry_hardlink(entry) != nullptr) {
      continue;
    }
    const la_int64_t size = archive_entry_size(entry);
    const char* name = archive_entry_pathname(entry);
    if (name == nullptr || size < static_cast<la_int64_t>(kMinSampleBytes) ||
        size > static_cast<la_int64_t>(kMaxSampleBytes)) {
      continue;
    }
    std::string path = name;
    while (path.starts_with("./")) path.erase(0, 2);
    if (SafeMemberPath(path).empty()) continue;
    bool have_content = false;
    for (size_t i = 0; i < rows.size(); ++i) {
      // Flags 0: "*" and "?" match "/" too, as the manifest's patterns intend.
      if (fnmatch(rows[i].pattern.c_str(), path.c_str(), 0) != 0) continue;
      auto& files = kept[i];
      const auto limit = static_cast<size_t>(rows[i].limit);
      if (files.size() >= limit && path > files.rbegin()->first) continue;
      if (!have_content) {
        content.resize(static_cast<size_t>(size));
        if (archive_read_data(a, content.data(), content.size()) != size) {
          return errors::Fail(ErrBadPackage.New(package, path + ": " + ArchiveText(a)));
        }
        have_content = true;
      }
      files[path] = content;
      if (files.size() > limit) files.erase(std::prev(files.end()));
    }
  }
}

// Whether the file at `path` starts as an ar archive does, as Debian packages do.
bool IsArArchive(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  char magic[8] = {};
  return in.read(magic, sizeof magic) && std::string_view(magic, sizeof magic) == "!<arch>\n";
}

errors::Result<void> ReadPackage(const fs::path& package, const std::vector<MemberRow>& rows,
                                 Kept& kept) {
  const std::string name = package.string();
  auto fail = [&](struct archive* a) {
    return errors::Fail(ErrBadPackage.New(name, ArchiveText(a)));
  };
  if (!IsArArchive(package)) {
    ArchivePtr tar = NewTarReader();
    if (archive_read_open_filename(tar.get(), name.c_str(), 256 * 1024) != ARCHIVE_OK) {
      return fail(tar.get());
    }
    return CollectMembers(tar.get(), rows, name, kept);
  }
  ArchivePtr ar(archive_read_new());
  archive_read_support_format_ar(ar.get());
  if (archive_read_open_filename(ar.get(), name.c_str(), 256 * 1024) != ARCHIVE_OK) {
    return fail(ar.get());
  }
  struct archive_entry* entry = nullptr;
  for (;;) {
    const int r = archive_read_next_header(ar.get(), &entry);
    if (r == ARCHIVE_EOF) {
      return errors::Fail(ErrBadPackage.New(name, "no data.tar member"));
    }
    if (r < ARCHIVE_WARN) return fail(ar.get());
    const char* member = archive_entry_pathname(entry);
    if (member == nullptr || !std::string_view(member).starts_with("data.tar")) continue;
    MemberSource source{ar.get()};
    ArchivePtr tar = NewTarReader();
    if (archive_read_open(tar.get(), &source, nullptr, MemberSource::Read, nullptr) != ARCHIVE_OK) {
      return fail(tar.get());
    }
    return CollectMembers(tar.get(), rows, name, kept);
  }
}

}  // namespace

std::string SafeMemberPath(std::string_view path) {
  while (path.starts_with("./")) path.remove_prefix(2);
  if (path.empty() || path.front() == '/') return "";
  std::string safe;
  safe.reserve(path.size());
  size_t element = 0;  // start of the current element in `path`
  for (size_t i = 0; i <= path.size(); ++i) {
    if (i == path.size() || path[i] == '/') {
      const std::string_view e = path.substr(element, i - element);
      if (e.empty() || e == "." || e == "..") return "";
      element = i + 1;
      if (i < path.size()) safe += '/';
      continue;
    }
    const char c = path[i];
    const bool plain = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
                       c == '.' || c == '_' || c == '-';
    safe += plain ? c : '_';
  }
  return safe;
}

errors::Result<std::vector<int>> SelectMembers(const fs::path& package,
                                               const std::vector<MemberRow>& rows) {
  Kept kept(rows.size());
  if (auto read = ReadPackage(package, rows, kept); !read) return errors::Fail(read.error());
  std::vector<int> written(rows.size(), 0);
  for (size_t i = 0; i < rows.size(); ++i) {
    for (const auto& [path, content] : kept[i]) {
      const fs::path file = rows[i].destination / SafeMemberPath(path);
      std::error_code ec;
      fs::create_directories(file.parent_path(), ec);
      std::ofstream out(file, std::ios::binary | std::ios::trunc);
      out.write(content.data(), static_cast<std::streamsize>(content.size()));
      out.close();
      if (ec || !out) {
        return errors::Fail(ErrBadPackage.New(package.string(), "cannot write " + file.string()));
      }
      ++written[i];
    }
  }
  return written;
}

}  // namespace quorle::lanqo::corpus

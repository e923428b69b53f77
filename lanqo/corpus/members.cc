#include "lanqo/corpus/members.h"

#include <archive.h>
#include <archive_entry.h>
#include <fnmatch.h>
#include <re2/re2.h>

#include <algorithm>
#include <cctype>
#include <cstdint>
#include <fstream>
#include <iterator>
#include <map>
#include <memory>
#include <system_error>
#include <utility>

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

// `s` with the lines of every section that only a C++ compiler reads (the lines after
// "#ifdef __cplusplus", "#if defined(__cplusplus)" or "#if __cplusplus ..." up to its "#else",
// "#elif" or "#endif") left empty: a C header often declares overloads or wrappers for C++ there.
std::string WithoutCxxSections(std::string_view s) {
  static const RE2 opens(
      R"(\s*#\s*(?:ifdef\s+__cplusplus|if\s+(?:defined\s*\(?\s*)?__cplusplus)\b.*)");
  static const RE2 directive(R"(\s*#\s*(\w+).*)");
  std::string out;
  out.reserve(s.size());
  int depth = -1;  // nesting within a skipped section; -1 outside one
  for (size_t start = 0; start < s.size();) {
    const size_t end = std::min(s.find('\n', start), s.size());
    const std::string_view line = s.substr(start, end - start);
    start = end + 1;
    std::string name;
    const bool is_directive = RE2::FullMatch(line, directive, &name);
    if (depth < 0) {
      out += line;
      out += '\n';
      if (RE2::FullMatch(line, opens)) depth = 0;
      continue;
    }
    out += '\n';
    if (!is_directive) continue;
    if (name == "if" || name == "ifdef" || name == "ifndef") {
      ++depth;
    } else if (name == "endif") {
      --depth;
    } else if (depth == 0 && (name == "else" || name == "elif")) {
      depth = -1;
    }
  }
  return out;
}

bool IsSpace(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\f' || c == '\v'; }

// The code of a C-family text: comments, string and character literals and preprocessor
// directives (with their continuation lines) each become a space; line breaks stay.
std::string CodeText(std::string_view s) {
  std::string code;
  code.reserve(s.size());
  auto skip_block_comment = [&](size_t i) {
    const size_t end = s.find("*/", i + 2);
    return end == std::string_view::npos ? s.size() : end + 2;
  };
  bool line_start = true;
  for (size_t i = 0; i < s.size();) {
    const char c = s[i];
    const char next = i + 1 < s.size() ? s[i + 1] : '\0';
    if (c == '/' && next == '*') {
      i = skip_block_comment(i);
      code += ' ';
    } else if (c == '/' && next == '/') {
      i = std::min(s.find('\n', i), s.size());
    } else if (c == '"' || c == '\'') {
      size_t j = i + 1;
      while (j < s.size() && s[j] != c && s[j] != '\n') j += s[j] == '\\' ? 2 : 1;
      i = std::min(j + 1, s.size());
      code += ' ';
      line_start = false;
    } else if (c == '\n') {
      code += '\n';
      line_start = true;
      ++i;
    } else if (IsSpace(c)) {
      code += ' ';
      ++i;
    } else if (c == '#' && line_start) {
      while (i < s.size() && s[i] != '\n') {
        if (s[i] == '\\' && i + 1 < s.size() && s[i + 1] == '\n') {
          i += 2;
        } else if (s[i] == '/' && i + 1 < s.size() && s[i + 1] == '*') {
          i = skip_block_comment(i);
        } else {
          ++i;
        }
      }
    } else {
      code += c;
      line_start = false;
      ++i;
    }
  }
  return code;
}

// Whether `code` (see CodeText) declares anything: more than the braces, semicolons and
// `extern "C"` with which a C header wraps its declarations for C++.
bool DeclaresAnything(std::string_view code) {
  for (size_t i = 0; i < code.size();) {
    const char c = code[i];
    if (IsSpace(c) || c == '\n' || c == '{' || c == '}' || c == ';') {
      ++i;
      continue;
    }
    size_t end = i;
    while (end < code.size() &&
           (std::isalnum(static_cast<unsigned char>(code[end])) || code[end] == '_')) {
      ++end;
    }
    if (end == i || code.substr(i, end - i) != "extern") return true;
    i = end;
  }
  return false;
}

// FNV-1a, 64 bits, with a final mix: without it the last bytes of a path barely reach the high
// bits, and the files of one folder would come out together.
uint64_t PathHash(std::string_view path) {
  uint64_t h = 14695981039346656037ull;
  for (const char c : path) h = (h ^ static_cast<unsigned char>(c)) * 1099511628211ull;
  h = (h ^ (h >> 33)) * 0xff51afd7ed558ccdull;
  h = (h ^ (h >> 33)) * 0xc4ceb9fe1a85ec53ull;
  return h ^ (h >> 33);
}

// Where a member comes in the order in which a row takes files: (hash of its path, its path)
// with MemberRow::spread, else (0, its path).
using Key = std::pair<uint64_t, std::string>;
// Per row, the files it takes so far: key -> content, the `limit` first keys among those seen.
using Kept = std::vector<std::map<Key, std::string>>;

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
      const Key key{rows[i].spread ? PathHash(path) : 0, path};
      if (files.size() >= limit && key > files.rbegin()->first) continue;
      if (!have_content) {
        content.resize(static_cast<size_t>(size));
        if (archive_read_data(a, content.data(), content.size()) != size) {
          return errors::Fail(ErrBadPackage.New(package, path + ": " + ArchiveText(a)));
        }
        have_content = true;
      }
      if (!IsHeaderSample(path, rows[i].language, content)) continue;
      files[key] = content;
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

bool IsHeaderSample(std::string_view path, std::string_view language, std::string_view content) {
  if (!path.ends_with(".h")) return true;
  const std::string code = CodeText(WithoutCxxSections(content));
  if (!DeclaresAnything(code)) return false;
  static const RE2 cxx(R"(::|\bnamespace\s+\w*\s*\{|\btemplate\s*<|\bclass\s+\w+\s*[{:;])");
  return language != "C" || !RE2::PartialMatch(code, cxx);
}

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
    for (const auto& [key, content] : kept[i]) {
      const std::string& path = key.second;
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

// Selection of corpus files from a downloaded package, read straight from the archive.
//
// A package is a Debian binary package (an ar archive whose data.tar.* member holds the files) or
// a tar archive (npm's gzipped tarballs). Its members are read once, as a stream, whatever the
// number of rows that take files from it: nothing is unpacked to disk but the files chosen.
//
// Invariant: nothing is written outside a row's destination folder. Member names come from the
// package and are not trusted: a name with an empty, "." or ".." element or a leading "/" is
// skipped, every byte outside [A-Za-z0-9._/-] of the name written becomes "_", and only regular
// files are taken (symbolic links, hard links, devices and folders never are), so no write can
// follow a link or climb out of the destination.
#pragma once

#include <filesystem>
#include <string>
#include <vector>

#include "errors/error.h"

namespace quorle::lanqo::corpus {

// Files smaller than this are mostly stubs (a header that only includes another) and show no
// language; larger ones are generated tables or whole amalgamations.
inline constexpr size_t kMinSampleBytes = 256;
inline constexpr size_t kMaxSampleBytes = 256 * 1024;

inline const errors::Kind ErrBadPackage = errors::NewKind("package %s: %s");

// What one manifest row takes from a package.
//
// Headers (".h") are where C, C++ and Objective-C meet, and where a package's language is most
// often not its files' language, so two rules decide which headers are samples of a row:
// - a header that holds nothing but preprocessor directives and comments (include guards, export
//   macros, version numbers, pragmas) is in no language of its own and is never taken;
// - a header of a "C" row that declares C++ (a class, a namespace, a template or a "::" outside
//   comments, strings and directives), which no C compiler reads, is a C++ binding shipped with a
//   C library and is not taken as C. Sections that only a C++ compiler reads ("#ifdef
//   __cplusplus" up to its "#else", "#elif" or "#endif") do not count: C headers declare their
//   C++ wrappers there.
struct MemberRow {
  // A shell pattern on the member's path inside the package, without a leading "./"; "*" also
  // matches "/".
  std::string pattern;
  // At most this many files are taken among the regular files that match and whose size lies
  // within [kMinSampleBytes, kMaxSampleBytes]: the first in byte order of their paths, or with
  // `spread`, the first in the order of a hash of their paths (see below).
  int limit = 0;
  // The canonical name of the row's language.
  std::string language;
  // The files go to destination/<path in the package>, the path made safe as said above. The
  // folder is created when a file is written into it.
  std::filesystem::path destination;
  // The files taken are spread over the whole package rather than the first folders in byte
  // order: they are ordered by a 64-bit hash of their paths (then by path), a sample
  // that looks random but is the same on every machine and for every order of the members.
  bool spread = false;
};

// Reads `package` once and writes each row's files. Returns the number of files written per
// row, in the order of `rows`. An error of kind ErrBadPackage when the package cannot be read
// or is not an archive of a known kind, or a file cannot be written; files written before the
// error stay.
errors::Result<std::vector<int>> SelectMembers(const std::filesystem::path& package,
                                               const std::vector<MemberRow>& rows);

// Whether `content`, a member of a row of `language` at `path`, is a sample of that language by
// the header rules above (files other than ".h" always are).
bool IsHeaderSample(std::string_view path, std::string_view language, std::string_view content);

// The name under which a member path is written: every byte outside [A-Za-z0-9._/-] becomes
// "_". Empty when the path has an empty, "." or ".." element or starts with "/" (a leading "./"
// is dropped first).
std::string SafeMemberPath(std::string_view path);

}  // namespace quorle::lanqo::corpus

/*
 * Turns command-line paths into one flat, ordered list of files. CollectFiles takes the paths in
 * turn and hands directories to Walk, which appends to the same vector and calls itself for
 * subdirectories. The first error ends the run and travels up as one line built by Problem.
 */
#include "cli/quorle/walk.h"

#include <algorithm>
#include <filesystem>
#include <system_error>

namespace quorle::cli {
namespace {

namespace fs = std::filesystem;

errors::Error Problem(const std::string& path, const std::error_code& ec) {
  return errors::Error::Plain(path + ": " + ec.message());
}

// Appends the regular files below `dir`, sorted, skipping ".git" directories.
errors::Error Walk(const fs::path& dir, std::vector<FileEntry>* out) {
  std::error_code ec;
  std::vector<fs::path> files, dirs;
  // A directory that may not be opened yields no entries here instead of an error.
  fs::directory_iterator it(dir, fs::directory_options::skip_permission_denied, ec);
  if (ec) return Problem(dir.string(), ec);
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) return Problem(dir.string(), ec);
    const fs::directory_entry& entry = *it;
    std::error_code type_ec;
    // Tested first because is_directory and is_regular_file look through links. A dangling link is
    // neither, so it is dropped.
    if (entry.is_symlink(type_ec)) {
      // Links to files are followed; links to directories are not, so no walk loops.
      if (entry.is_regular_file(type_ec)) files.push_back(entry.path());
      continue;
    }
    if (entry.is_directory(type_ec)) {
      if (entry.path().filename() != ".git") dirs.push_back(entry.path());
    } else if (entry.is_regular_file(type_ec)) {
      files.push_back(entry.path());
    }
  }
  // A failed increment leaves the end iterator, which stops the loop, so its error is picked up
  // here.
  if (ec) return Problem(dir.string(), ec);
  std::sort(files.begin(), files.end());
  std::sort(dirs.begin(), dirs.end());
  // Files come before subtrees: b.go is listed ahead of a/x.go.
  for (const auto& f : files) out->push_back({f.string(), true});
  for (const auto& d : dirs) {
    if (auto err = Walk(d, out)) return err;
  }
  return {};
}

}  // namespace

errors::Result<std::vector<FileEntry>> CollectFiles(const std::vector<std::string>& paths) {
  std::vector<FileEntry> out;
  for (const std::string& path : paths) {
    std::error_code ec;
    fs::file_status status = fs::status(path, ec);
    if (ec) return errors::Fail(Problem(path, ec));
    if (fs::is_directory(status)) {
      if (auto err = Walk(path, &out)) return errors::Fail(err);
    } else {
      out.push_back({path, false});
    }
  }
  return out;
}

}  // namespace quorle::cli

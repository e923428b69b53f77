// The files a `quorle parse` run covers.
//
// Named files are taken as they are. Named directories are walked: every regular file below them
// (a symbolic link to a file counts; links to directories are not followed, so a walk cannot
// loop), in byte order of the path within each directory, except below directories named ".git".
// Binary files met in a walk are left out by the worker that reads them (see `walked`), so that
// each file is read once.
#pragma once

#include <string>
#include <vector>

#include "errors/error.h"

namespace quorle::cli {

struct FileEntry {
  std::string path;
  // Found by walking a directory (rather than named): a binary file is then skipped.
  bool walked = false;
};

// The files under `paths`, in the order the paths are given. Fails with one line naming the first
// path that does not exist or cannot be walked.
errors::Result<std::vector<FileEntry>> CollectFiles(const std::vector<std::string>& paths);

}  // namespace quorle::cli

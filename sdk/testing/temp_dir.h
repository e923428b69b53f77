// A scratch directory for tests.
//
// `TempDir` makes a fresh directory under the system's temporary directory (TMPDIR, else /tmp)
// and removes it with everything below it when the object goes. Making the directory is the one
// thing that can fail; it throws std::runtime_error then, which GoogleTest reports as a failure of
// the test that asked. Removal never throws: what cannot be removed is left behind. Header-only,
// so any test can use it without linking a library. Not copyable.
#pragma once

#include <stdlib.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <stdexcept>
#include <string>
#include <string_view>
#include <system_error>

namespace quorle::testutil {

class TempDir {
 public:
  // The directory's name is `prefix` followed by six random characters.
  explicit TempDir(std::string_view prefix = "quorle-test-") {
    std::error_code ec;
    std::filesystem::path parent = std::filesystem::temp_directory_path(ec);
    if (ec) parent = "/tmp";
    const std::string pattern = (parent / (std::string(prefix) + "XXXXXX")).string();
    std::string path = pattern;  // mkdtemp fills in the X's, even when it fails
    if (::mkdtemp(path.data()) == nullptr) {
      throw std::runtime_error("mkdtemp " + pattern + ": " + std::strerror(errno));
    }
    path_ = std::move(path);
  }
  ~TempDir() {
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
  }
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  const std::string& path() const { return path_; }
  // The path of `name` inside the directory ("<path>/<name>").
  std::string operator/(std::string_view name) const { return path_ + "/" + std::string(name); }

 private:
  std::string path_;
};

}  // namespace quorle::testutil

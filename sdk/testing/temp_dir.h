// A scratch directory for tests: base::TempDir, made by the constructor.
//
// The directory is made under the system's temporary directory (TMPDIR, else /tmp) and removed
// with everything below it when the object goes. Making it is the one thing that can fail; the
// constructor throws std::runtime_error then, which GoogleTest reports as a failure of the test
// that asked. Not copyable.
#pragma once

#include <stdexcept>
#include <string_view>
#include <utility>

#include "base/temp_dir.h"

namespace quorle::testutil {

inline base::TempDir MakeTempDirOrThrow(std::string_view prefix) {
  auto dir = base::TempDir::Make(prefix);
  if (!dir) throw std::runtime_error(dir.error().Text());
  return std::move(*dir);
}

class TempDir : public base::TempDir {
 public:
  // The directory's name is `prefix` followed by six random characters.
  explicit TempDir(std::string_view prefix = "quorle-test-")
      : base::TempDir(MakeTempDirOrThrow(prefix)) {}
};

}  // namespace quorle::testutil

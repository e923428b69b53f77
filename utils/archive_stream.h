// Glue between ByteReader streams and libarchive's readers (internal to the unpacker).
#pragma once

#include <archive.h>

#include <memory>
#include <string>
#include <vector>

#include "errors/error.h"
#include "utils/unpack.h"

namespace quorle::utils {

inline constexpr size_t kReadBufferSize = 256 * 1024;

// Feeds a ByteReader to libarchive and keeps the reader's own error, so that a failing download
// is reported as itself and not as a damaged archive. The first bytes can be handed in already
// read (`pending`), as after a magic-number check.
struct StreamSource {
  ByteReader* reader = nullptr;
  std::vector<char> buffer = std::vector<char>(kReadBufferSize);
  std::string pending;
  bool pending_given = false;
  errors::Error error;

  static la_ssize_t Read(struct archive* a, void* self, const void** out);
};

struct ArchiveDeleter {
  void operator()(struct archive* a) const { archive_read_free(a); }
};
using ArchivePtr = std::unique_ptr<struct archive, ArchiveDeleter>;

// The error of the last libarchive call on `a`: the stream's own failure when there is one.
errors::Error ArchiveError(struct archive* a, const StreamSource& src);

}  // namespace quorle::utils

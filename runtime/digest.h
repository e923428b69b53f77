// Content digests of driver images.
//
// A `Digest` names an installed image's content: the SHA-256 of its ordered layer digests, so two
// tags that share one layer list share one digest whatever their configuration or manifest form.
// It is a plain value (a byte string) and safe to share between threads.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace quorle::runtime {

class Digest {
 public:
  // The zero digest: no bytes.
  Digest() = default;
  explicit Digest(std::string bytes) : bytes_(std::move(bytes)) {}

  // True when the digest holds no bytes.
  bool IsZero() const { return bytes_.empty(); }
  // Lower-case hexadecimal, two digits per byte; the zero digest gives "".
  std::string String() const;
  const std::string& Bytes() const { return bytes_; }

  friend bool operator==(const Digest&, const Digest&) = default;

 private:
  std::string bytes_;
};

// Decodes hexadecimal text (either case). Text of odd length or with a non-hex character gives
// the zero digest.
Digest NewDigest(std::string_view text);

// The SHA-256 of the strings' bytes concatenated in order, with nothing between them.
Digest ComputeDigest(const std::vector<std::string>& parts);

}  // namespace quorle::runtime

namespace quorle::runtime {

// "sha256:" and the lower-case hex SHA-256 of `data`: the digest a registry names a blob by.
std::string BlobDigest(std::string_view data);

}  // namespace quorle::runtime

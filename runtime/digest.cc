/*
 * Converts digests between raw bytes and hexadecimal and computes SHA-256 through OpenSSL's EVP
 * interface. NewDigest parses text, String writes it back in lower case, and BlobDigest adds the
 * "sha256:" prefix to a freshly computed digest.
 */
#include "runtime/digest.h"

#include <openssl/evp.h>

#include <memory>

namespace quorle::runtime {

namespace {

int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

}  // namespace

std::string Digest::String() const {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  out.reserve(bytes_.size() * 2);
  for (unsigned char b : bytes_) {
    out.push_back(kDigits[b >> 4]);
    out.push_back(kDigits[b & 0xf]);
  }
  return out;
}

Digest NewDigest(std::string_view text) {
  if (text.size() % 2 != 0) return Digest();
  std::string bytes;
  bytes.reserve(text.size() / 2);
  for (size_t i = 0; i < text.size(); i += 2) {
    int hi = HexValue(text[i]);
    int lo = HexValue(text[i + 1]);
    // One bad character discards the bytes decoded so far, so callers never get a partial digest.
    // A good pair such as "1f" becomes 1 << 4 | 15 = 31.
    if (hi < 0 || lo < 0) return Digest();
    bytes.push_back(static_cast<char>(hi << 4 | lo));
  }
  return Digest(std::move(bytes));
}

Digest ComputeDigest(const std::vector<std::string>& parts) {
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(), EVP_MD_CTX_free);
  EVP_DigestInit_ex(ctx.get(), EVP_sha256(), nullptr);
  // Feeding the parts one by one hashes their concatenation without building it in memory.
  for (const auto& part : parts) EVP_DigestUpdate(ctx.get(), part.data(), part.size());
  unsigned char sum[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  EVP_DigestFinal_ex(ctx.get(), sum, &len);
  return Digest(std::string(reinterpret_cast<char*>(sum), len));
}

}  // namespace quorle::runtime

namespace quorle::runtime {

std::string BlobDigest(std::string_view data) {
  return "sha256:" + ComputeDigest({std::string(data)}).String();
}

}  // namespace quorle::runtime

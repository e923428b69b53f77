/*
 * Turns the content of a request into checked UTF-8 text. Base64 content first goes through
 * OpenSSL's streaming decoder, then both encodings pass the same validity scan. The first step
 * that fails ends the work with its own error, and no partial text is returned.
 */
#include "drivers/treesitter/source.h"

#include <openssl/evp.h>

#include <cstdint>
#include <memory>

namespace quorle::drivers::treesitter {
namespace {

errors::Result<std::string> DecodeBase64(std::string_view text) {
  std::unique_ptr<EVP_ENCODE_CTX, decltype(&EVP_ENCODE_CTX_free)> ctx(EVP_ENCODE_CTX_new(),
                                                                      EVP_ENCODE_CTX_free);
  if (!ctx) return std::unexpected(ErrBadBase64.New("out of memory"));
  EVP_DecodeInit(ctx.get());
  // Four characters yield at most three bytes, and the extra 3 leave room for a partial group: 10
  // characters reserve 9 bytes. The final resize trims the rest.
  std::string out(text.size() / 4 * 3 + 3, '\0');
  size_t written = 0;
  // EVP_DecodeUpdate takes an int length: feed the text in slices.
  constexpr size_t kSlice = 1 << 20;
  // The context carries an unfinished group of four over to the next call, so a slice may end
  // inside one.
  for (size_t pos = 0; pos < text.size(); pos += kSlice) {
    size_t n = std::min(kSlice, text.size() - pos);
    int len = 0;
    if (EVP_DecodeUpdate(ctx.get(), reinterpret_cast<unsigned char*>(out.data() + written), &len,
                         reinterpret_cast<const unsigned char*>(text.data() + pos),
                         static_cast<int>(n)) < 0) {
      return std::unexpected(ErrBadBase64.New("bad character or padding"));
    }
    written += len;
  }
  int len = 0;
  if (EVP_DecodeFinal(ctx.get(), reinterpret_cast<unsigned char*>(out.data() + written), &len) !=
      1) {
    return std::unexpected(ErrBadBase64.New("truncated input"));
  }
  written += len;
  out.resize(written);
  return out;
}

}  // namespace

size_t FirstInvalidUtf8(std::string_view text) {
  const auto* s = reinterpret_cast<const uint8_t*>(text.data());
  size_t n = text.size();
  size_t i = 0;
  while (i < n) {
    uint8_t c = s[i];
    if (c < 0x80) {
      ++i;
      continue;
    }
    size_t len;
    uint32_t cp;
    // C0 and C1 could only begin overlong forms, so two-byte leads start at C2 and need no range
    // check later.
    if (c >= 0xC2 && c <= 0xDF) {
      len = 2, cp = c & 0x1F;
    } else if (c >= 0xE0 && c <= 0xEF) {
      len = 3, cp = c & 0x0F;
    } else if (c >= 0xF0 && c <= 0xF4) {
      len = 4, cp = c & 0x07;
    } else {
      return i;
    }
    if (i + len > n) return i;
    for (size_t k = 1; k < len; ++k) {
      if ((s[i + k] & 0xC0) != 0x80) return i;
      cp = cp << 6 | (s[i + k] & 0x3F);
    }
    // The range is known only after decoding: E0 80 80 gives 0, an overlong form, and F4 90 80 80
    // gives 0x110000.
    if ((len == 3 && (cp < 0x800 || (cp >= 0xD800 && cp <= 0xDFFF))) ||
        (len == 4 && (cp < 0x10000 || cp > 0x10FFFF))) {
      return i;
    }
    i += len;
  }
  return std::string_view::npos;
}

errors::Result<std::string> DecodeSource(std::string content, protocol::Encoding encoding) {
  switch (encoding) {
    case sdk::v1::protocol::UTF8:
      break;
    case sdk::v1::protocol::BASE64: {
      auto decoded = DecodeBase64(content);
      if (!decoded) return decoded;
      content = std::move(*decoded);
      break;
    }
    default:
      return std::unexpected(ErrUnknownEncoding.New(protocol::EncodingString(encoding)));
  }
  // For Base64 content the offset counts decoded bytes, not characters of the request.
  if (size_t bad = FirstInvalidUtf8(content); bad != std::string_view::npos) {
    return std::unexpected(ErrNotUtf8.New(bad));
  }
  return content;
}

}  // namespace quorle::drivers::treesitter

// The source text of a request: decoding its encoding and checking that it is UTF-8.
#pragma once

#include <string>
#include <string_view>

#include "errors/error.h"
#include "sdk/protocol/protocol.h"

namespace quorle::drivers::treesitter {

// Content sent as BASE64 that is not valid Base64 text.
inline const errors::Kind ErrBadBase64 = errors::NewKind("content is not valid Base64: %s");
// Content that is not UTF-8, filled with the offset of the first bad byte.
inline const errors::Kind ErrNotUtf8 =
    errors::NewKind("content is not valid UTF-8: invalid byte at offset %d");
// An encoding the driver does not know, filled with its text form.
inline const errors::Kind ErrUnknownEncoding = errors::NewKind("unknown encoding %s");

// The source text of `content` written in `encoding`: UTF8 content as it is, BASE64 content
// decoded (line breaks and other whitespace between the Base64 characters are allowed). Fails
// when the decoded text is not valid UTF-8 (overlong forms, surrogates and code points past
// U+10FFFF count as invalid).
errors::Result<std::string> DecodeSource(std::string content, protocol::Encoding encoding);

// The offset of the first byte of `text` that is not part of a valid UTF-8 sequence, or npos.
size_t FirstInvalidUtf8(std::string_view text);

}  // namespace quorle::drivers::treesitter

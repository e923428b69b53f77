// The wire form of quorle's protocol messages.
//
// Messages travel in the Protocol Buffers proto3 wire format with a few rules of their own, which
// peers written against other protobuf runtimes rely on:
//   - `google.protobuf.Duration` and `google.protobuf.Timestamp` fields are always written, also
//     when zero: a zero duration as an empty message, a zero time as 0001-01-01T00:00:00Z
//     (seconds -62135596800). On reading, an absent one reads as that zero value.
//   - Unknown fields are skipped on reading and dropped.
//   - A malformed payload is refused with a message naming the fault the way the protocol's other
//     implementations name it ("proto: wrong wireType = 0 for field Content",
//     "proto: ParseRequest: illegal tag 0 (wire type 0)", "unexpected EOF", ...). A field whose
//     wire type does not fit its declaration is such a fault, not an unknown field.
//   - String fields carry any bytes: a string that is not valid UTF-8 is kept as it is, and
//     writing one does not make the protobuf runtime complain on standard error.
// Everything else (field order, packed repeated scalars, map entries with key and value always
// present) is what the generated code writes anyway.
//
// All functions are safe to call from several threads on distinct messages.
#pragma once

#include <google/protobuf/message.h>

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "errors/error.h"

namespace quorle::rpc {

inline const errors::Kind ErrUnexpectedEOF = errors::NewKind("unexpected EOF");
inline const errors::Kind ErrIntOverflow = errors::NewKind("proto: integer overflow");
inline const errors::Kind ErrNegativeLength =
    errors::NewKind("proto: negative length found during unmarshaling");
// Filled with the wire type and the field's member name.
inline const errors::Kind ErrWrongWireType =
    errors::NewKind("proto: wrong wireType = %d for field %s");
// Filled with the message name, the field number and the wire type.
inline const errors::Kind ErrIllegalTag =
    errors::NewKind("proto: %s: illegal tag %d (wire type %d)");
// Filled with the message name.
inline const errors::Kind ErrEndGroupForNonGroup =
    errors::NewKind("proto: %s: wiretype end group for non-group");
// Filled with the wire type of a field being skipped.
inline const errors::Kind ErrIllegalWireType = errors::NewKind("proto: illegal wireType %d");
inline const errors::Kind ErrUnexpectedEndOfGroup =
    errors::NewKind("proto: unexpected end of group");
// Filled with the message name and the limit.
inline const errors::Kind ErrTooDeep =
    errors::NewKind("proto: %s: messages nested deeper than %d levels");

// The deepest nesting of messages a payload may have (a UAST node's children count one level
// each). Deeper payloads are refused rather than risking the stack of the thread decoding them.
inline constexpr int kMaxDepth = 4096;

// The zero time, as written for an unset Timestamp.
inline constexpr int64_t kZeroTimeSeconds = -62135596800;

// Decodes `data` into `msg` (cleared first). On failure `msg` is left cleared and the error names
// the first fault met, scanning from the start. Absent Duration and Timestamp fields read as zero.
errors::Error Decode(std::string_view data, google::protobuf::Message* msg);

// The same for a message that lies in `chunks`, one after the other (gRPC's slices), read where
// it lies: the pieces are joined only for a payload with a string that is not UTF-8.
errors::Error DecodeChunks(std::span<const std::string_view> chunks,
                           google::protobuf::Message* msg);

// The wire bytes of `msg`, every Duration and Timestamp field written.
std::string Encode(const google::protobuf::Message& msg);

// Writes the wire bytes of `msg` to `out`, which must hold `msg.ByteSizeLong()` bytes, computed
// just before with no change to `msg` since. Always-written fields are not filled here: see
// FillAlwaysWritten.
void EncodeTo(const google::protobuf::Message& msg, uint8_t* out);

// Sets every unset singular Duration field of `msg` and of the messages it holds to zero and
// every unset Timestamp field to the zero time, so that they are written.
void FillAlwaysWritten(google::protobuf::Message* msg);

// Whether every Duration and Timestamp field of `msg`, and of the messages it holds, is set.
bool AlwaysWrittenAreSet(const google::protobuf::Message& msg);

// One field at the top level of an encoded message, as ScanFields finds it. Offsets count from
// the start of the message.
struct WireField {
  int number = 0;
  int wire_type = 0;
  size_t start = 0;  // its tag
  size_t value = 0;  // its value; for a length-delimited field, past the length
  size_t end = 0;    // just past it
  // The value of a varint field, as read (an enumeration's or integer's bits).
  uint64_t varint = 0;
  // A field the message's descriptor does not declare, kept in place.
  bool unknown = false;
};

// Reads the top level of an encoded `desc` message that lies in `chunks`, one after the other,
// without joining them: the fields in the order met. The whole message is checked exactly as
// Decode checks it, messages held in fields included, and a fault gives the same error: what
// scans decodes. Meant for passing messages on: a reader finds the fields it needs without
// decoding the others, and never passes on what its peer could not decode. Nested messages are
// checked where they lie, also when they span pieces: nothing is copied.
errors::Result<std::vector<WireField>> ScanFields(std::span<const std::string_view> chunks,
                                                  const google::protobuf::Descriptor* desc);

// One length-delimited field as it is written: tag, length, then `value` (a string's bytes or a
// message's encoding).
std::string EncodeField(int number, std::string_view value);

// The name a field goes by in decoding errors: its words capitalised and run together
// ("internal_type" is "InternalType"), with the initialisms "id", "ast" and "uast" upper-case.
std::string MemberName(const google::protobuf::FieldDescriptor* field);

}  // namespace quorle::rpc

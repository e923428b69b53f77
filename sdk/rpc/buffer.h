// Messages as gRPC carries them: byte buffers, read and written with quorle's wire code.
//
// `DecodeBuffer` and `EncodeBuffer` turn a whole buffer into a message and back (wire.h gives the
// rules). `RawMessage` is for passing a message on without decoding it: it finds the fields at
// its top level where gRPC holds the bytes (a buffer is a list of slices, often many for a large
// message), hands out the few a reader needs, and makes a new buffer with one field replaced in
// which every other byte is shared with the received slices, not copied.
//
// All functions are safe to call from several threads on distinct buffers. A RawMessage is
// immutable once scanned; it keeps its slices alive.
#pragma once

#include <google/protobuf/message.h>
#include <grpcpp/support/byte_buffer.h>
#include <grpcpp/support/slice.h>

#include <string>
#include <string_view>
#include <vector>

#include "errors/error.h"
#include "sdk/rpc/wire.h"

namespace quorle::rpc {

// A message whose wire form exceeds 2 GiB, filled with its type name and size.
inline const errors::Kind ErrTooLarge =
    errors::NewKind("proto: %s of %d bytes is too large to send");

// Decodes a received payload (see Decode); the buffer is left as it was.
errors::Error DecodeBuffer(const grpc::ByteBuffer& buffer, google::protobuf::Message* msg);

// Encodes `msg` (see Encode) into `buffer`; fails only for a message over 2 GiB.
errors::Error EncodeBuffer(const google::protobuf::Message& msg, grpc::ByteBuffer* buffer);

class RawMessage {
 public:
  // Reads the top level of `buffer` as a `desc` message (see ScanFields: checked throughout as
  // Decode checks it). Fails with the decoding error Decode would give.
  static errors::Result<RawMessage> Scan(const grpc::ByteBuffer& buffer,
                                         const google::protobuf::Descriptor* desc);

  // The message's size in bytes.
  size_t size() const { return size_; }

  // The last occurrence of field `number` (the one a reader keeps), or null.
  const WireField* Find(int number) const;

  // The value of a length-delimited field (a string's bytes): a view of the received bytes when
  // they lie in one slice, else a copy joined in `scratch`. Valid while this object and
  // `scratch` live.
  std::string_view Bytes(const WireField& field, std::string* scratch) const;

  // The value of string field `number` as a string; empty when absent.
  std::string String(int number) const;

  // The value of varint field `number` (an enumeration's, for instance); 0 when absent.
  uint64_t Varint(int number) const;

  // The message with every occurrence of field `number` left out and `field` (one whole field
  // as written, tag included; empty for none) put where ascending field order places it: before
  // the first field with a higher number. Only `field` is new memory.
  grpc::ByteBuffer With(int number, std::string_view field) const;

 private:
  RawMessage() = default;
  // Appends the bytes [begin, end) as slices sharing the received memory.
  void AppendRange(size_t begin, size_t end, std::vector<grpc::Slice>* out) const;

  std::vector<grpc::Slice> slices_;
  std::vector<size_t> offsets_;  // where each slice begins in the message
  std::vector<WireField> fields_;
  size_t size_ = 0;
};

}  // namespace quorle::rpc

#include "sdk/rpc/unary.h"

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "sdk/format/format.h"

namespace quorle::rpc {

std::string CodeName(grpc::StatusCode code) {
  static constexpr const char* kNames[] = {
      "OK",       "Canceled",       "Unknown",          "InvalidArgument",   "DeadlineExceeded",
      "NotFound", "AlreadyExists",  "PermissionDenied", "ResourceExhausted", "FailedPrecondition",
      "Aborted",  "OutOfRange",     "Unimplemented",    "Internal",          "Unavailable",
      "DataLoss", "Unauthenticated"};
  const int n = static_cast<int>(code);
  if (n >= 0 && n < static_cast<int>(std::size(kNames))) return kNames[n];
  return format::Sprintf("Code(%d)", n);
}

errors::Error StatusError(const grpc::Status& status) {
  if (status.ok()) return {};
  return ErrRPC.New(CodeName(status.error_code()), status.error_message());
}

errors::Error DecodeBuffer(const grpc::ByteBuffer& buffer, google::protobuf::Message* msg) {
  std::vector<grpc::Slice> slices;
  if (!buffer.Valid()) return Decode({}, msg);
  if (grpc::Status st = buffer.Dump(&slices); !st.ok()) return StatusError(st);
  if (slices.size() == 1) {
    return Decode(
        std::string_view(reinterpret_cast<const char*>(slices[0].begin()), slices[0].size()), msg);
  }
  std::string data;
  data.reserve(buffer.Length());
  for (const auto& s : slices) data.append(reinterpret_cast<const char*>(s.begin()), s.size());
  return Decode(data, msg);
}

errors::Error EncodeBuffer(const google::protobuf::Message& msg, grpc::ByteBuffer* buffer) {
  std::unique_ptr<google::protobuf::Message> filled;
  const google::protobuf::Message* m = &msg;
  if (!AlwaysWrittenAreSet(msg)) {
    filled.reset(msg.New());
    filled->CopyFrom(msg);
    FillAlwaysWritten(filled.get());
    m = filled.get();
  }
  // Serialized straight into the slice gRPC sends, without an intermediate copy.
  const size_t size = m->ByteSizeLong();
  if (size > static_cast<size_t>(INT32_MAX)) return ErrTooLarge.New(m->GetTypeName(), size);
  grpc::Slice slice(size);
  EncodeTo(*m, const_cast<uint8_t*>(slice.begin()));
  grpc::ByteBuffer tmp(&slice, 1);
  buffer->Swap(&tmp);
  return {};
}

}  // namespace quorle::rpc

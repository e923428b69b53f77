// Request and response decoding of the parse protocol, as the daemon and its drivers meet it on
// the wire, and the text forms of what decodes.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "fuzz/fuzz_proto.h"
#include "sdk/protocol/protocol.h"

using namespace quorle;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view in(reinterpret_cast<const char*>(data), size);
  auto text = [](const google::protobuf::Message& m) { return protocol::MessageString(m); };
  fuzz::DecodeRoundTrip<protocol::ParseRequest>(in, text);
  fuzz::DecodeRoundTrip<protocol::NativeParseRequest>(in, text);
  fuzz::DecodeRoundTrip<protocol::VersionRequest>(in, text);
  fuzz::DecodeRoundTrip<protocol::NativeParseResponse>(in, text);
  fuzz::DecodeRoundTrip<protocol::VersionResponse>(in, text);
  // A driver's answer, printed with its tree as clients print it.
  fuzz::DecodeRoundTrip<protocol::ParseResponse>(
      in, [](const protocol::ParseResponse& r) { return protocol::ParseResponseString(r); });
  return 0;
}

// Request and response decoding of the control protocol, and the text forms of what decodes.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "fuzz/fuzz_proto.h"
#include "sdk/control/control.h"

using namespace quorle;
namespace protocol = quorle::control;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view in(reinterpret_cast<const char*>(data), size);
  auto text = [](const google::protobuf::Message& m) { return protocol::MessageString(m); };
  // The same bytes are tried as each message type in turn; a refusal by one does not stop the
  // others.
  fuzz::DecodeRoundTrip<protocol::DriverPoolStatesRequest>(in, text);
  fuzz::DecodeRoundTrip<protocol::DriverInstanceStatesRequest>(in, text);
  fuzz::DecodeRoundTrip<protocol::DriverPoolStatesResponse>(in, text);
  // Generic, because state() belongs to the concrete response and not to the Message base that the
  // shared text lambda takes. The status strings are discarded: they only have to be produced
  // without failing.
  fuzz::DecodeRoundTrip<protocol::DriverInstanceStatesResponse>(in, [](const auto& r) {
    for (const auto& s : r.state()) (void)protocol::StatusString(s.status());
    return protocol::MessageString(r);
  });
  return 0;
}

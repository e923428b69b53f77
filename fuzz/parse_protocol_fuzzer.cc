// Request and response decoding of the parse protocol, as the daemon and its drivers meet it on
// the wire, and the text forms of what decodes. The daemon's own reading of the messages it
// passes on (rpc::ScanFields, on the bytes whole, where its quick check reads every nested
// message, cut in two and in small pieces) agrees with decoding: what decodes scans, and what
// fails to decode fails to scan with the same error. Decoding the same pieces (rpc::DecodeChunks,
// as clients decode gRPC's slices) gives what decoding the whole gives.
#include <cstddef>
#include <cstdint>
#include <string_view>
#include <vector>

#include "fuzz/fuzz_check.h"
#include "fuzz/fuzz_proto.h"
#include "sdk/protocol/protocol.h"
#include "sdk/rpc/wire.h"

using namespace quorle;

namespace {

template <class Message>
void ScanAgreesWithDecode(std::string_view in) {
  Message decoded;
  errors::Error err = rpc::Decode(in, &decoded);
  // Cut once where the first byte says, and into pieces of one to eight bytes as the second says.
  const size_t cut = in.empty() ? 0 : static_cast<uint8_t>(in[0]) % (in.size() + 1);
  const size_t width = in.size() < 2 ? 1 : 1 + static_cast<uint8_t>(in[1]) % 8;
  std::vector<std::string_view> pieces;
  for (size_t at = 0; at < in.size(); at += width) pieces.push_back(in.substr(at, width));
  const std::vector<std::string_view> cuttings[] = {
      {in}, {in.substr(0, cut), in.substr(cut)}, pieces};
  for (const auto& chunks : cuttings) {
    auto scanned = rpc::ScanFields(chunks, Message::descriptor());
    if (!err) fuzz::Check(scanned.has_value(), "a message that decodes fails to scan");
    if (err) fuzz::Check(!scanned.has_value(), "a message that fails to decode scans");
    if (!scanned) {
      fuzz::Check(err && err.Text() == scanned.error().Text(),
                  "scanning and decoding name different faults");
    }
    Message pieces;
    errors::Error pieces_err = rpc::DecodeChunks(chunks, &pieces);
    fuzz::Check((err ? err.Text() : "") == (pieces_err ? pieces_err.Text() : ""),
                "decoding in pieces and in one names different faults");
    fuzz::Check(google::protobuf::util::MessageDifferencer::Equals(decoded, pieces),
                "decoding in pieces and in one give different messages");
  }
}

}  // namespace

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
  ScanAgreesWithDecode<protocol::ParseRequest>(in);
  ScanAgreesWithDecode<protocol::NativeParseRequest>(in);
  ScanAgreesWithDecode<protocol::ParseResponse>(in);
  ScanAgreesWithDecode<protocol::NativeParseResponse>(in);
  return 0;
}

// The round-trip check of the protocol fuzz targets.
#pragma once

#include <google/protobuf/message.h>
#include <google/protobuf/stubs/logging.h>
#include <google/protobuf/util/message_differencer.h>

#include <string>
#include <string_view>

#include "fuzz/fuzz_check.h"
#include "sdk/rpc/wire.h"

namespace quorle::fuzz {

// The protobuf runtime complains on standard error about every string that is not UTF-8; the
// reference parse below meets many.
inline const bool kQuietProtobuf = [] {
  google::protobuf::SetLogHandler(nullptr);
  return true;
}();

// Decodes `data` as an `M` the way a server decodes a request, and checks it against the protobuf
// runtime's own parser: when both accept the payload, they agree (with the absent Duration and
// Timestamp fields filled and unknown fields dropped, as our wire rules say). A payload that
// decodes must encode again and decode to the same message, and `text` (a text form of the
// message) must not fail. Returns whether `data` decoded.
//
// Messages are compared through a copy: a map field that met a key twice on the wire holds both
// entries until it is first read as a map, where the last one wins; copying settles that.
template <class M, class TextForm>
bool DecodeRoundTrip(std::string_view data, TextForm text) {
  M msg;
  if (rpc::Decode(data, &msg)) {
    // A refused payload leaves the message cleared.
    Check(msg.ByteSizeLong() == 0, "refused payload left fields set");
    return false;
  }
  M canon;
  canon.CopyFrom(msg);
  auto same = [](const M& a, const M& b, std::string_view what) {
    google::protobuf::util::MessageDifferencer differ;
    std::string differences;
    differ.ReportDifferencesToString(&differences);
    if (!differ.Compare(a, b)) Fail(std::string(what) + ":\n" + differences);
  };

  M reference;
  if (reference.ParseFromArray(data.data(), static_cast<int>(data.size()))) {
    rpc::FillAlwaysWritten(&reference);
    reference.DiscardUnknownFields();
    M settled;
    settled.CopyFrom(reference);
    same(settled, canon, "the protobuf runtime decodes the payload differently");
  }

  const std::string wire = rpc::Encode(msg);
  M again;
  if (auto err = rpc::Decode(wire, &again)) Fail("re-decoding our own encoding: " + err.Text());
  same(canon, again, "decode(encode(m)) differs from m");
  (void)text(msg);
  return true;
}

}  // namespace quorle::fuzz

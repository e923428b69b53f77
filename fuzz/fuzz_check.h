// Checks shared by the fuzz targets: a failed property aborts the run with a message, which
// libFuzzer reports as a crash and saves the input that caused it.
#pragma once

#include <google/protobuf/message.h>
#include <google/protobuf/util/message_differencer.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include "sdk/rpc/wire.h"

namespace quorle::fuzz {

[[noreturn]] inline void Fail(std::string_view what) {
  std::fprintf(stderr, "fuzz check failed: %.*s\n", static_cast<int>(what.size()), what.data());
  std::abort();
}

inline void Check(bool ok, std::string_view what) {
  if (!ok) Fail(what);
}

// Decodes `data` as an `M` the way a server decodes a request. A payload that decodes must
// encode again and decode to the same message, and `text` (a text form of the message) must not
// fail. Returns whether `data` decoded.
template <class M, class TextForm>
bool DecodeRoundTrip(std::string_view data, TextForm text) {
  M msg;
  if (rpc::Decode(data, &msg)) {
    // A refused payload leaves the message cleared.
    Check(msg.ByteSizeLong() == 0, "refused payload left fields set");
    return false;
  }
  const std::string wire = rpc::Encode(msg);
  M again;
  if (auto err = rpc::Decode(wire, &again)) Fail("re-decoding our own encoding: " + err.Text());
  Check(google::protobuf::util::MessageDifferencer::Equals(msg, again),
        "decode(encode(m)) differs from m");
  (void)text(msg);
  return true;
}

}  // namespace quorle::fuzz

// Conversions from the protocol's durations and timestamps to nanoseconds. Values come from
// another process, so the arithmetic saturates instead of overflowing.
#pragma once

#include <google/protobuf/duration.pb.h>
#include <google/protobuf/timestamp.pb.h>

#include <chrono>
#include <cstdint>
#include <limits>

namespace quorle::quorlectl::cmd {

// seconds * 1e9 + nanos, clamped to the range of a 64-bit count of nanoseconds.
inline std::chrono::nanoseconds SaturatingNanoseconds(__int128 seconds, __int128 nanos) {
  const __int128 n = seconds * 1'000'000'000 + nanos;
  constexpr auto kMax = std::numeric_limits<int64_t>::max();
  constexpr auto kMin = std::numeric_limits<int64_t>::min();
  if (n > kMax) return std::chrono::nanoseconds(kMax);
  if (n < kMin) return std::chrono::nanoseconds(kMin);
  return std::chrono::nanoseconds(static_cast<int64_t>(n));
}

inline std::chrono::nanoseconds ToNanoseconds(const google::protobuf::Duration& d) {
  return SaturatingNanoseconds(d.seconds(), d.nanos());
}

// The time from `since` to `now`, at nanosecond precision; negative when `since` lies ahead.
inline std::chrono::nanoseconds Since(const google::protobuf::Timestamp& since,
                                      std::chrono::system_clock::time_point now) {
  const auto now_ns =
      std::chrono::duration_cast<std::chrono::nanoseconds>(now.time_since_epoch()).count();
  const __int128 since_ns = static_cast<__int128>(since.seconds()) * 1'000'000'000 + since.nanos();
  return SaturatingNanoseconds(0, static_cast<__int128>(now_ns) - since_ns);
}

}  // namespace quorle::quorlectl::cmd

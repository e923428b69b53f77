/*
 * Pins the text form of ULIDs with IDs built byte by byte, and checks IDs from NewULID by their
 * properties, since the clock and the generator decide their exact value. The properties are a
 * time part that matches the clock, and no repeats within one millisecond or across threads.
 */
#include "runtime/ulid.h"

#include <gtest/gtest.h>

#include <chrono>
#include <set>
#include <thread>
#include <vector>

namespace quorle::runtime {
namespace {

ULID FromTimeAndFill(uint64_t ms, uint8_t fill) {
  ULID id;
  // Bytes are filled from the lowest up, which leaves the time big-endian in bytes 0 to 5; bits
  // above 48 are dropped.
  for (int i = 5; i >= 0; --i, ms >>= 8) id.bytes[i] = static_cast<uint8_t>(ms);
  for (int i = 6; i < 16; ++i) id.bytes[i] = fill;
  return id;
}

TEST(ULIDTest, TextForm) {
  struct Case {
    ULID id;
    std::string text;
  };
  const std::vector<Case> cases = {
      {FromTimeAndFill(0, 0), "00000000000000000000000000"},
      {FromTimeAndFill(0xFFFFFFFFFFFF, 0xFF), "7ZZZZZZZZZZZZZZZZZZZZZZZZZ"},
      // The time part alone: the first ten characters.
      {FromTimeAndFill(1469918176385, 0), "01ARYZ6S410000000000000000"},
      // The random part alone: the last sixteen (80 bits of ones).
      {FromTimeAndFill(0, 0xFF), "0000000000ZZZZZZZZZZZZZZZZ"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.id.String(), c.text);
    // The alphabet leaves out these four letters.
    EXPECT_EQ(c.id.String().find_first_of("ILOU"), std::string::npos);
  }
  EXPECT_EQ(FromTimeAndFill(1469918176385, 7).Time(), 1469918176385u);
}

TEST(ULIDTest, TimePartIsNow) {
  auto ms = [] {
    return static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                     std::chrono::system_clock::now().time_since_epoch())
                                     .count());
  };
  uint64_t before = ms();
  ULID id = NewULID();
  uint64_t after = ms();
  EXPECT_GE(id.Time(), before);
  EXPECT_LE(id.Time(), after);
}

TEST(ULIDTest, SameMillisecondDiffersWithEqualTime) {
  // Make IDs until two consecutive ones fall in one millisecond (nearly always the first pair).
  for (int attempt = 0; attempt < 1000; ++attempt) {
    ULID a = NewULID();
    ULID b = NewULID();
    // A pair split by a clock tick proves nothing here, so another is drawn.
    if (a.Time() != b.Time()) continue;
    EXPECT_NE(a, b);
    // Two padding bits and 48 time bits fill exactly ten five-bit characters.
    EXPECT_EQ(a.String().substr(0, 10), b.String().substr(0, 10));
    EXPECT_NE(a.String(), b.String());
    return;
  }
  FAIL() << "no two IDs in the same millisecond";
}

TEST(ULIDTest, UniqueAcrossThreads) {
  constexpr int kThreads = 8, kEach = 2000;
  std::vector<std::vector<std::string>> made(kThreads);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    // Each thread appends only to its own, already allocated element, so no lock is needed; t is
    // copied because the loop changes it.
    threads.emplace_back([&made, t] {
      for (int i = 0; i < kEach; ++i) made[t].push_back(NewULID().String());
    });
  }
  for (auto& t : threads) t.join();
  std::set<std::string> all;
  for (const auto& v : made) all.insert(v.begin(), v.end());
  // The set drops duplicates, so its size reaches 16000 only if no ID repeats.
  EXPECT_EQ(all.size(), static_cast<size_t>(kThreads * kEach));
}

}  // namespace
}  // namespace quorle::runtime

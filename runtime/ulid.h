// ULIDs: the identifiers that name containers.
//
// A ULID is 128 bits: a 48-bit time part (milliseconds since the Unix epoch, big-endian, in the
// first six bytes) followed by 80 random bits. Its text form is 26 characters of Crockford's
// base-32 alphabet, upper case; the driver instance lower-cases it to make a container ID.
//
// The random part comes from pseudo-random generators kept in a pool shared by all threads, so
// NewULID is safe from any thread and never blocks on another caller's generator. The generators
// are not cryptographic: IDs are unique names, not secrets. Two IDs made in the same millisecond
// share their time part and are not ordered among themselves.
#pragma once

#include <array>
#include <cstdint>
#include <string>

namespace quorle::runtime {

struct ULID {
  std::array<uint8_t, 16> bytes{};

  // Milliseconds since the Unix epoch held in the time part.
  uint64_t Time() const;
  // The 26-character text form, upper case.
  std::string String() const;

  friend bool operator==(const ULID&, const ULID&) = default;
};

// A new ULID from the current time and 80 bits of a pooled pseudo-random generator.
ULID NewULID();

}  // namespace quorle::runtime

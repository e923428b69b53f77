/*
 * Pins down the hexadecimal conversion and the hashing of digests. Published SHA-256 values anchor
 * the hash itself, and comparisons between differently split inputs show what does and does not
 * change it.
 */
#include "runtime/digest.h"

#include <gtest/gtest.h>

namespace quorle::runtime {
namespace {

TEST(DigestTest, HexRoundTripAndInvalidText) {
  // Eight digits and 56 more make 64, the text length of a 32-byte digest.
  const std::string hex = "00ff10ab" + std::string(56, '7');
  Digest d = NewDigest(hex);
  EXPECT_EQ(d.Bytes().size(), 32u);
  EXPECT_EQ(d.String(), hex);
  EXPECT_EQ(NewDigest(d.String()), d);
  EXPECT_EQ(NewDigest("ABCDEF").String(), "abcdef");

  // The first two fail on their odd length, the others on a character that is not hexadecimal,
  // including a leading space.
  for (const char* bad : {"xyz", "abc", "0g", "zz", " 0"}) {
    EXPECT_TRUE(NewDigest(bad).IsZero()) << bad;
    EXPECT_EQ(NewDigest(bad).String(), "") << bad;
  }
  EXPECT_TRUE(Digest().IsZero());
  EXPECT_FALSE(d.IsZero());
}

TEST(DigestTest, ComputeDigestHashesTheConcatenation) {
  // SHA-256 of empty input and of "abc".
  EXPECT_EQ(ComputeDigest({}).String(),
            "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
  EXPECT_EQ(ComputeDigest({"abc"}).String(),
            "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  // No separator: the split between strings does not matter, their order does.
  EXPECT_EQ(ComputeDigest({"a", "bc"}), ComputeDigest({"abc"}));
  EXPECT_NE(ComputeDigest({"bc", "a"}), ComputeDigest({"a", "bc"}));
  EXPECT_EQ(BlobDigest("abc"),
            "sha256:ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
}

}  // namespace
}  // namespace quorle::runtime

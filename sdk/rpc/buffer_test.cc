/*
 * Checks that reading a message in slices gives the same answers as reading it whole. `Cuts` lists
 * the ways to split the data, `Sliced` builds a buffer for one of them, and the tests run the same
 * expectations over the resulting buffers. Decoding the joined bytes serves as the reference, both
 * for the errors of `Scan` and for the messages that `With` produces.
 */
#include "sdk/rpc/buffer.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "sdk/protocol/protocol.pb.h"

namespace quorle::rpc {
namespace {

namespace pb = sdk::v1::protocol;

// Takes ints so that values above 0x7F can be written without a narrowing error; each is cast to
// one char.
std::string Bytes(std::initializer_list<int> bytes) {
  std::string out;
  for (int b : bytes) out.push_back(static_cast<char>(b));
  return out;
}

// `data` as a buffer of slices cut at `cuts` (offsets, ascending).
grpc::ByteBuffer Sliced(const std::string& data, const std::vector<size_t>& cuts) {
  std::vector<grpc::Slice> slices;
  size_t from = 0;
  for (size_t cut : cuts) {
    // A cut equal to the one before it, or a cut at 0, makes an empty slice, so empty slices are
    // covered too.
    slices.emplace_back(data.data() + from, cut - from);
    from = cut;
  }
  slices.emplace_back(data.data() + from, data.size() - from);
  return grpc::ByteBuffer(slices.data(), slices.size());
}

std::string Join(const grpc::ByteBuffer& buffer) {
  std::vector<grpc::Slice> slices;
  std::string out;
  // A buffer that cannot be dumped reads as an empty string, which the comparisons then report.
  if (buffer.Dump(&slices).ok()) {
    for (auto& s : slices) out.append(reinterpret_cast<const char*>(s.begin()), s.size());
  }
  return out;
}

// Every way of cutting `data` into two or three slices, and the whole as one.
std::vector<std::vector<size_t>> Cuts(size_t size) {
  // For size 2 this gives 10 entries: the whole, three single cuts (0, 1, 2) and six pairs with a
  // <= b. The number grows with the square of the size, so test data should stay small.
  std::vector<std::vector<size_t>> out = {{}};
  for (size_t a = 0; a <= size; ++a) {
    out.push_back({a});
    for (size_t b = a; b <= size; ++b) out.push_back({a, b});
  }
  return out;
}

// The message is checked as Decode checks it, wherever the slices are cut: the same error for
// every fault, at the top level or inside a nested message, and no error for the messages Decode
// accepts.
TEST(RawMessageTest, ScanAgreesWithDecode) {
  // Nine bytes with the continuation bit set. Followed by 0x01 they form a ten-byte varint with
  // all 64 bits set, which is -1 as a signed length; followed by 0xFF, 0x01 they run to eleven
  // bytes, one more than a varint may have.
  std::string ff9 = Bytes({0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF});
  pb::ParseRequest full;
  full.set_filename("a.py");
  full.set_language("python");
  full.set_content("x = 1\n\xff");
  full.set_encoding(pb::BASE64);
  struct Case {
    const char* name;
    const google::protobuf::Descriptor* desc;
    std::string data;
  };
  const auto* req = pb::ParseRequest::descriptor();
  const auto* resp = pb::ParseResponse::descriptor();
  // A tag byte is the field number times 8 plus the wire type: 0x18 is field 3 as a varint, 0x1A
  // field 3 as bytes, and 0x5B and 0x5C start and end group 11. In the stray-end case 0x64 ends
  // group 12 while group 11 is open.
  const std::vector<Case> cases = {
      {"a whole request", req, Encode(full)},
      {"empty", req, ""},
      {"content as varint", req, Bytes({0x18, 0x01})},
      {"encoding as bytes", req, Bytes({0x22, 0x00})},
      {"tag zero", req, Bytes({0x00})},
      {"end group at top", req, Bytes({0x0C})},
      {"unknown field, wire type 7", req, Bytes({0x4F})},
      {"unknown varint, then content", req, Bytes({0x48, 0x05, 0x1A, 0x01, 'x'})},
      {"negative length", req, Bytes({0x0A}) + ff9 + Bytes({0x01})},
      {"negative length of an unknown field", req, Bytes({0x52}) + ff9 + Bytes({0x01})},
      {"varint of eleven bytes", req, Bytes({0x20}) + ff9 + Bytes({0xFF, 0x01})},
      {"string cut short", req, Bytes({0x0A, 0x05, 'a'})},
      {"tag cut short", req, Bytes({0x80})},
      {"unknown fixed64 cut short", req, Bytes({0x49, 0x01, 0x02})},
      {"unknown bytes cut short", req, Bytes({0x52, 0x05, 'a'})},
      {"unknown group never ended", req, Bytes({0x5B, 0x08, 0x01})},
      {"unknown group holding a fixed64 cut short", req, Bytes({0x5B, 0x49, 0x01})},
      {"unknown group, then a stray end", req, Bytes({0x5B, 0x08, 0x01, 0x64, 0x5C})},
      {"a whole response", resp, Bytes({0x08, 0x01, 0x12, 0x01, 'e', 0x1A, 0x00, 0x22, 0x00})},
      {"uast as varint", resp, Bytes({0x20, 0x00})},
      {"uast longer than the payload", resp, Bytes({0x22, 0x05, 0x0A, 0x01})},
      {"a tree with tag 0", resp, Bytes({0x08, 0x02, 0x22, 0x02, 0x00, 0x00})},
      {"a tree with a child cut short", resp, Bytes({0x22, 0x04, 0x32, 0x02, 0x0A, 0x05})},
      // The first fault met is named: the one inside `elapsed`, not the later one at the top.
      {"faults inside elapsed, then at the top", resp,
       Bytes({0x1A, 0x08, 'e', 'C', 'A', '9', 'I', 'D', 'E', 'K', 0x20, 0x01})},
      {"elapsed with an unknown group never ended", resp, Bytes({0x1A, 0x02, 0x5B, 0x08})},
  };
  for (const auto& c : cases) {
    pb::ParseRequest r1;
    pb::ParseResponse r2;
    google::protobuf::Message* m = c.desc == req ? static_cast<google::protobuf::Message*>(&r1)
                                                 : static_cast<google::protobuf::Message*>(&r2);
    // The reference comes from the uncut bytes. An error converts to true, so `want` is false for
    // the messages Decode accepts.
    errors::Error want = Decode(c.data, m);
    for (const auto& cut : Cuts(c.data.size())) {
      auto got = RawMessage::Scan(Sliced(c.data, cut), c.desc);
      if (want) {
        ASSERT_FALSE(got) << c.name;
        // The text is compared, not just the failure, so a different fault found first at some cut
        // also fails the test.
        EXPECT_EQ(got.error().Text(), want.Text()) << c.name;
      } else {
        ASSERT_TRUE(got) << c.name << ": " << got.error().Text();
      }
    }
  }
}

TEST(RawMessageTest, FieldsReadWhereverTheSlicesAreCut) {
  pb::ParseRequest in;
  in.set_filename("main.py");
  // The content is 301 bytes long, so its length takes two varint bytes and a cut can fall between
  // them. The last byte, 0xFF, is not valid UTF-8 and has to come back unchanged.
  in.set_content(std::string(300, 'c') + "\xff");
  in.set_encoding(pb::BASE64);
  const std::string data = Encode(in);
  for (const auto& cut : Cuts(data.size())) {
    auto raw = RawMessage::Scan(Sliced(data, cut), pb::ParseRequest::descriptor());
    ASSERT_TRUE(raw) << raw.error().Text();
    EXPECT_EQ(raw->size(), data.size());
    EXPECT_EQ(raw->String(1), "main.py");
    // The language was not set, so it reads as the empty string.
    EXPECT_EQ(raw->String(2), "");
    EXPECT_EQ(raw->Varint(4), 1u);
    // `Bytes` may return a view into `scratch`, so it must live until the comparison is done.
    std::string scratch;
    const WireField* content = raw->Find(3);
    ASSERT_NE(content, nullptr);
    EXPECT_EQ(raw->Bytes(*content, &scratch), in.content());
  }
}

TEST(RawMessageTest, LastOccurrenceWins) {
  const std::string data = Bytes({0x12, 0x01, 'a', 0x12, 0x02, 'b', 'c'});
  auto raw = RawMessage::Scan(Sliced(data, {}), pb::ParseRequest::descriptor());
  ASSERT_TRUE(raw);
  EXPECT_EQ(raw->String(2), "bc");
}

// A replaced field lands where ascending order puts it, every occurrence of the old one is gone,
// and the rest is as it was; the result decodes to the message with that field changed.
TEST(RawMessageTest, WithReplacesOneField) {
  pb::ParseRequest in;
  in.set_filename("f.c");
  in.set_content(std::string(100, 'x'));
  in.set_encoding(pb::BASE64);
  const std::string data = Encode(in);
  struct Case {
    const char* name;
    std::string data;
    int number;
    std::string value;
  };
  // An empty value means that the field is dropped. In the case given twice the input order is 2,
  // 3, 2: the new field goes before field 3 and both old ones disappear, leaving "z" and then "y".
  const std::vector<Case> cases = {
      {"insert a language", data, 2, "c"},
      {"replace the filename", data, 1, "g.c"},
      {"drop the filename", data, 1, ""},
      {"replace a field given twice", Bytes({0x12, 0x01, 'a', 0x1A, 0x01, 'y', 0x12, 0x01, 'b'}), 2,
       "z"},
      {"append after every field", Bytes({0x0A, 0x01, 'f'}), 3, "body"},
      {"into an empty message", "", 2, "go"},
  };
  for (const auto& c : cases) {
    pb::ParseRequest want;
    ASSERT_FALSE(Decode(c.data, &want)) << c.name;
    // The expected message is the decoded input with the field set through reflection. A dropped
    // field is set to the empty string, which has to serialize like an absent one for the last
    // comparison to hold.
    want.GetReflection()->SetString(&want, want.GetDescriptor()->FindFieldByNumber(c.number),
                                    c.value);
    const std::string field = c.value.empty() ? "" : EncodeField(c.number, c.value);
    for (const auto& cut : Cuts(c.data.size())) {
      auto raw = RawMessage::Scan(Sliced(c.data, cut), pb::ParseRequest::descriptor());
      ASSERT_TRUE(raw) << c.name;
      const std::string out = Join(raw->With(c.number, field));
      auto fields = ScanFields(std::vector<std::string_view>{out}, pb::ParseRequest::descriptor());
      ASSERT_TRUE(fields) << c.name;
      int last = 0, seen = 0;
      for (const WireField& f : *fields) {
        if (f.number == c.number) ++seen;
        // Order is checked only for the input encoded from `in`, since hand-written inputs may
        // list their fields out of order, as 2, 3, 2 does.
        if (c.data == data) {
          EXPECT_GE(f.number, last) << c.name << ": ascending order kept";
        }
        last = f.number;
      }
      EXPECT_EQ(seen, c.value.empty() ? 0 : 1) << c.name;
      pb::ParseRequest got;
      ASSERT_FALSE(Decode(out, &got)) << c.name;
      EXPECT_EQ(got.SerializeAsString(), want.SerializeAsString()) << c.name;
    }
  }
  // Replacing elapsed in a driver's answer: the tree's bytes are kept as they are.
  pb::ParseResponse answer;
  answer.set_status(pb::ERROR);
  answer.add_errors("e");
  answer.mutable_elapsed()->set_nanos(77);
  answer.mutable_uast()->set_token("tok");
  const std::string bytes = Encode(answer);
  // One cut in the middle makes `With` work across two slices.
  auto raw = RawMessage::Scan(Sliced(bytes, {bytes.size() / 2}), pb::ParseResponse::descriptor());
  ASSERT_TRUE(raw);
  google::protobuf::Duration mine;
  mine.set_seconds(2);
  // The inner Encode gives the bytes of the Duration; EncodeField puts the tag and length of field
  // 3 before them, since `With` expects one whole field.
  const std::string out = Join(raw->With(3, EncodeField(3, Encode(mine))));
  answer.mutable_elapsed()->CopyFrom(mine);
  // Compared byte for byte, which is stricter than decoding both: the fields around `elapsed` must
  // keep their exact encoding.
  EXPECT_EQ(out, Encode(answer));
}

}  // namespace
}  // namespace quorle::rpc

/*
 * Pins the wire format by exact bytes and exact error texts. Encode is held against hand-written
 * payloads, Decode against accepted and malformed ones, and ScanFields and DecodeChunks against
 * Decode on the same payload cut into pieces. Most tests loop over a table of named cases, with
 * payloads built by Bytes or, for long ones, by NodeChain, Varint and the lambdas node and deep. A
 * payload byte that opens a field is the field number times eight plus the wire type, so 0x1A is
 * field 3 with wire type 2, a length and its bytes.
 */
#include "sdk/rpc/wire.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "sdk/control/control.pb.h"
#include "sdk/protocol/protocol.pb.h"
#include "sdk/uast/uast.pb.h"

namespace quorle::rpc {
namespace {

namespace pb = sdk::v1::protocol;
namespace ctl = server::daemon::protocol;
using sdk::v1::uast::Node;

// Takes ints so that 0xFF and 'a' can share one braced list without a narrowing error. The string
// is built byte by byte, so a 0x00 in the list is kept and does not end it.
std::string Bytes(std::initializer_list<int> bytes) {
  std::string out;
  for (int b : bytes) out.push_back(static_cast<char>(b));
  return out;
}

// Reads the string as unsigned char; a signed 0xE9 would be widened to FFFFFFE9 and cut off by the
// buffer. Four bytes hold two digits, the space and the terminator.
std::string Hex(const std::string& s) {
  std::string out;
  char buf[4];
  for (unsigned char c : s) {
    std::snprintf(buf, sizeof buf, "%02X ", c);
    out += buf;
  }
  return out;
}

// The zero time 0001-01-01T00:00:00Z as a Timestamp's first field: seconds -62135596800.
#define ZERO_TIME 0x08, 0x80, 0x92, 0xB8, 0xC3, 0x98, 0xFE, 0xFF, 0xFF, 0xFF, 0x01

// Both sides are compared as hex, so a failure prints readable bytes, and EXPECT lets the
// remaining cases run after a mismatch.
TEST(EncodeTest, GoldenBytes) {
  struct Case {
    const char* name;
    std::string got;
    std::string want;
  };
  std::vector<Case> cases;

  // Field 3 was never set, yet it must appear: tag 0x1A and length 0.
  cases.push_back({"zero elapsed is written as an empty message", Encode(pb::ParseResponse()),
                   Bytes({0x1A, 0x00})});
  {
    // Reads as status 2, then one 0x12 field for each error in the order added, then elapsed with
    // length 2 holding nanos (0x10) of 5. Seconds is zero and so is left out inside it.
    pb::ParseResponse r;
    r.set_status(pb::FATAL);
    r.add_errors("a");
    r.add_errors("b");
    r.mutable_elapsed()->set_nanos(5);
    cases.push_back(
        {"fields in order, one field per error", Encode(r),
         Bytes({0x08, 0x02, 0x12, 0x01, 'a', 0x12, 0x01, 'b', 0x1A, 0x02, 0x10, 0x05})});
  }
  // The length 0x0B is 11: the tag 0x08 and a ten-byte varint, since a negative int64 always takes
  // ten bytes on the wire.
  cases.push_back({"zero build time is the year 1", Encode(pb::VersionResponse()),
                   Bytes({0x1A, 0x00, 0x2A, 0x0B, ZERO_TIME})});
  {
    // Fields 1, 3 and 4 are written and nothing appears for field 2, because it is still at its
    // default.
    pb::ParseRequest r;
    r.set_filename("a");
    r.set_content("x");
    r.set_encoding(pb::BASE64);
    cases.push_back({"empty strings and zero enums left out", Encode(r),
                     Bytes({0x0A, 0x01, 'a', 0x1A, 0x01, 'x', 0x20, 0x01})});
  }
  {
    // A map entry is a small message with the key as field 1 and the value as field 2. Both are
    // written although empty, which gives the entry length 4.
    Node n;
    (*n.mutable_properties())[""] = "";
    cases.push_back({"map entry with empty key and value keeps both", Encode(n),
                     Bytes({0x12, 0x04, 0x0A, 0x00, 0x12, 0x00})});
  }
  {
    // Tag 0x3A is field 7 as one block of three bytes: 1, 18 and 0. The zero enum stays here, as
    // dropping it from a repeated field would change the number of roles.
    Node n;
    n.add_roles(sdk::v1::uast::IDENTIFIER);
    n.add_roles(sdk::v1::uast::EXPRESSION);
    n.add_roles(sdk::v1::uast::INVALID);
    cases.push_back({"roles packed", Encode(n), Bytes({0x3A, 0x03, 0x01, 0x12, 0x00})});
  }
  {
    // Calling the mutable accessor is enough to make the position present, so an empty field 6 is
    // written, while the untouched start position leaves no trace.
    Node n;
    n.mutable_end_position();
    cases.push_back(
        {"zero position present, null position absent", Encode(n), Bytes({0x32, 0x00})});
  }
  {
    // 300 needs two bytes: its low seven bits 0x2C with the continuation bit make 0xAC, then 2.
    // With the single byte for 1, the packed length is 3.
    ctl::DriverInstanceState s;
    s.set_id("i");
    s.add_processes(1);
    s.add_processes(300);
    cases.push_back(
        {"created always written, processes packed", Encode(s),
         Bytes({0x0A, 0x01, 'i', 0x22, 0x0B, ZERO_TIME, 0x2A, 0x03, 0x01, 0xAC, 0x02})});
  }
  {
    // The one state was added without setting anything, but its timestamp is still written: 2
    // bytes of tag and length plus 11 of ZERO_TIME give 0x0D. The rule therefore reaches into
    // repeated messages.
    ctl::DriverInstanceStatesResponse r;
    r.add_state();
    cases.push_back({"nested timestamps are written too", Encode(r),
                     Bytes({0x12, 0x00, 0x1A, 0x0D, 0x22, 0x0B, ZERO_TIME})});
  }
  {
    // Indexing alone inserts the key with a default message. Its entry is 6 bytes: 4 for the key
    // "go" and 2 for the empty value.
    ctl::DriverPoolStatesResponse r;
    (*r.mutable_state())["go"];
    cases.push_back({"map of messages: entry with key and empty value", Encode(r),
                     Bytes({0x12, 0x00, 0x1A, 0x06, 0x0A, 0x02, 'g', 'o', 0x12, 0x00})});
  }
  for (const auto& c : cases) EXPECT_EQ(Hex(c.got), Hex(c.want)) << c.name;
}

// Encode must write the two absent messages without leaving them set in the caller's object.
// FillAlwaysWritten is the step that does change its argument, and AlwaysWrittenAreSet turns true
// only after it.
TEST(EncodeTest, DoesNotChangeItsArgument) {
  pb::VersionResponse r;
  Encode(r);
  EXPECT_FALSE(r.has_build());
  EXPECT_FALSE(r.has_elapsed());
  EXPECT_FALSE(AlwaysWrittenAreSet(r));
  FillAlwaysWritten(&r);
  EXPECT_TRUE(AlwaysWrittenAreSet(r));
  EXPECT_EQ(r.build().seconds(), kZeroTimeSeconds);
}

TEST(DecodeTest, AcceptedForms) {
  {
    // Tag 0x38 is field 7 as a lone varint, 0x3A the packed form. Values are appended in payload
    // order whichever form brings them, giving 1, 18, 13.
    Node n;
    ASSERT_FALSE(Decode(Bytes({0x38, 0x01, 0x38, 0x12, 0x3A, 0x01, 0x0D}), &n));
    ASSERT_EQ(n.roles_size(), 3) << "unpacked and packed roles both read";
    EXPECT_EQ(n.roles(0), 1);
    EXPECT_EQ(n.roles(1), 18);
    EXPECT_EQ(n.roles(2), 13);
  }
  {
    pb::ParseRequest r;
    // Field 9 (varint), field 10 (bytes), field 11 (a group with a varint inside), then content.
    ASSERT_FALSE(
        Decode(Bytes({0x48, 0x07, 0x52, 0x01, 'z', 0x5B, 0x08, 0x01, 0x5C, 0x1A, 0x01, 'x'}), &r));
    EXPECT_EQ(r.content(), "x");
    // Protobuf's own parser would keep unknown fields and write them out again. Here they must be
    // gone both from the message and from its next encoding, which holds the content alone.
    EXPECT_TRUE(r.GetReflection()->GetUnknownFields(r).empty()) << "unknown fields dropped";
    EXPECT_EQ(Hex(Encode(r)), Hex(Bytes({0x1A, 0x01, 'x'})));
  }
  {
    pb::ParseRequest r;
    ASSERT_FALSE(Decode(Bytes({0x1A, 0x03, 0xFF, 'a', 0xFE, 0x0A, 0x01, 0xE9}), &r));
    // The literal is split in two because 'a' is a hex digit and would otherwise be taken into the
    // \xFF escape.
    EXPECT_EQ(r.content(),
              "\xFF"
              "a\xFE")
        << "strings that are not UTF-8 are kept";
    EXPECT_EQ(r.filename(), "\xE9");
  }
  {
    // An empty payload is valid and still yields both messages: elapsed as zero and build as year
    // 1. Code reading a decoded response can thus not use has_build to tell whether the sender
    // wrote it.
    pb::VersionResponse r;
    ASSERT_FALSE(Decode("", &r));
    EXPECT_TRUE(r.has_elapsed());
    EXPECT_EQ(r.elapsed().seconds(), 0);
    EXPECT_TRUE(r.has_build()) << "an absent timestamp reads as the zero time";
    EXPECT_EQ(r.build().seconds(), kZeroTimeSeconds);
  }
  {
    ctl::DriverPoolStatesResponse r;
    // The first entry for "go" has no value, the second has wanted 3 (0x08, 0x03). One entry must
    // remain, carrying the second value.
    ASSERT_FALSE(Decode(Bytes({0x1A, 0x04, 0x0A, 0x02, 'g', 'o', 0x1A, 0x08, 0x0A, 0x02, 'g', 'o',
                               0x12, 0x02, 0x08, 0x03}),
                        &r));
    ASSERT_EQ(r.state().size(), 1u) << "a later map entry for a key replaces an earlier one";
    EXPECT_EQ(r.state().at("go").wanted(), 3);
  }
}

TEST(EncodeTest, StringsThatAreNotUtf8PassQuietly) {
  pb::ParseRequest r;
  r.set_content("caf\xE9");  // Latin-1 source
  // Capture standard error while encoding: the protobuf runtime must not complain there.
  std::fflush(stderr);
  // Keeps a second descriptor for the real standard error, since dup2 onto 2 closes what was
  // there. Redirecting the descriptor itself catches direct writes as well as those made through
  // stdio.
  int saved = ::dup(2);
  FILE* capture = std::tmpfile();
  ::dup2(::fileno(capture), 2);
  std::string data = Encode(r);
  // Must come before descriptor 2 is restored, or text still buffered would go to the real
  // standard error and be missed by the check.
  std::fflush(stderr);
  ::dup2(saved, 2);
  ::close(saved);
  // Descriptor 2 shared its file offset with the temporary file, so anything written left the
  // offset at the end; reading has to start from the front.
  std::rewind(capture);
  std::string logged;
  // An int holds EOF apart from the byte 0xFF, which a char could not.
  for (int c; (c = std::fgetc(capture)) != EOF;) logged.push_back(static_cast<char>(c));
  std::fclose(capture);
  EXPECT_EQ(logged, "");
  EXPECT_EQ(Hex(data), Hex(Bytes({0x1A, 0x04, 'c', 'a', 'f', 0xE9})));
  pb::ParseRequest back;
  ASSERT_FALSE(Decode(data, &back));
  EXPECT_EQ(back.content(), r.content());
}

// Elapsed is set because Encode writes it in any case, so a message without it would come back
// with one more field than it had. The single property matters too: protobuf promises no order for
// map entries, and two could serialize differently on each side.
TEST(DecodeTest, RoundTripsATree) {
  pb::ParseResponse in;
  in.set_status(pb::ERROR);
  in.add_errors("bad");
  in.mutable_elapsed()->set_seconds(2);
  Node* root = in.mutable_uast();
  root->set_internal_type("File");
  (*root->mutable_properties())["k"] = "v";
  root->add_roles(sdk::v1::uast::FILE);
  root->mutable_start_position()->set_line(1);
  root->add_children()->set_token("x");
  pb::ParseResponse out;
  ASSERT_FALSE(Decode(Encode(in), &out));
  EXPECT_EQ(out.SerializeAsString(), in.SerializeAsString());
}

TEST(DecodeTest, MalformedPayloads) {
  // The message pointers are not owned: they refer to the locals below, and many cases share one
  // message.
  struct Case {
    const char* name;
    google::protobuf::Message* msg;
    std::string data;
    std::string want;
  };
  pb::ParseRequest req;
  pb::ParseResponse resp;
  pb::NativeParseResponse native;
  pb::VersionResponse version;
  Node node;
  ctl::DriverInstanceState instance;
  // Nine bytes of seven set bits each, all asking for another byte. Followed by 0x01 they make a
  // ten-byte varint with all 64 bits set, which is -1 as a signed length. Followed by 0xFF, 0x01
  // they make eleven bytes, one more than a varint may have.
  std::string ff9 = Bytes({0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF});
  // Errors for known fields carry the member name, those for bad tags the innermost message's
  // name, such as Node inside a ParseResponse. In the stray end group case, 0x5B opens field 11
  // and 0x64 is the end tag of field 12; it still closes the group, as the numbers are not
  // matched, so 0x5C is left as the stray one. In the bad child case the first child is valid and
  // the second holds only an end group tag.
  const std::vector<Case> cases = {
      {"content as varint", &req, Bytes({0x18, 0x01}),
       "proto: wrong wireType = 0 for field Content"},
      {"filename with wire type 7", &req, Bytes({0x0F}),
       "proto: wrong wireType = 7 for field Filename"},
      {"encoding as bytes", &req, Bytes({0x22, 0x00}),
       "proto: wrong wireType = 2 for field Encoding"},
      {"tag zero", &req, Bytes({0x00}), "proto: ParseRequest: illegal tag 0 (wire type 0)"},
      {"tag zero, wire type 2", &req, Bytes({0x02}),
       "proto: ParseRequest: illegal tag 0 (wire type 2)"},
      {"end group at top", &req, Bytes({0x0C}),
       "proto: ParseRequest: wiretype end group for non-group"},
      {"unknown field, wire type 7", &req, Bytes({0x4F}), "proto: illegal wireType 7"},
      {"unknown field, wire type 6", &req, Bytes({0x4E, 0x00}), "proto: illegal wireType 6"},
      {"negative length", &req, Bytes({0x0A}) + ff9 + Bytes({0x01}),
       "proto: negative length found during unmarshaling"},
      {"negative length of an unknown field", &req, Bytes({0x52}) + ff9 + Bytes({0x01}),
       "proto: negative length found during unmarshaling"},
      {"varint of eleven bytes", &req, Bytes({0x20}) + ff9 + Bytes({0xFF, 0x01}),
       "proto: integer overflow"},
      {"tag of eleven bytes", &req, ff9 + Bytes({0xFF, 0x01}), "proto: integer overflow"},
      {"string cut short", &req, Bytes({0x0A, 0x05, 'a'}), "unexpected EOF"},
      {"length missing", &req, Bytes({0x0A}), "unexpected EOF"},
      {"tag cut short", &req, Bytes({0x80}), "unexpected EOF"},
      {"enum value missing", &req, Bytes({0x20}), "unexpected EOF"},
      {"unknown bytes cut short", &req, Bytes({0x52, 0x05, 'a'}), "unexpected EOF"},
      {"unknown fixed64 cut short", &req, Bytes({0x49, 0x01, 0x02}), "unexpected EOF"},
      {"unknown group never ended", &req, Bytes({0x5B, 0x08, 0x01}), "unexpected EOF"},
      {"unknown group with an end group inside, then a stray one", &req,
       Bytes({0x5B, 0x08, 0x01, 0x64, 0x5C}),
       "proto: ParseRequest: wiretype end group for non-group"},
      {"uast as varint", &resp, Bytes({0x20, 0x00}), "proto: wrong wireType = 0 for field UAST"},
      {"bad tag inside the uast", &resp, Bytes({0x22, 0x02, 0x00, 0x00}),
       "proto: Node: illegal tag 0 (wire type 0)"},
      {"uast longer than the payload", &resp, Bytes({0x22, 0x05, 0x0A, 0x01}), "unexpected EOF"},
      {"ast as varint", &native, Bytes({0x20, 0x00}), "proto: wrong wireType = 0 for field AST"},
      {"duration seconds as bytes", &version, Bytes({0x1A, 0x02, 0x0A, 0x00}),
       "proto: wrong wireType = 2 for field Seconds"},
      {"bad tag inside a timestamp", &version, Bytes({0x2A, 0x01, 0x00}),
       "proto: Timestamp: illegal tag 0 (wire type 0)"},
      {"internal type as varint", &node, Bytes({0x08, 0x01}),
       "proto: wrong wireType = 0 for field InternalType"},
      {"start position as varint", &node, Bytes({0x28, 0x01}),
       "proto: wrong wireType = 0 for field StartPosition"},
      {"position offset as bytes", &node, Bytes({0x2A, 0x02, 0x0A, 0x00}),
       "proto: wrong wireType = 2 for field Offset"},
      {"roles as fixed32", &node, Bytes({0x3D, 0, 0, 0, 0}),
       "proto: wrong wireType = 5 for field Roles"},
      {"packed roles cut short", &node, Bytes({0x3A, 0x01, 0x80}), "unexpected EOF"},
      {"property key as varint", &node, Bytes({0x12, 0x02, 0x08, 0x00}),
       "proto: wrong wireType = 0 for field Key"},
      {"bad child", &node, Bytes({0x1A, 0x02, 0x1A, 0x00, 0x1A, 0x01, 0x0C}),
       "proto: Node: wiretype end group for non-group"},
      {"id as varint", &instance, Bytes({0x08, 0x00}), "proto: wrong wireType = 0 for field ID"},
      {"processes as fixed64", &instance, Bytes({0x29, 0, 0, 0, 0, 0, 0, 0, 0}),
       "proto: wrong wireType = 1 for field Processes"},
  };
  for (const auto& c : cases) {
    // Starts each case from an empty message, so that the size check below speaks of this decode
    // and not of an earlier case.
    c.msg->Clear();
    errors::Error err = Decode(c.data, c.msg);
    ASSERT_TRUE(err) << c.name;
    EXPECT_EQ(err.Text(), c.want) << c.name;
    // Size 0 also means that elapsed and build were not filled in, as they are when a decode
    // succeeds.
    EXPECT_EQ(c.msg->ByteSizeLong(), 0u) << c.name << ": a failed decode leaves the message empty";
  }
}

// Checks the error's kind apart from its text, so that callers may branch on Is: a varint for
// content, a string of length 5 with no bytes, and a zero tag.
TEST(DecodeTest, ErrorKinds) {
  pb::ParseRequest r;
  EXPECT_TRUE(ErrWrongWireType.Is(Decode(Bytes({0x18, 0x01}), &r)));
  EXPECT_TRUE(ErrUnexpectedEOF.Is(Decode(Bytes({0x0A, 0x05}), &r)));
  EXPECT_TRUE(ErrIllegalTag.Is(Decode(Bytes({0x00}), &r)));
}

// Builds the payload of a chain of `depth` nested nodes without recursion in the test itself.
std::string NodeChain(int depth) {
  // Grows from the innermost node outwards, each round wrapping what exists as field 3 of a new
  // node. A node's own part is 3 bytes (0x0A, 0x01, 'n'), so depth 2 gives those 3, then 0x1A,
  // 0x03 and the inner 3, or 8 bytes in all.
  std::string data;
  for (int i = 0; i < depth; ++i) {
    Node wrapper;
    wrapper.set_internal_type("n");
    std::string head = wrapper.SerializeAsString();
    std::string len;
    uint64_t n = data.size();
    do {
      uint8_t b = n & 0x7F;
      n >>= 7;
      // Tests n after the shift: the continuation bit is set only while higher bits remain to be
      // written.
      len.push_back(static_cast<char>(n ? (b | 0x80) : b));
    } while (n);
    // The innermost node has no child, so its length is not used. Wrapping here too would add an
    // empty node below it.
    if (i == 0) {
      data = head;
    } else {
      data = head + Bytes({0x1A}) + len + data;
    }
  }
  return data;
}

TEST(DecodeTest, NestingDepthIsBounded) {
  Node n;
  // The root is level 0, so kMaxDepth + 1 nodes just fit.
  ASSERT_FALSE(Decode(NodeChain(kMaxDepth + 1), &n));
  int depth = 0;
  // Follows first children in a loop, counting links and not nodes: 4097 nodes in a chain have
  // 4096 links.
  for (const Node* p = &n; p->children_size() > 0; p = &p->children(0)) ++depth;
  EXPECT_EQ(depth, kMaxDepth);

  errors::Error err = Decode(NodeChain(kMaxDepth + 2), &n);
  ASSERT_TRUE(err);
  EXPECT_EQ(err.Text(), "proto: Node: messages nested deeper than 4096 levels");
}

// A varint as written.
std::string Varint(uint64_t v) {
  std::string out;
  // Low seven bits go first. A value below 0x80 skips the loop, so zero still yields one byte.
  for (; v >= 0x80; v >>= 7) out.push_back(static_cast<char>((v & 0x7F) | 0x80));
  out.push_back(static_cast<char>(v));
  return out;
}

// `data` cut into pieces: whole, at every single position (when `every_cut`), and into pieces of
// a few fixed widths, one byte each included.
std::vector<std::vector<std::string_view>> Splits(std::string_view data, bool every_cut) {
  // The pieces are views into the caller's bytes, which must outlive the result.
  std::vector<std::vector<std::string_view>> out = {{data}};
  if (every_cut) {
    // Both ends are included, so an empty first piece and an empty last piece are tried as well.
    for (size_t at = 0; at <= data.size(); ++at)
      out.push_back({data.substr(0, at), data.substr(at)});
  }
  // The last piece may be shorter than the width, and a width above the size gives one whole
  // piece. Empty data would give a list without pieces, so a caller that reads the first piece
  // needs data that is not empty.
  for (size_t width : {1, 2, 3, 7, 64}) {
    std::vector<std::string_view> pieces;
    for (size_t at = 0; at < data.size(); at += width) pieces.push_back(data.substr(at, width));
    out.push_back(pieces);
  }
  return out;
}

// ScanFields and DecodeChunks read a message held in pieces exactly as Decode reads it in one:
// wherever the pieces are cut, a payload that decodes scans to the same fields and decodes to the
// same message, and one that does not fails with the same error. The faults sit inside nested
// messages that span cuts, where the scan reads the pieces in place, and each nested message's
// bounds are its own, not its parent's.
TEST(ScanFieldsTest, AgreesWithDecodeWhereverCut) {
  const std::string ff9 = Bytes({0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF});
  // A node with a type and a token long enough to span several pieces, then `rest`.
  auto node = [](std::string_view rest) {
    return EncodeField(1, "Module") + EncodeField(4, std::string(40, 't')) + std::string(rest);
  };
  // A response whose tree holds `inner` two levels down, with fields after it at every level.
  auto deep = [&](std::string_view inner) {
    // The tree's root holds this child, which holds the node with `inner`. Because "after" and the
    // outer fields follow, a reader that ran past the inner node's end would find more bytes there
    // instead of failing.
    const std::string child = node(EncodeField(3, node(inner)) + EncodeField(4, "after"));
    return Bytes({0x08, 0x01}) +
           EncodeField(4, node(EncodeField(3, child)) + Bytes({0x3A, 0x01, 0x02})) +
           Bytes({0x1A, 0x02, 0x10, 0x05});
  };
  pb::ParseResponse valid;
  valid.set_status(pb::ERROR);
  valid.add_errors("e");
  Node* root = valid.mutable_uast();
  root->set_internal_type("File");
  (*root->mutable_properties())["k"] = "v";
  root->add_roles(sdk::v1::uast::FILE);
  // A role above 127 takes two packed bytes, and the offsets of about 70000 below take three, so
  // some cuts fall inside a varint.
  root->add_roles(static_cast<sdk::v1::uast::Role>(300));
  root->mutable_start_position()->set_line(1);
  for (int i = 0; i < 3; ++i) {
    Node* c = root->add_children();
    c->set_token("caf\xE9 " + std::to_string(i));
    c->mutable_end_position()->set_offset(70000 + i);
    c->add_children()->set_internal_type("leaf");
  }

  struct Case {
    const char* name;
    const google::protobuf::Descriptor* desc;
    std::string data;
    std::string want;  // the error, empty when the payload decodes
    // Turned off for the long chains: each level adds at least 5 bytes, so cutting at every
    // position would mean decoding a payload of over 20000 bytes more than 20000 times.
    bool every_cut = true;
  };
  const auto* resp = pb::ParseResponse::descriptor();
  const uint64_t int64_max = static_cast<uint64_t>(INT64_MAX);
  // This is 50: 8 bytes for "Module" and 42 for the token, tags and lengths included. In the
  // largest offset cases a tag and a nine-byte length follow, so the data begins at head + 10. A
  // length of int64_max - head - 10 then ends exactly at int64_max, and one more overflows. For
  // the unknown field the count starts at its own tag, so head drops out and int64_max - 9 is
  // already one too many.
  const uint64_t head = node("").size();  // where `inner` begins in its node
  // The EOF cases in nested nodes have further bytes behind them in the payload, so they fail only
  // if the node's own end is respected. The case of the first fault puts a second, differently
  // broken tree after the first; the error must name the earlier one.
  const std::vector<Case> cases = {
      {"a whole response", resp, Encode(valid), ""},
      {"unknown fields in a nested node", resp,
       deep(EncodeField(9, "x") + Bytes({0x50, 0x01, 0x5B, 0x08, 0x01, 0x5C, 0x65, 1, 2, 3, 4})),
       ""},
      {"unpacked roles in a nested node", resp, deep(Bytes({0x38, 0x01, 0x38, 0x96, 0x01})), ""},
      {"tag zero in a nested node", resp, deep(Bytes({0x00})),
       "proto: Node: illegal tag 0 (wire type 0)"},
      {"end group in a nested node", resp, deep(Bytes({0x1C})),
       "proto: Node: wiretype end group for non-group"},
      {"start position as varint in a nested node", resp, deep(Bytes({0x28, 0x01})),
       "proto: wrong wireType = 0 for field StartPosition"},
      {"property key as varint in a nested node", resp, deep(EncodeField(2, Bytes({0x08, 0x00}))),
       "proto: wrong wireType = 0 for field Key"},
      {"tag zero in a nested position", resp, deep(EncodeField(6, Bytes({0x08, 0x01, 0x00}))),
       "proto: Position: illegal tag 0 (wire type 0)"},
      {"a varint of eleven bytes in a nested position", resp,
       deep(EncodeField(5, Bytes({0x08}) + ff9 + Bytes({0xFF, 0x01}))), "proto: integer overflow"},
      {"packed roles cut short within their length", resp, deep(Bytes({0x3A, 0x02, 0x01, 0x80})),
       "unexpected EOF"},
      {"a token longer than its node, not than the payload", resp, deep(Bytes({0x22, 0x05, 'a'})),
       "unexpected EOF"},
      {"an unknown field longer than its node", resp, deep(Bytes({0x52, 0x05, 'a'})),
       "unexpected EOF"},
      {"an unknown fixed64 longer than its node", resp, deep(Bytes({0x49, 0x01})),
       "unexpected EOF"},
      {"an unknown group not ended within its node", resp, deep(Bytes({0x5B, 0x08, 0x01})),
       "unexpected EOF"},
      {"a stray end of group in a nested node", resp, deep(Bytes({0x5B, 0x5C, 0x5C})),
       "proto: Node: wiretype end group for non-group"},
      {"unknown groups nested, then a stray end of group", resp,
       deep(Bytes({0x5B, 0x5B, 0x64, 0x64, 0x64})),
       "proto: Node: wiretype end group for non-group"},
      {"wire type 6 skipped in a nested node", resp, deep(Bytes({0x4E})),
       "proto: illegal wireType 6"},
      {"a negative length in a nested node", resp, deep(Bytes({0x22}) + ff9 + Bytes({0x01})),
       "proto: negative length found during unmarshaling"},
      // Lengths are counted from the start of the message that holds them: this one ends exactly
      // at the largest offset, which is within bounds but past the payload.
      {"a length reaching the largest offset from its node's start", resp,
       deep(Bytes({0x22}) + Varint(int64_max - head - 10)), "unexpected EOF"},
      {"a length one past the largest offset from its node's start", resp,
       deep(Bytes({0x22}) + Varint(int64_max - head - 9)),
       "proto: negative length found during unmarshaling"},
      {"an unknown length one past the largest offset from its tag", resp,
       deep(Bytes({0x52}) + Varint(int64_max - 9)),
       "proto: negative length found during unmarshaling"},
      {"the first fault met is named", resp,
       deep(Bytes({0x28, 0x01})) + EncodeField(4, Bytes({0x00})),
       "proto: wrong wireType = 0 for field StartPosition"},
      {"the deepest nesting allowed", Node::descriptor(), NodeChain(kMaxDepth + 1), "", false},
      {"one level deeper", Node::descriptor(), NodeChain(kMaxDepth + 2),
       "proto: Node: messages nested deeper than 4096 levels", false},
  };
  for (const auto& c : cases) {
    // Only the descriptor is known here, so the message is made from its prototype. New hands over
    // ownership, which the unique_ptr takes.
    std::unique_ptr<google::protobuf::Message> msg(
        google::protobuf::MessageFactory::generated_factory()->GetPrototype(c.desc)->New());
    errors::Error err = Decode(c.data, msg.get());
    ASSERT_EQ(err ? err.Text() : "", c.want) << c.name;
    const std::string_view whole[] = {c.data};
    auto want = ScanFields(whole, c.desc);
    // Copied before the loop because the same message is decoded into again for each split.
    // DecodeChunks must therefore replace the old contents: appending would double the repeated
    // fields and fail the comparison.
    const std::string decoded = msg->SerializeAsString();
    for (const auto& pieces : Splits(c.data, c.every_cut)) {
      auto got = ScanFields(pieces, c.desc);
      const std::string where = std::string(c.name) + ", first piece of " +
                                std::to_string(pieces[0].size()) + " in " +
                                std::to_string(pieces.size());
      errors::Error chunks_err = DecodeChunks(pieces, msg.get());
      EXPECT_EQ(chunks_err ? chunks_err.Text() : "", c.want) << where;
      EXPECT_EQ(msg->SerializeAsString(), decoded) << where << ": decoded in pieces";
      // For a broken payload both readers must report the same text, and there are no fields to
      // compare, so neither scan result is dereferenced.
      if (err) {
        ASSERT_FALSE(got) << where;
        EXPECT_EQ(got.error().Text(), c.want) << where;
        continue;
      }
      ASSERT_TRUE(got) << where << ": " << got.error().Text();
      ASSERT_EQ(got->size(), want->size()) << where;
      for (size_t k = 0; k < got->size(); ++k) {
        const WireField &a = (*got)[k], &b = (*want)[k];
        // Positions must equal those of the uncut scan, so they cannot be counted from the start
        // of a piece.
        EXPECT_TRUE(a.number == b.number && a.wire_type == b.wire_type && a.start == b.start &&
                    a.value == b.value && a.end == b.end && a.varint == b.varint &&
                    a.unknown == b.unknown)
            << where << ": field " << k;
      }
    }
  }
}

// These are the names that appear in the decode errors, as in "for field UAST". Underscores go and
// each word gets a capital, but uast, ast and id become capitals throughout.
TEST(MemberNameTest, Names) {
  struct Case {
    const google::protobuf::Descriptor* desc;
    const char* field;
    const char* want;
  };
  const Case cases[] = {
      {Node::descriptor(), "internal_type", "InternalType"},
      {Node::descriptor(), "start_position", "StartPosition"},
      {Node::descriptor(), "roles", "Roles"},
      {pb::ParseResponse::descriptor(), "uast", "UAST"},
      {pb::NativeParseResponse::descriptor(), "ast", "AST"},
      {ctl::DriverInstanceState::descriptor(), "id", "ID"},
      {pb::ParseRequest::descriptor(), "filename", "Filename"},
  };
  for (const auto& c : cases) {
    const auto* field = c.desc->FindFieldByName(c.field);
    // Stops here if the schema has no such field, before MemberName is given a null pointer.
    ASSERT_NE(field, nullptr) << c.field;
    EXPECT_EQ(MemberName(field), c.want);
  }
}

}  // namespace
}  // namespace quorle::rpc

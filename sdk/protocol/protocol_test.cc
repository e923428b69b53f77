#include "sdk/protocol/protocol.h"

#include <gtest/gtest.h>

#include <string>

#include "sdk/rpc/wire.h"

namespace quorle::protocol {
namespace {

namespace pb = sdk::v1::protocol;

TEST(TextFormTest, StatusAndEncoding) {
  const std::pair<int, const char*> statuses[] = {{pb::OK, "Ok"},
                                                  {pb::ERROR, "Error"},
                                                  {pb::FATAL, "Fatal"},
                                                  {7, "Status(7)"},
                                                  {-1, "Status(-1)"}};
  for (const auto& [value, want] : statuses) EXPECT_EQ(StatusString(value), want);
  const std::pair<int, const char*> encodings[] = {
      {pb::UTF8, "UTF8"}, {pb::BASE64, "Base64"}, {2, "Encoding(2)"}};
  for (const auto& [value, want] : encodings) EXPECT_EQ(EncodingString(value), want);
}

TEST(TextFormTest, ParseResponse) {
  ParseResponse empty;
  EXPECT_EQ(ParseResponseString(empty), "Status:  ok\nErrors: \nUAST: \n\n");

  ParseResponse full;
  full.set_status(pb::FATAL);
  full.add_errors("first");
  full.add_errors("second");
  full.mutable_uast()->set_internal_type("Module");
  full.mutable_uast()->add_children()->set_token("x");
  EXPECT_EQ(ParseResponseString(full),
            "Status:  fatal\n"
            "Errors: \n"
            " .  first\n"
            " .  second\n"
            "UAST: \n"
            "Module {\n"
            ".  Children: {\n"
            ".  .  0:  {\n"
            ".  .  .  TOKEN \"x\"\n"
            ".  .  }\n"
            ".  }\n"
            "}\n"
            "\n");

  ParseResponse odd;
  odd.set_status(static_cast<Status>(7));
  EXPECT_TRUE(ParseResponseString(odd).starts_with("Status:  status(7)\n"));
}

TEST(TextFormTest, OtherMessagesInCompactForm) {
  ParseRequest req;
  req.set_filename("a.py");
  req.set_encoding(pb::BASE64);
  EXPECT_EQ(MessageString(req), "filename: \"a.py\" encoding: BASE64");
}

// A service that records what it is asked and answers with fixed responses.
class FakeService : public Service {
 public:
  ParseResponse Parse(const ParseRequest& request) override {
    last = request.content();
    ParseResponse r;
    r.mutable_uast()->set_internal_type("Root");
    return r;
  }
  NativeParseResponse NativeParse(const NativeParseRequest& request) override {
    last = request.content();
    NativeParseResponse r;
    r.set_ast("{}");
    return r;
  }
  VersionResponse Version(const VersionRequest&) override {
    VersionResponse r;
    r.set_version("1.2.3");
    return r;
  }
  std::string last;
};

class DefaultServiceTest : public ::testing::Test {
 protected:
  void SetUp() override { SetDefaultService(nullptr); }
  void TearDown() override { SetDefaultService(nullptr); }
};

TEST_F(DefaultServiceTest, EmptySlotAnswersFatal) {
  ParseResponse parse = Parse(ParseRequest());
  NativeParseResponse native = NativeParse(NativeParseRequest());
  VersionResponse version = Version(VersionRequest());

  EXPECT_EQ(parse.status(), pb::FATAL);
  ASSERT_EQ(parse.errors_size(), 1);
  EXPECT_EQ(parse.errors(0), "no default service registered");
  EXPECT_FALSE(parse.has_uast());
  EXPECT_TRUE(parse.has_elapsed());
  EXPECT_EQ(parse.elapsed().seconds(), 0);
  EXPECT_EQ(parse.elapsed().nanos(), 0);

  EXPECT_EQ(native.status(), pb::FATAL);
  ASSERT_EQ(native.errors_size(), 1);
  EXPECT_EQ(native.errors(0), "no default service registered");
  EXPECT_EQ(native.ast(), "");

  EXPECT_EQ(version.status(), pb::FATAL);
  ASSERT_EQ(version.errors_size(), 1);
  EXPECT_EQ(version.errors(0), "no default service registered");
  EXPECT_EQ(version.version(), "");
  EXPECT_EQ(version.build().seconds(), -62135596800);
  EXPECT_EQ(version.build().nanos(), 0);

  // On the wire: status, the error, and the empty Elapsed (then the zero build time).
  const std::string error = "no default service registered";
  EXPECT_EQ(rpc::Encode(parse),
            std::string("\x08\x02\x12\x1D", 4) + error + std::string("\x1A\x00", 2));
}

TEST_F(DefaultServiceTest, CallsGoToTheRegisteredService) {
  auto fake = std::make_shared<FakeService>();
  SetDefaultService(fake);
  EXPECT_EQ(DefaultService(), fake);

  ParseRequest req;
  req.set_content("x = 1");
  ParseResponse parse = Parse(req);
  EXPECT_EQ(parse.status(), pb::OK);
  EXPECT_EQ(parse.uast().internal_type(), "Root");
  EXPECT_EQ(fake->last, "x = 1");

  NativeParseRequest nreq;
  nreq.set_content("y");
  EXPECT_EQ(NativeParse(nreq).ast(), "{}");
  EXPECT_EQ(fake->last, "y");
  EXPECT_EQ(Version(VersionRequest()).version(), "1.2.3");
}

}  // namespace
}  // namespace quorle::protocol

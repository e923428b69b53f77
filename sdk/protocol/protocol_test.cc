/*
 * Pins the exact text forms of statuses, encodings, parse responses and other messages. Each
 * expectation is a literal, so a change of spacing or letter case in the output shows up here.
 */
#include "sdk/protocol/protocol.h"

#include <gtest/gtest.h>

#include <string>

#include "sdk/rpc/wire.h"

namespace quorle::protocol {
namespace {

namespace pb = sdk::v1::protocol;

TEST(TextFormTest, StatusAndEncoding) {
  // The last two rows have no name and reach the numeric fallback, once with a negative number.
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
  // A response with nothing set reads as "ok" and keeps the "Errors" and "UAST" headings.
  EXPECT_EQ(ParseResponseString(empty), "Status:  ok\nErrors: \nUAST: \n\n");

  ParseResponse full;
  full.set_status(pb::FATAL);
  full.add_errors("first");
  full.add_errors("second");
  // Calling mutable_uast() creates the tree, which makes has_uast() true and gets it printed.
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

  // A status without a name must pass through the response unchanged and come out lower-cased.
  ParseResponse odd;
  odd.set_status(static_cast<Status>(7));
  EXPECT_TRUE(ParseResponseString(odd).starts_with("Status:  status(7)\n"));
}

TEST(TextFormTest, OtherMessagesInCompactForm) {
  ParseRequest req;
  req.set_filename("a.py");
  req.set_encoding(pb::BASE64);
  // Only the fields that were set appear; the unset content leaves no trace.
  EXPECT_EQ(MessageString(req), "filename: \"a.py\" encoding: BASE64");
}

}  // namespace
}  // namespace quorle::protocol

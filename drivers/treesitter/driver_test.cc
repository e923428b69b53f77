/*
 * Tests the driver in process, without a daemon: a fixture pairs a language's grammar with its
 * built-in role table, and its helpers send content through Parse and NativeParse. Broad tests run
 * over the sample and broken files of the sample languages, while narrow ones pin exact positions,
 * messages and JSON for short texts. Several tests compare two independent routes to the same
 * fact, such as hand-written wire bytes against protobuf's own, or the text rule on entering a
 * node against the one on leaving it. Trees are searched with explicit stacks rather than
 * recursion.
 */
#include "drivers/treesitter/driver.h"

#include <google/protobuf/io/coded_stream.h>
#include <google/protobuf/io/zero_copy_stream_impl_lite.h>
#include <gtest/gtest.h>

#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>

#include "drivers/treesitter/native_tree.h"
#include "drivers/treesitter/source.h"
#include "drivers/treesitter/syntax_tree.h"
#include "drivers/treesitter/testing/samples.h"
#include "sdk/rpc/wire.h"

namespace quorle::drivers::treesitter {
namespace {

using testing::GrammarOf;
using testing::QuietLog;
using testing::Sample;
using testing::SampleKeys;

// A driver of one language with its built-in role table.
struct Fixture {
  // The key must have a built-in role table, since the lookup's result is unwrapped at once. The
  // time-out is a parameter so that a test can force a parse to be stopped.
  explicit Fixture(std::string_view key,
                   std::chrono::nanoseconds parse_timeout = kDefaultParseTimeout)
      : roles(*RoleTable::Builtin(key)),
        driver(GrammarOf(key), *roles, "test", "2026-01-02T03:04:05Z", QuietLog(), parse_timeout) {}

  // Goes through the decoded form of the answer, so a test using it also exercises ParseWire and
  // the decoding of its bytes.
  pb::ParseResponse Parse(std::string content, pb::Encoding encoding = pb::UTF8) {
    pb::ParseRequest req;
    req.set_content(std::move(content));
    req.set_encoding(encoding);
    return driver.Parse(req);
  }
  pb::NativeParseResponse NativeParse(std::string content, pb::Encoding encoding = pb::UTF8) {
    pb::NativeParseRequest req;
    req.set_content(std::move(content));
    req.set_encoding(encoding);
    return driver.NativeParse(req);
  }

  // Declared before the driver because members are initialized in this order and the driver's
  // initializer dereferences it.
  const RoleTable* roles;
  TreeSitterDriver driver;
};

// Counts the nodes of a UAST without recursion.
size_t CountNodes(const uast::Node& root) {
  size_t n = 0;
  std::vector<const uast::Node*> stack = {&root};
  while (!stack.empty()) {
    const uast::Node* node = stack.back();
    stack.pop_back();
    ++n;
    for (const auto& c : node->children()) stack.push_back(&c);
  }
  return n;
}

TEST(TreeSitterDriver, EverySampleParsesAndEveryBrokenFileReportsErrors) {
  for (const std::string& key : SampleKeys()) {
    SCOPED_TRACE(key);
    // Checked before the Fixture is built, which unwraps the same lookup; a language without a
    // table then fails with a readable message.
    ASSERT_TRUE(RoleTable::Builtin(key)) << "no role table for " << key;
    Fixture f(key);
    pb::ParseResponse ok = f.Parse(Sample(key, "sample"));
    EXPECT_EQ(ok.status(), pb::OK) << ::testing::PrintToString(ok.errors());
    ASSERT_TRUE(ok.has_uast());
    // A floor on the size, so that a tree cut down to its root or a few nodes does not pass as a
    // good parse.
    EXPECT_GT(CountNodes(ok.uast()), 100u);
    EXPECT_EQ(ok.uast().start_position().offset(), 0u);
    EXPECT_EQ(ok.uast().start_position().line(), 1u);

    pb::ParseResponse bad = f.Parse(Sample(key, "broken"));
    EXPECT_EQ(bad.status(), pb::ERROR);
    // Asserted first, because the loop over the messages would pass on an empty list.
    ASSERT_GT(bad.errors_size(), 0);
    for (const auto& e : bad.errors()) EXPECT_TRUE(e.starts_with("syntax error at line ")) << e;
    EXPECT_TRUE(bad.has_uast());

    pb::NativeParseResponse native = f.NativeParse(Sample(key, "sample"));
    EXPECT_EQ(native.status(), pb::OK);
    EXPECT_TRUE(nlohmann::json::accept(native.ast())) << native.ast().substr(0, 200);
  }
}

// The UAST is written in its wire form by hand: its bytes must be exactly those protobuf writes for
// the tree they decode to (map entries in key order, as deterministic serialization writes them),
// whatever the tree holds: tokens, positions at offset 0, fields, missing nodes, no roles.
TEST(TreeSitterDriver, TheUastsWireFormIsWhatProtobufWrites) {
  // Serializes a node the way protobuf does and wraps the bytes as field 4, the field number
  // ParseWire's UAST bytes carry.
  auto protobufs = [](const uast::Node& node) {
    std::string out;
    {
      // The inner block ends both streams before `out` is read: a CodedOutputStream hands back its
      // unused buffer when it is destroyed, and until then the string may be too long.
      google::protobuf::io::StringOutputStream stream(&out);
      google::protobuf::io::CodedOutputStream coded(&stream);
      coded.SetSerializationDeterministic(true);
      node.SerializeToCodedStream(&coded);
    }
    return rpc::EncodeField(4, out);
  };
  for (const std::string& key : SampleKeys()) {
    SCOPED_TRACE(key);
    Fixture f(key);
    // Besides the two files, short texts reach the edges: one that starts a token at offset 0 and
    // may not parse in a given language, one of a single space, and one that is empty.
    for (const std::string& text : {Sample(key, "sample"), Sample(key, "broken"),
                                    std::string("c\n1 3"), std::string(" "), std::string()}) {
      pb::ParseRequest req;
      req.set_content(text);
      WireParse wire = f.driver.ParseWire(req);
      pb::ParseResponse decoded;
      // Decode returns an error that tests true when set, so ASSERT_FALSE means the bytes were
      // readable.
      ASSERT_FALSE(rpc::Decode(wire.head + wire.uast, &decoded)) << text;
      ASSERT_NE(decoded.status(), pb::FATAL) << text;
      // An answer without a UAST must add no bytes at all, not even an empty field 4.
      if (!decoded.has_uast()) {
        EXPECT_EQ(wire.uast, "") << text;
        continue;
      }
      EXPECT_EQ(wire.uast, protobufs(decoded.uast())) << text;
    }
  }
}

TEST(TreeSitterDriver, UastCarriesTypesTokensPositionsFieldsAndRoles) {
  Fixture f("python");
  // "x = f(1)\n": module > expression_statement > assignment(left: identifier, right: call)
  pb::ParseResponse r = f.Parse("x = f(1)\n");
  ASSERT_EQ(r.status(), pb::OK);
  const uast::Node& module = r.uast();
  EXPECT_EQ(module.internal_type(), "module");
  ASSERT_EQ(module.children_size(), 1);
  // The module's one child is the expression_statement, and the assignment is that node's first
  // child.
  const uast::Node& assignment = module.children(0).children(0);
  EXPECT_EQ(assignment.internal_type(), "assignment");
  ASSERT_GE(assignment.children_size(), 2);
  const uast::Node& left = assignment.children(0);
  EXPECT_EQ(left.internal_type(), "identifier");
  EXPECT_EQ(left.token(), "x");
  EXPECT_EQ(left.properties().at("field"), "left");
  EXPECT_FALSE(left.roles().empty());
  // Taken from the end, so the check holds whether or not the "=" between the two sides is kept as
  // a child.
  const uast::Node& call = assignment.children(assignment.children_size() - 1);
  EXPECT_EQ(call.internal_type(), "call");
  EXPECT_EQ(call.properties().at("field"), "right");
  EXPECT_EQ(call.token(), "");  // has children
  // Offsets count from 0 and columns from 1. In "x = f(1)" the call starts at byte 4, which is
  // column 5, and ends before byte 8, which is column 9.
  EXPECT_EQ(call.start_position().offset(), 4u);
  EXPECT_EQ(call.start_position().line(), 1u);
  EXPECT_EQ(call.start_position().col(), 5u);
  EXPECT_EQ(call.end_position().offset(), 8u);
  EXPECT_EQ(call.end_position().col(), 9u);
  bool is_call = false;
  for (int role : call.roles()) is_call |= role == sdk::v1::uast::CALL;
  EXPECT_TRUE(is_call);
  // Punctuation is dropped: the argument list holds the one integer.
  const uast::Node& args = call.children(1);
  ASSERT_EQ(args.children_size(), 1);
  EXPECT_EQ(args.children(0).token(), "1");
  EXPECT_EQ(args.children(0).start_position().line(), 1u);
}

TEST(TreeSitterDriver, OperatorsInFieldsAreKept) {
  Fixture f("python");
  pb::ParseResponse r = f.Parse("a + b\n");
  const uast::Node& op = r.uast().children(0).children(0);
  ASSERT_EQ(op.internal_type(), "binary_operator");
  // The operands and the "+" between them: an operator is punctuation-like text, but its field
  // keeps it in the tree, whereas the parentheses of an argument list are dropped.
  ASSERT_EQ(op.children_size(), 3);
  EXPECT_EQ(op.children(1).internal_type(), "+");
  EXPECT_EQ(op.children(1).token(), "+");
  EXPECT_EQ(op.children(1).properties().at("field"), "operator");
}

TEST(TreeSitterDriver, SyntaxErrorsNamePositionsAndKeepTheTree) {
  Fixture f("python");
  pb::ParseResponse r = f.Parse("def f(:\n  pass\n");
  EXPECT_EQ(r.status(), pb::ERROR);
  ASSERT_GE(r.errors_size(), 1);
  EXPECT_TRUE(r.errors(0).starts_with("syntax error at line 1, column ")) << r.errors(0);
  ASSERT_TRUE(r.has_uast());
  EXPECT_EQ(r.uast().internal_type(), "module");

  // A missing token is named.
  Fixture js("javascript");
  // The closing parenthesis is absent before the semicolon, so error recovery has to insert it.
  // The message is looked for anywhere in the list, as its place among the errors is not what is
  // tested.
  pb::ParseResponse m = js.Parse("f(1, 2;\n");
  ASSERT_EQ(m.status(), pb::ERROR);
  bool missing = false;
  for (const auto& e : m.errors()) missing |= e.find("missing \")\"") != std::string::npos;
  EXPECT_TRUE(missing) << ::testing::PrintToString(m.errors());
}

TEST(TreeSitterDriver, ContentEncodings) {
  struct Case {
    std::string name;
    std::string content;
    pb::Encoding encoding;
    pb::Status status;
    std::string error;  // the one error expected, if any
  };
  // The good cases all decode to the six bytes "x = 1\n", which is why the end offset is checked
  // against 6. For instance "eCA9" gives "x =" and "IDEK" gives " 1\n". In both invalid UTF-8
  // cases the 0xff byte is at offset 5, after "x = '", so the offset in the message counts decoded
  // bytes, not Base64 characters.
  std::vector<Case> cases = {
      {"utf8", "x = 1\n", pb::UTF8, pb::OK, ""},
      {"base64", "eCA9IDEK", pb::BASE64, pb::OK, ""},
      {"base64 with line breaks", "eCA9\nIDEK\n", pb::BASE64, pb::OK, ""},
      {"bad base64", "eCA9I*EK", pb::BASE64, pb::ERROR,
       "content is not valid Base64: bad character or padding"},
      {"invalid utf8", "x = '\xff'\n", pb::UTF8, pb::ERROR,
       "content is not valid UTF-8: invalid byte at offset 5"},
      {"invalid utf8 in base64", "eCA9ICf/Jwo=", pb::BASE64, pb::ERROR,
       "content is not valid UTF-8: invalid byte at offset 5"},
      {"unknown encoding", "x", static_cast<pb::Encoding>(7), pb::ERROR,
       "unknown encoding Encoding(7)"},
  };
  Fixture f("python");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    pb::ParseResponse r = f.Parse(c.content, c.encoding);
    EXPECT_EQ(r.status(), c.status) << ::testing::PrintToString(r.errors());
    if (c.error.empty()) {
      EXPECT_EQ(r.errors_size(), 0);
      ASSERT_TRUE(r.has_uast());
      EXPECT_EQ(r.uast().end_position().offset(), 6u);
    } else {
      ASSERT_EQ(r.errors_size(), 1);
      EXPECT_EQ(r.errors(0), c.error);
      EXPECT_FALSE(r.has_uast());
    }
    pb::NativeParseResponse n = f.NativeParse(c.content, c.encoding);
    EXPECT_EQ(n.status(), c.status);
    // The JSON must be empty exactly when an error is expected, so both sides are compared as
    // booleans.
    EXPECT_EQ(n.ast().empty(), !c.error.empty());
  }
}

TEST(FirstInvalidUtf8, Table) {
  struct Case {
    std::string text;
    size_t bad;
  };
  // The result for valid text; other results are the offset of the first byte of the bad sequence,
  // not of the byte that breaks it. So "x\xe2\x82" gives 1, where the cut-off sequence starts,
  // though the text runs out at 3.
  const size_t ok = std::string_view::npos;
  std::vector<Case> cases = {
      {"", ok},
      {"plain", ok},
      {"\xc3\xa9t\xc3\xa9", ok},  // été
      {"\xe2\x82\xac", ok},       // €
      {"\xf0\x9f\x98\x80", ok},   // an emoji
      {"a\x80", 1},               // a lone continuation byte
      {"\xc0\xaf", 0},            // overlong
      {"\xe0\x80\xaf", 0},        // overlong
      {"ab\xed\xa0\x80", 2},      // a surrogate
      {"\xf4\x90\x80\x80", 0},    // past U+10FFFF
      {"x\xe2\x82", 1},           // truncated
      {"\xe2\x28\xa1", 0},        // bad continuation
  };
  for (const auto& c : cases) EXPECT_EQ(FirstInvalidUtf8(c.text), c.bad) << c.text;
}

TEST(TreeSitterDriver, NativeTreeFormat) {
  // x = "a\""   a string whose content holds an escape sequence: the content's text lies partly
  // outside its one child, so it carries its whole text.
  Fixture f("python");
  pb::NativeParseResponse r = f.NativeParse("x = \"a\\\"\"\n");
  ASSERT_EQ(r.status(), pb::OK);
  // A node is type, field, distance back to its parent, start row and column, end row and column,
  // then its text if it carries one. Node 7, [7,0,2,0,5,0,8,...], is a string_content without a
  // field whose parent is node 7 - 2 = 5, the string, and which covers columns 5 to 8 of row 0.
  // Field 0 is null, for no field.
  EXPECT_EQ(
      r.ast(),
      R"({"format":"tree-sitter-compact/1",)"
      R"("types":[{"type":"module","named":true},{"type":"expression_statement","named":true},)"
      R"({"type":"assignment","named":true},{"type":"identifier","named":true},)"
      R"({"type":"=","named":false},{"type":"string","named":true},)"
      R"({"type":"string_start","named":true},{"type":"string_content","named":true},)"
      R"({"type":"escape_sequence","named":true},{"type":"string_end","named":true}],)"
      R"("fields":[null,"left","right"],"lines":[0,10],"nodes":[)"
      R"([0,0,0,0,0,1,0],)"
      R"([1,0,1,0,0,0,9],)"
      R"([2,0,1,0,0,0,9],)"
      R"([3,1,1,0,0,0,1,"x"],)"
      R"([4,0,2,0,2,0,3,"="],)"
      R"([5,2,3,0,4,0,9],)"
      R"([6,0,1,0,4,0,5,"\""],)"
      R"([7,0,2,0,5,0,8,"a\\\""],)"
      R"([8,0,1,0,6,0,8,"\\\""],)"
      R"([9,0,4,0,8,0,9,"\""]]})");

  // A node inserted by error recovery has no text: null. Rows, columns and line starts agree.
  Fixture js("javascript");
  pb::NativeParseResponse m = js.NativeParse("let a;\nf(1;\n");
  ASSERT_EQ(m.status(), pb::ERROR);
  auto doc = nlohmann::json::parse(m.ast());
  // "let a;\n" is 7 bytes and "f(1;\n" is 5, so lines start at 0, 7 and 12, the last being the
  // empty one after the final newline.
  EXPECT_EQ(doc["lines"], nlohmann::json::parse("[0,7,12]"));
  std::vector<std::string> missing;
  const auto& nodes = doc["nodes"];
  for (size_t i = 0; i < nodes.size(); ++i) {
    const auto& n = nodes[i];
    // A node without text has seven entries and one with text has eight, so an eighth entry that
    // is null marks an inserted node.
    if (n.size() == 8 && n[7].is_null()) {
      const auto& parent = nodes[i - n[2].get<size_t>()];
      missing.push_back(doc["types"][n[0].get<int>()]["type"].get<std::string>() + " " +
                        nlohmann::json({n[3], n[4], n[5], n[6]}).dump() + " in " +
                        doc["types"][parent[0].get<int>()]["type"].get<std::string>());
    }
  }
  // Zero wide at row 1, column 3, just where the semicolon of "f(1;" stands.
  EXPECT_EQ(missing, std::vector<std::string>{") [1,3,1,3] in arguments"});
}

// The native tree writes a node's text when it is entered; the UAST its token when it is left.
// Both must agree on which nodes' text lies partly outside their children.
TEST(TreeSitterDriver, UncoveredTextIsKnownOnEntry) {
  for (const std::string& key : SampleKeys()) {
    for (const char* name : {"sample", "broken"}) {
      std::string text = Sample(key, name);
      auto tree = SyntaxTree::Parse(GrammarOf(key), text);
      ASSERT_TRUE(tree) << tree.error().Text();
      std::vector<bool> on_entry;
      size_t uncovered = 0;
      auto enter = [&](const Visit& v) {
        // One slot per depth is enough: between entering and leaving a node, the walk writes only
        // to deeper slots, and those nodes have been left by the time the vector shrinks.
        on_entry.resize(v.depth + 1);
        on_entry[v.depth] = tree->Uncovered(v);
        return true;
      };
      auto leave = [&](const Visit& v) {
        EXPECT_EQ(on_entry[v.depth], v.uncovered)
            << key << " " << name << " at byte " << v.start_byte;
        // Leaves are not counted, because the case worth proving is a node with children that
        // still has text of its own.
        uncovered += v.uncovered && !v.leaf;
      };
      ASSERT_FALSE(tree->Walk(enter, leave));
      // Shows that the comparison met at least one such node, and did not merely agree on false
      // throughout.
      if (key == "python" && std::string(name) == "sample") {
        EXPECT_GT(uncovered, 0u);  // strings with escape sequences
      }
    }
  }
}

// The native tree of a 100 KB source file is at most 15 times its size on the wire.
TEST(TreeSitterDriver, NativeTreesAreCompact) {
  for (const std::string& key : SampleKeys()) {
    Fixture f(key);
    // The sample is repeated until the text reaches 102400 bytes, so the fixed cost of the type
    // and field tables hardly counts in the ratio.
    std::string text;
    while (text.size() < 100 * 1024) text += Sample(key, "sample") + "\n";
    pb::NativeParseResponse n = f.NativeParse(text);
    ASSERT_FALSE(n.ast().empty()) << key;
    // Measures the whole encoded response, with its status, errors and elapsed time, not just the
    // JSON.
    double ratio = static_cast<double>(n.ByteSizeLong()) / static_cast<double>(text.size());
    EXPECT_LE(ratio, 15.0) << key;
    RecordProperty(key + "_native_ratio", std::to_string(ratio));
  }
}

// Error recovery may insert a token of a hidden symbol (one the grammar keeps out of its trees,
// such as Python's _newline): it has no node of its own, yet it is the parse's error. The answer is
// ERROR, with a message at its place, and both trees hold it, named by its symbol, zero wide.
TEST(TreeSitterDriver, MissingHiddenTokensAreErrorsInBothTrees) {
  for (const testing::HiddenMissingCase& c : testing::HiddenMissingCases()) {
    SCOPED_TRACE(c.key + ": " + c.text);
    Fixture f(c.key);
    pb::ParseResponse r = f.Parse(c.text);
    EXPECT_EQ(r.status(), pb::ERROR);
    // The full list is compared, so an extra message fails the test as much as a lost one.
    EXPECT_EQ(std::vector<std::string>(r.errors().begin(), r.errors().end()), c.errors);
    ASSERT_TRUE(r.has_uast());
    std::vector<const uast::Node*> stack = {&r.uast()};
    const uast::Node* found = nullptr;
    while (!stack.empty() && found == nullptr) {
      const uast::Node* n = stack.back();
      stack.pop_back();
      // The property marks the node as inserted and the type must match too, as recovery may
      // insert other tokens in the same text.
      if (n->properties().contains("missing") && n->internal_type() == c.type) found = n;
      for (const auto& child : n->children()) stack.push_back(&child);
    }
    ASSERT_NE(found, nullptr);
    EXPECT_EQ(found->start_position().offset(), found->end_position().offset());

    pb::NativeParseResponse n = f.NativeParse(c.text);
    EXPECT_EQ(n.status(), pb::ERROR);
    // The search stops after "named": because either value is accepted; what matters is that the
    // symbol's type is in the table.
    EXPECT_NE(n.ast().find(R"({"type":")" + c.type + R"(","named":)"), std::string::npos)
        << n.ast();
    EXPECT_NE(n.ast().find(",null]"), std::string::npos) << n.ast();
  }
}

TEST(TreeSitterDriver, AParseThatRunsTooLongIsStopped) {
  // One nanosecond is a limit that parsing a whole sample file cannot meet, so the test needs no
  // large input or waiting.
  Fixture f("python", std::chrono::nanoseconds(1));
  pb::ParseResponse r = f.Parse(Sample("python", "sample"));
  EXPECT_EQ(r.status(), pb::ERROR);
  EXPECT_EQ(std::vector<std::string>(r.errors().begin(), r.errors().end()),
            std::vector<std::string>{"the parse took longer than 1ns and was stopped"});
  EXPECT_FALSE(r.has_uast());
  pb::NativeParseResponse n = f.NativeParse(Sample("python", "sample"));
  EXPECT_EQ(n.status(), pb::ERROR);
  EXPECT_EQ(n.ast(), "");
}

TEST(TreeSitterDriver, DeepNestingNeitherCrashesNorAnswersAnUnreadableTree) {
  Fixture f("javascript");
  const int depth = 100000;
  std::string text = std::string(depth, '[') + std::string(depth, ']') + ";\n";
  pb::ParseResponse r = f.Parse(text);
  // The parse itself succeeds. Writing the UAST then fails, and that turns the status to FATAL
  // with the depth message as the sole error.
  EXPECT_EQ(r.status(), pb::FATAL);
  ASSERT_EQ(r.errors_size(), 1);
  EXPECT_EQ(r.errors(0), "the syntax tree nests deeper than 2000 levels, more than a UAST may");
  EXPECT_FALSE(r.has_uast());
  // The native form is text, written without recursion: any depth is fine.
  pb::NativeParseResponse n = f.NativeParse(text);
  EXPECT_EQ(n.status(), pb::OK);
  EXPECT_TRUE(nlohmann::json::accept(n.ast()));
  // 100000 opening and as many closing brackets make at least 200000 nodes; at more than 10
  // characters each, the JSON must exceed 2000000 bytes. A shorter text would mean that nodes were
  // left out.
  EXPECT_GT(n.ast().size(), size_t{depth} * 2 * 10);
}

TEST(TreeSitterDriver, Version) {
  Fixture f("python");
  pb::VersionResponse resp = f.driver.Version(pb::VersionRequest());
  EXPECT_EQ(resp.version(), "test");
  // 2026-01-02T03:04:05Z, the build time the Fixture passes, in seconds since the Unix epoch.
  EXPECT_EQ(resp.build().seconds(), 1767323045);
}

}  // namespace
}  // namespace quorle::drivers::treesitter

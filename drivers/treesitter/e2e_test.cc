// The twelve tree-sitter drivers end to end: their images built by scripts/build-driver-images.sh,
// pushed to a real registry with TLS, installed and run in containers by a real quorled, and
// called through the parse protocol's client. Run as root.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <set>
#include <sstream>

#include "base/build_paths.h"
#include "drivers/treesitter/testing/samples.h"
#include "drivers/treesitter/testing/shared_deployment.h"
#include "sdk/testing/readme_example.h"
#include "sdk/uast/node.h"
#include "sdk/uast/role.h"

namespace quorle::drivers::treesitter {
namespace {

namespace up = ::quorle::sdk::v1::uast;

// A node the sample must hold: of `type`, in field `field` of its parent when given, with at
// least `roles`.
struct RoleCase {
  // Compared with the node's internal type, which is the grammar's own name for it and so differs
  // between languages.
  std::string type;
  // Empty means that the node may stand in any field or in none.
  std::string field;
  // A lower bound: a node with further roles still matches.
  std::vector<up::Role> roles;
};

// One test parameter. The key serves as the request's language, as the name of the test data
// directory and as the suffix of the test's name, so the three must agree.
struct Language {
  std::string key;
  // Without the dot. It completes the test data's file name and is what the daemon has to detect
  // the language from when a request names none.
  std::string ext;
  std::vector<RoleCase> cases;
};

// The constructs every language's sample uses, with the roles a UAST client finds them by: each
// declaration, call, import, branch, loop, assignment, operator, comment and literal carries the
// same roles in every language, so that one query over the roles finds it in all of them.
const std::vector<Language>& Languages() {
  using enum up::Role;
  // Built once, on the first call. A type may be listed more than once: Python's identifier must
  // be found as a function's name and also, with fewer roles, anywhere. Constructs without an
  // entry, such as an import in Ruby or a number in shell, are simply not checked. The expected
  // type names belong to the grammars, so a grammar update that renames a node needs a change
  // here.
  static const std::vector<Language> languages = {
      {"python",
       "py",
       {{"function_definition", "", {FUNCTION, DECLARATION}},
        {"identifier", "name", {FUNCTION, NAME, IDENTIFIER}},
        {"call", "", {CALL}},
        {"import_statement", "", {IMPORT}},
        {"import_from_statement", "", {IMPORT}},
        {"class_definition", "", {TYPE, DECLARATION}},
        {"if_statement", "", {IF}},
        {"for_statement", "", {FOR}},
        {"assignment", "", {ASSIGNMENT}},
        {"binary_operator", "", {BINARY, OPERATOR}},
        {"comment", "", {COMMENT}},
        {"string", "", {STRING, LITERAL}},
        {"integer", "", {NUMBER, LITERAL}},
        {"identifier", "", {IDENTIFIER}}}},
      {"javascript",
       "js",
       {{"function_declaration", "", {FUNCTION, DECLARATION}},
        {"call_expression", "", {CALL}},
        {"import_statement", "", {IMPORT}},
        {"class_declaration", "", {TYPE, DECLARATION}},
        {"method_definition", "", {FUNCTION, DECLARATION}},
        {"if_statement", "", {IF}},
        {"for_statement", "", {FOR}},
        {"while_statement", "", {WHILE}},
        {"assignment_expression", "", {ASSIGNMENT}},
        {"binary_expression", "", {BINARY, OPERATOR}},
        {"comment", "", {COMMENT}},
        {"string", "", {STRING, LITERAL}},
        {"number", "", {NUMBER, LITERAL}},
        {"identifier", "", {IDENTIFIER}}}},
      {"typescript",
       "ts",
       {{"function_declaration", "", {FUNCTION, DECLARATION}},
        {"call_expression", "", {CALL}},
        {"import_statement", "", {IMPORT}},
        {"class_declaration", "", {TYPE, DECLARATION}},
        {"interface_declaration", "", {TYPE, DECLARATION}},
        {"if_statement", "", {IF}},
        {"for_statement", "", {FOR}},
        {"while_statement", "", {WHILE}},
        {"assignment_expression", "", {ASSIGNMENT}},
        {"binary_expression", "", {BINARY, OPERATOR}},
        {"comment", "", {COMMENT}},
        {"string", "", {STRING, LITERAL}},
        {"number", "", {NUMBER, LITERAL}},
        {"identifier", "", {IDENTIFIER}}}},
      {"go",
       "go",
       {{"function_declaration", "", {FUNCTION, DECLARATION}},
        {"method_declaration", "", {FUNCTION, DECLARATION}},
        {"call_expression", "", {CALL}},
        {"import_declaration", "", {IMPORT}},
        {"type_declaration", "", {TYPE}},
        {"if_statement", "", {IF}},
        {"for_statement", "", {FOR}},
        {"assignment_statement", "", {ASSIGNMENT}},
        {"binary_expression", "", {BINARY, OPERATOR}},
        {"comment", "", {COMMENT}},
        {"interpreted_string_literal", "", {STRING, LITERAL}},
        {"int_literal", "", {NUMBER, LITERAL}},
        {"identifier", "", {IDENTIFIER}}}},
      {"java",
       "java",
       {{"method_declaration", "", {FUNCTION, DECLARATION}},
        {"method_invocation", "", {CALL}},
        {"import_declaration", "", {IMPORT}},
        {"class_declaration", "", {TYPE, DECLARATION}},
        {"interface_declaration", "", {TYPE, DECLARATION}},
        {"if_statement", "", {IF}},
        {"for_statement", "", {FOR}},
        {"while_statement", "", {WHILE}},
        {"assignment_expression", "", {ASSIGNMENT}},
        {"binary_expression", "", {BINARY, OPERATOR}},
        {"line_comment", "", {COMMENT}},
        {"string_literal", "", {STRING, LITERAL}},
        {"decimal_integer_literal", "", {NUMBER, LITERAL}},
        {"identifier", "", {IDENTIFIER}}}},
      {"ruby",
       "rb",
       {{"method", "", {FUNCTION, DECLARATION}},
        {"call", "", {CALL}},
        {"class", "", {TYPE, DECLARATION}},
        {"if", "", {IF}},
        {"assignment", "", {ASSIGNMENT}},
        {"binary", "", {BINARY, OPERATOR}},
        {"comment", "", {COMMENT}},
        {"string", "", {STRING, LITERAL}},
        {"integer", "", {NUMBER, LITERAL}},
        {"identifier", "", {IDENTIFIER}}}},
      {"shell",
       "sh",
       {{"function_definition", "", {FUNCTION, DECLARATION}},
        {"command", "", {CALL}},
        {"if_statement", "", {IF}},
        {"for_statement", "", {FOR}},
        {"variable_assignment", "", {ASSIGNMENT}},
        {"comment", "", {COMMENT}},
        {"string", "", {STRING, LITERAL}},
        {"variable_name", "", {IDENTIFIER}}}},
      {"c",
       "c",
       {{"function_definition", "", {FUNCTION, DECLARATION}},
        {"call_expression", "", {CALL}},
        {"preproc_include", "", {IMPORT}},
        {"struct_specifier", "", {TYPE}},
        {"if_statement", "", {IF}},
        {"for_statement", "", {FOR}},
        {"while_statement", "", {WHILE}},
        {"assignment_expression", "", {ASSIGNMENT}},
        {"binary_expression", "", {BINARY, OPERATOR}},
        {"comment", "", {COMMENT}},
        {"string_literal", "", {STRING, LITERAL}},
        {"number_literal", "", {NUMBER, LITERAL}},
        {"identifier", "", {IDENTIFIER}}}},
      {"cpp",
       "cpp",
       {{"function_definition", "", {FUNCTION, DECLARATION}},
        {"call_expression", "", {CALL}},
        {"preproc_include", "", {IMPORT}},
        {"class_specifier", "", {TYPE}},
        {"if_statement", "", {IF}},
        {"for_statement", "", {FOR}},
        {"assignment_expression", "", {ASSIGNMENT}},
        {"binary_expression", "", {BINARY, OPERATOR}},
        {"comment", "", {COMMENT}},
        {"string_literal", "", {STRING, LITERAL}},
        {"number_literal", "", {NUMBER, LITERAL}},
        {"identifier", "", {IDENTIFIER}}}},
      {"csharp",
       "cs",
       {{"method_declaration", "", {FUNCTION, DECLARATION}},
        {"invocation_expression", "", {CALL}},
        {"using_directive", "", {IMPORT}},
        {"class_declaration", "", {TYPE, DECLARATION}},
        {"if_statement", "", {IF}},
        {"for_statement", "", {FOR}},
        {"while_statement", "", {WHILE}},
        {"assignment_expression", "", {ASSIGNMENT}},
        {"binary_expression", "", {BINARY, OPERATOR}},
        {"comment", "", {COMMENT}},
        {"string_literal", "", {STRING, LITERAL}},
        {"integer_literal", "", {NUMBER, LITERAL}},
        {"identifier", "", {IDENTIFIER}}}},
      {"php",
       "php",
       {{"function_definition", "", {FUNCTION, DECLARATION}},
        {"method_declaration", "", {FUNCTION, DECLARATION}},
        {"function_call_expression", "", {CALL}},
        {"namespace_use_declaration", "", {IMPORT}},
        {"class_declaration", "", {TYPE, DECLARATION}},
        {"if_statement", "", {IF}},
        {"for_statement", "", {FOR}},
        {"while_statement", "", {WHILE}},
        {"assignment_expression", "", {ASSIGNMENT}},
        {"binary_expression", "", {BINARY, OPERATOR}},
        {"comment", "", {COMMENT}},
        {"encapsed_string", "", {STRING, LITERAL}},
        {"integer", "", {NUMBER, LITERAL}}}},
      {"rust",
       "rs",
       {{"function_item", "", {FUNCTION, DECLARATION}},
        {"call_expression", "", {CALL}},
        {"use_declaration", "", {IMPORT}},
        {"struct_item", "", {TYPE, DECLARATION}},
        {"if_expression", "", {IF}},
        {"for_expression", "", {FOR}},
        {"let_declaration", "", {DECLARATION, ASSIGNMENT}},
        {"compound_assignment_expr", "", {ASSIGNMENT, OPERATOR}},
        {"binary_expression", "", {BINARY, OPERATOR}},
        {"line_comment", "", {COMMENT}},
        {"string_literal", "", {STRING, LITERAL}},
        {"integer_literal", "", {NUMBER, LITERAL}},
        {"identifier", "", {IDENTIFIER}}}},
  };
  return languages;
}

std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  // A missing file is recorded as a failure with its path, and the function then returns an empty
  // string; ASSERT_TRUE cannot be used in a function that returns a value.
  EXPECT_TRUE(in) << path;
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// For the key "python" and the name "sample" this reads
// drivers/treesitter/testdata/python/sample.py under the source directory.
std::string TestData(const Language& l, const std::string& name) {
  return ReadFile(std::string(build::kSourceDir) + "/drivers/treesitter/testdata/" + l.key + "/" +
                  name + "." + l.ext);
}

// Turns each group of three bytes into four characters of six bits. "x =" is 0x78203d, which
// splits into 30, 2, 0 and 61, or "eCA9".
std::string Base64(std::string_view in) {
  static constexpr char kAlphabet[] =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  for (size_t i = 0; i < in.size(); i += 3) {
    // The casts to uint8_t matter for bytes from 0x80 up: where char is signed they would widen to
    // negative numbers, and the set high bits would overwrite the bytes already in `n`.
    uint32_t n = static_cast<uint8_t>(in[i]) << 16;
    if (i + 1 < in.size()) n |= static_cast<uint8_t>(in[i + 1]) << 8;
    if (i + 2 < in.size()) n |= static_cast<uint8_t>(in[i + 2]);
    out.push_back(kAlphabet[n >> 18 & 63]);
    out.push_back(kAlphabet[n >> 12 & 63]);
    // A last group of one or two bytes is padded to four characters. A lone "x" gives "eA==", the
    // missing bytes counting as zero bits; two bytes give three characters and one "=".
    out.push_back(i + 1 < in.size() ? kAlphabet[n >> 6 & 63] : '=');
    out.push_back(i + 2 < in.size() ? kAlphabet[n & 63] : '=');
  }
  return out;
}

// Whether some node under `root` (with the parent it sits under) matches the case. Iterative:
// the tree can be deep.
bool Holds(const uast::Node& root, const RoleCase& c) {
  std::vector<const uast::Node*> stack = {&root};
  while (!stack.empty()) {
    const uast::Node* n = stack.back();
    stack.pop_back();
    // Children are pushed before any test of the node itself, because the tests below leave the
    // iteration early and a match may lie under a node that does not match.
    for (const auto& child : n->children()) stack.push_back(&child);
    if (n->internal_type() != c.type) continue;
    if (!c.field.empty()) {
      // A node's field is held as a property of the node, so no look at the parent is needed. A
      // node without the property fails a case that asks for a field.
      auto f = n->properties().find("field");
      if (f == n->properties().end() || f->second != c.field) continue;
    }
    // The expected roles must be a subset of the node's. If one is lacking the search goes on,
    // since another node of the same type may carry them all.
    std::set<int> has(n->roles().begin(), n->roles().end());
    bool all = true;
    for (up::Role r : c.roles) all &= has.contains(r);
    if (all) return true;
  }
  return false;
}

// The image of every driver, one registry and one daemon for the whole program.
class DriversEndToEnd : public ::testing::TestWithParam<Language> {
 protected:
  // Runs once for each suite made from this class, the parameterized one and the plain one; both
  // get the deployment that is shared by the whole program.
  static void SetUpTestSuite() { deployment_ = &testing::SharedDeployment::Get(); }

  // An empty `language` leaves it to the daemon to tell the language from `filename`; the tests
  // use both ways.
  static protocol::ParseResponse Parse(const std::string& language, const std::string& content,
                                       const std::string& filename = "",
                                       protocol::Encoding encoding = sdk::v1::protocol::UTF8) {
    protocol::ParseRequest req;
    req.set_language(language);
    req.set_filename(filename);
    req.set_content(content);
    req.set_encoding(encoding);
    // A gRPC client context serves a single call, so a new one is made for each request.
    grpc::ClientContext ctx;
    auto resp = deployment_->Client().Call(protocol::kParse, &ctx, req);
    EXPECT_TRUE(resp) << resp.error().Text();
    // A failed call is already recorded as a test failure above. The empty response lets the
    // calling test go on to its own checks without reading a missing value.
    return resp ? *resp : protocol::ParseResponse();
  }

  // The response's errors and the end of the daemon's log, for a failure message.
  static std::string Errors(const protocol::ParseResponse& r) {
    std::string out;
    for (const auto& e : r.errors()) out += e + "\n";
    std::string log = deployment_->Daemon().Log();
    // At most the last 4000 bytes of the log: of 10000 bytes it starts at 6000. The comparison
    // comes first because the sizes are unsigned, and subtracting 4000 from a shorter log would
    // wrap around.
    return out + log.substr(log.size() > 4000 ? log.size() - 4000 : 0);
  }

  // Points to the shared deployment and does not own it, so no test may delete it. It is static
  // because SetUpTestSuite runs before any test object exists.
  static testing::Deployment* deployment_;
};
testing::Deployment* DriversEndToEnd::deployment_;

TEST_P(DriversEndToEnd, SampleParsesAndConstructsCarryTheirRoles) {
  const Language& l = GetParam();
  protocol::ParseResponse r = Parse(l.key, TestData(l, "sample"), "sample." + l.ext);
  ASSERT_EQ(r.status(), sdk::v1::protocol::OK) << Errors(r);
  EXPECT_EQ(r.errors_size(), 0);
  ASSERT_TRUE(r.has_uast());
  // The root has to begin at the very start of the file: offsets count from 0, lines and columns
  // from 1.
  EXPECT_EQ(r.uast().start_position().offset(), 0u);
  EXPECT_EQ(r.uast().start_position().line(), 1u);
  EXPECT_EQ(r.uast().start_position().col(), 1u);
  for (const RoleCase& c : l.cases) {
    // Collected just for the failure message, which names the type, the field if one is asked for,
    // and the roles that no node carried together.
    std::string roles;
    for (up::Role role : c.roles) roles += uast::RoleString(role) + " ";
    // An expectation rather than an assertion, so that one run reports all constructs of a
    // language that lack their roles.
    EXPECT_TRUE(Holds(r.uast(), c))
        << "no " << c.type << (c.field.empty() ? "" : " in " + c.field) << " with roles " << roles;
  }
}

TEST_P(DriversEndToEnd, BrokenFileGivesErrorsWithPositionsAndATree) {
  const Language& l = GetParam();
  protocol::ParseResponse r = Parse(l.key, TestData(l, "broken"), "broken." + l.ext);
  EXPECT_EQ(r.status(), sdk::v1::protocol::ERROR) << Errors(r);
  // Without at least one message the loop below would check nothing and pass.
  ASSERT_GT(r.errors_size(), 0);
  for (const std::string& e : r.errors()) {
    EXPECT_TRUE(e.starts_with("syntax error at line ")) << e;
    EXPECT_NE(e.find(", column "), std::string::npos) << e;
  }
  // Error recovery still yields a tree, and it must reach the client along with the errors.
  EXPECT_TRUE(r.has_uast());
}

TEST_P(DriversEndToEnd, Base64ContentGivesTheSameTree) {
  const Language& l = GetParam();
  std::string sample = TestData(l, "sample");
  protocol::ParseResponse plain = Parse(l.key, sample);
  // The same bytes in the other encoding. The file name is left empty in both requests, so the
  // encoding is the one thing that differs.
  protocol::ParseResponse encoded = Parse(l.key, Base64(sample), "", sdk::v1::protocol::BASE64);
  ASSERT_EQ(encoded.status(), sdk::v1::protocol::OK) << Errors(encoded);
  // Only the trees are compared, as the elapsed time of the two responses may differ. Equal bytes
  // mean equal positions too, so offsets must refer to the decoded text and not to its Base64
  // form.
  EXPECT_EQ(encoded.uast().SerializeAsString(), plain.uast().SerializeAsString());
}

TEST_P(DriversEndToEnd, LanguageDetectedFromTheFileName) {
  const Language& l = GetParam();
  std::string sample = TestData(l, "sample");
  // With no language in the request, the extension decides. The comparison with a request that
  // names the language shows that the same driver answered, not merely one that accepted the text.
  protocol::ParseResponse r = Parse("", sample, "sample." + l.ext);
  ASSERT_EQ(r.status(), sdk::v1::protocol::OK) << Errors(r);
  EXPECT_EQ(r.uast().SerializeAsString(), Parse(l.key, sample).uast().SerializeAsString());
}

// Names each instance by its language key, such as python, in place of an index. GoogleTest
// requires these names to be unique and to consist of letters, digits and underscores, which a new
// key must respect.
INSTANTIATE_TEST_SUITE_P(Languages, DriversEndToEnd, ::testing::ValuesIn(Languages()),
                         [](const auto& info) { return info.param.key; });

// The tests from here on are plain TEST_F tests on a parameterized fixture: they share its
// deployment and helpers, but have no parameter, so they must not call GetParam.
TEST_F(DriversEndToEnd, BashIsServedByTheShellDriver) {
  protocol::ParseResponse r = Parse("bash", "for f in *; do echo \"$f\"; done\n");
  ASSERT_EQ(r.status(), sdk::v1::protocol::OK) << Errors(r);
  // The name "bash" has no entry in the language table above. The root type shows that a tree came
  // back under this alias.
  EXPECT_EQ(r.uast().internal_type(), "program");
}

TEST_F(DriversEndToEnd, NativeParseAnswersTheTreeAsJson) {
  protocol::NativeParseRequest req;
  req.set_language("go");
  req.set_content("package main\n\nfunc main() { println(1) }\n");
  grpc::ClientContext ctx;
  auto r = deployment_->Client().Call(protocol::kNativeParse, &ctx, req);
  ASSERT_TRUE(r) << r.error().Text();
  ASSERT_EQ(r->status(), sdk::v1::protocol::OK);
  // The answer is one JSON document in which nodes refer to types and fields by index, so the
  // lambdas below look the names up. A parent is stored as a distance back: node 6 holds 2, which
  // makes node 4 its parent.
  auto doc = nlohmann::json::parse(r->ast());
  EXPECT_EQ(doc["format"], "tree-sitter-compact/1");
  const nlohmann::json& nodes = doc["nodes"];
  auto type = [&](size_t i) { return doc["types"][nodes[i][0].get<int>()]["type"]; };
  auto field = [&](size_t i) { return doc["fields"][nodes[i][1].get<int>()]; };
  auto parent = [&](size_t i) { return i - nodes[i][2].get<size_t>(); };
  EXPECT_EQ(type(0), "source_file");
  // source_file, package_clause, "package", package_identifier, function_declaration, "func",
  // identifier
  EXPECT_EQ(type(4), "function_declaration");
  // Nodes are listed with a parent before its children, so the function declaration, fourth after
  // the root, counts back four to reach it.
  EXPECT_EQ(parent(4), 0u);
  EXPECT_EQ(type(6), "identifier");
  EXPECT_EQ(field(6), "name");
  EXPECT_EQ(parent(6), 4u);
  EXPECT_EQ(nodes[6][7], "main");
  // Row 2, columns 5 to 9; "lines" gives the byte offsets.
  EXPECT_EQ(nodes[6][3], 2);
  EXPECT_EQ(nodes[6][4], 5);
  // "package main\n" takes 13 bytes and the blank line one more, so row 2 starts at byte 14, and
  // column 5 of it is byte 19.
  EXPECT_EQ(doc["lines"][2].get<int>() + 5, 19);

  // The quorle client prints it one node a line.
  runtime::testing::TempDir dir;
  // The stream is a temporary that closes at the end of the statement, so the file is fully
  // written before the client opens it.
  std::ofstream(dir.path() + "/main.go") << req.content();
  std::string printed = runtime::testing::Run({build::kQuorle, "parse", "--native", "--address",
                                               "unix:" + deployment_->Daemon().ParseSocket(),
                                               dir.path() + "/main.go"});
  // The client prints rows and columns from 1 where the JSON counts from 0: the identifier at row
  // 2, columns 5 to 9, appears as 3:6-3:10. The indentation shows the depth, and a field's name
  // stands before the type.
  EXPECT_TRUE(printed.starts_with("source_file [1:1-4:1]\n")) << printed;
  EXPECT_NE(printed.find("\n.  function_declaration [3:1-3:27]\n.  .  \"func\" [3:1-3:5] \"func\"\n"
                         ".  .  name: identifier [3:6-3:10] \"main\"\n"),
            std::string::npos)
      << printed;
}

// The README's Python client against a tree-sitter driver: the UAST, and definitions read from
// the native tree.
TEST_F(DriversEndToEnd, TheReadmePythonClientReadsBothTrees) {
  // The script is taken from the README itself, so a change there that breaks the example fails
  // this test.
  const std::string example = testutil::ReadmeExample("A client in Python", "python");
  ASSERT_FALSE(example.empty()) << "README.md has no Python example";
  runtime::testing::TempDir dir;
  std::ofstream(dir.path() + "/parse_client.py") << example;
  std::ofstream(dir.path() + "/hello.py")
      << "import os\n\n\ndef greet(name):\n    # Say hello.\n    print(\"hello\", name)\n";
  // The 1 replaces a value set outside the test. The variable stays set for the rest of the
  // program.
  setenv("QUORLE_PROTOS", build::kSourceDir, 1);
  std::string out = runtime::testing::Run({"/usr/bin/python3", dir.path() + "/parse_client.py",
                                           "unix:" + deployment_->Daemon().ParseSocket(),
                                           dir.path() + "/hello.py"});
  // The whole output is compared: the status with an empty list of errors, the root of the UAST
  // with its number of children, and the definition found in the native tree.
  EXPECT_EQ(out, "OK []\nmodule: 2 children\nfunction_definition greet at line 4\n");
}

// A parse whose only error is a token of a hidden symbol that error recovery inserted is answered
// ERROR with that token's message, and the missing node is in the tree.
TEST_F(DriversEndToEnd, MissingHiddenTokensAreErrors) {
  // Uses the same cases as the in-process driver test, here through the daemon and the images, so
  // a driver image built from other grammar sources would show up as a difference.
  for (const testing::HiddenMissingCase& c : testing::HiddenMissingCases()) {
    SCOPED_TRACE(c.key + ": " + c.text);
    protocol::ParseResponse r = Parse(c.key, c.text);
    EXPECT_EQ(r.status(), sdk::v1::protocol::ERROR) << Errors(r);
    EXPECT_EQ(std::vector<std::string>(r.errors().begin(), r.errors().end()), c.errors);
    bool found = false;
    std::vector<const uast::Node*> stack = {&r.uast()};
    while (!stack.empty()) {
      const uast::Node* n = stack.back();
      stack.pop_back();
      // Type and property must belong to the same node; a token of that type which is really in
      // the text does not count.
      found |= n->internal_type() == c.type && n->properties().contains("missing");
      for (const auto& child : n->children()) stack.push_back(&child);
    }
    // Prints the whole tree on failure, since what recovery built instead is what one needs to
    // see.
    EXPECT_TRUE(found) << uast::NodeString(r.uast());

    protocol::NativeParseRequest req;
    req.set_language(c.key);
    req.set_content(c.text);
    grpc::ClientContext ctx;
    // The native answer must carry the same status and the same messages as the UAST answer,
    // because the syntax errors do not depend on the form the tree is written in.
    auto native = deployment_->Client().Call(protocol::kNativeParse, &ctx, req);
    ASSERT_TRUE(native) << native.error().Text();
    EXPECT_EQ(native->status(), sdk::v1::protocol::ERROR);
    EXPECT_EQ(std::vector<std::string>(native->errors().begin(), native->errors().end()), c.errors);
  }
}

TEST_F(DriversEndToEnd, InvalidUtf8IsAnErrorWithoutATree) {
  // The byte 0xc3 opens a two-byte sequence, but 0x28, an opening parenthesis, cannot continue it.
  // The message gives the offset of the opening byte: 21, right after the quote at byte 20.
  protocol::ParseResponse r = Parse("rust", "fn main() { let s = \"\xc3\x28\"; }\n");
  EXPECT_EQ(r.status(), sdk::v1::protocol::ERROR);
  ASSERT_EQ(r.errors_size(), 1);
  EXPECT_EQ(r.errors(0), "content is not valid UTF-8: invalid byte at offset 21");
  // Decoding fails before any parsing, so there is no partial tree to send, unlike the answer to a
  // syntax error.
  EXPECT_FALSE(r.has_uast());
}

}  // namespace
}  // namespace quorle::drivers::treesitter

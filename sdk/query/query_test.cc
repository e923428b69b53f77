/*
 * Checks compiled queries end to end: small UASTs are built by hand, turned into views, queried,
 * and the answers compared with tables of expected text. One sample tree serves the node-set,
 * scalar and threading tests, so its roles, positions and properties are chosen to give known
 * counts and sums. Node-set answers pass through one helper that flattens them to strings and
 * checks each match against the view's numbering. A view keeps pointers to the nodes it was built
 * from, so each test holds its tree in a local that outlives the view.
 */
#include "sdk/query/query.h"

#include <gtest/gtest.h>

#include <thread>

namespace quorle::query {
namespace {

using enum ::quorle::sdk::v1::uast::Role;

// Roles are added exactly as listed, repeats included. An initializer list hands out only const
// elements, so the children are copied into the vector before being moved into the node; the
// caller's nodes stay usable.
uast::Node Make(std::string type, std::vector<uast::Role> roles, std::string token = "",
                std::vector<uast::Node> children = {}) {
  uast::Node n;
  n.set_internal_type(std::move(type));
  for (auto r : roles) n.add_roles(r);
  n.set_token(std::move(token));
  for (auto& c : children) *n.add_children() = std::move(c);
  return n;
}

// Places a node on a single line, so its end column is its start column plus its length in bytes:
// offset 4, column 5 and end 9 give end column 10.
void At(uast::Node& n, uint32_t offset, uint32_t line, uint32_t col, uint32_t end) {
  n.mutable_start_position()->set_offset(offset);
  n.mutable_start_position()->set_line(line);
  n.mutable_start_position()->set_col(col);
  n.mutable_end_position()->set_offset(end);
  n.mutable_end_position()->set_line(line);
  n.mutable_end_position()->set_col(col + end - offset);
}

// def greet(name): return "hi" + name      (a small Python-like tree)
uast::Node Sample() {
  uast::Node name = Make("identifier", {FUNCTION, NAME, IDENTIFIER}, "greet");
  // Offsets count from 0 and columns from 1. Only this node, the definition and the module get
  // positions, which is why the start offsets sum to 4 + 0 + 0 = 4 in the number test.
  At(name, 4, 1, 5, 9);
  (*name.mutable_properties())["field"] = "name";
  uast::Node param = Make("identifier", {ARGUMENT, NAME, IDENTIFIER}, "name");
  uast::Node params = Make("parameters", {FUNCTION, ARGS_LIST}, "", {param});
  uast::Node str = Make("string", {STRING, LITERAL}, "\"hi\"");
  uast::Node plus = Make("+", {OPERATOR, ADD}, "+");
  // The role is given twice so that the view has a duplicate to fold: XML text may not repeat an
  // attribute within one element.
  uast::Node use = Make("identifier", {IDENTIFIER, IDENTIFIER}, "name");
  uast::Node sum = Make("binary_operator", {BINARY, OPERATOR, EXPRESSION}, "", {str, plus, use});
  uast::Node ret = Make("return_statement", {RETURN, STATEMENT}, "", {sum});
  uast::Node def = Make("function_definition", {FUNCTION, DECLARATION}, "", {name, params, ret});
  At(def, 0, 1, 1, 40);
  // The parentheses in this role's text form keep it from being an XML name, so the node also
  // takes the path that writes "_" and renames the attribute after the parse.
  uast::Node odd = Make("odd", {static_cast<uast::Role>(200)});
  (*odd.mutable_properties())["token"] = "shadowed";
  (*odd.mutable_properties())["Name"] = "shadowed";
  (*odd.mutable_properties())["kind"] = "kept";
  // Pre-order numbers run module 0, function_definition 1, down to the last identifier 9 and odd
  // 10, hence the size of 11.
  uast::Node module = Make("module", {FILE, MODULE}, "", {def, odd});
  At(module, 0, 1, 1, 41);
  return module;
}

// The tokens of the nodes a query selects, or the values of the attributes it selects.
std::vector<std::string> Selected(const View& view, std::string_view expression) {
  auto q = Query::Compile(expression);
  EXPECT_TRUE(q) << expression << ": " << q.error().Text();
  if (!q) return {};
  auto v = q->Evaluate(view);
  EXPECT_TRUE(v) << v.error().Text();
  std::vector<std::string> out;
  for (const Match& m : v->nodes) {
    // Compares addresses, not contents: the match must point into the caller's tree, at the very
    // node its index names.
    EXPECT_EQ(m.node, &view.Node(m.index));
    // A node becomes "type:token", so one without a token ends in a colon; an attribute becomes
    // "name=value", so a role, whose value is empty, ends in "=".
    out.push_back(m.attribute.empty() ? m.node->internal_type() + ":" + m.node->token()
                                      : m.attribute + "=" + m.value);
  }
  return out;
}

TEST(QueryTest, NodeSetsInDocumentOrder) {
  const uast::Node tree = Sample();
  auto built = View::Build(tree);
  ASSERT_TRUE(built) << built.error().Text();
  const View& view = *built;
  EXPECT_EQ(view.Size(), 11u);
  // A predicate after a step counts among the children of one parent, so [last()] there keeps all
  // three identifiers, each the last match under its own parent; parentheses gather the whole set
  // first and leave one.
  struct Case {
    std::string query;
    std::vector<std::string> want;
  } cases[] = {
      {"//identifier", {"identifier:greet", "identifier:name", "identifier:name"}},
      {"//*[@Function and @Name]", {"identifier:greet"}},
      {"//*[@Function and @Name]/@token", {"token=greet"}},
      {"//*[@Argument][@Name]/@token", {"token=name"}},
      {"//*[@Literal and @String]", {"string:\"hi\""}},
      {"//*[name()='+']", {"+:+"}},
      {"//*[@Add]/..", {"binary_operator:"}},
      {"//*[@token='name']", {"identifier:name", "identifier:name"}},
      {"//*[@field='name']/@start-col", {"start-col=5"}},
      {"//*[@start-line = 1 and @end-offset > 39]", {"module:", "function_definition:"}},
      {"//*[@Function and @Declaration][count(*[@ArgsList]/*[@Argument]) = 1]/*[@Name]/@token",
       {"token=greet"}},
      {"/module/function_definition/return_statement//*[@Identifier]", {"identifier:name"}},
      {"//function_definition/following-sibling::*", {"odd:"}},
      {"//*[@Identifier][last()]", {"identifier:greet", "identifier:name", "identifier:name"}},
      {"(//*[@Identifier])[last()]", {"identifier:name"}},
      {"/", {"module:"}},
      {"//nothing", {}},
      // A repeated role is one attribute; a role out of the vocabulary keeps its text form.
      {"//*[@Identifier][count(@Identifier) = 1][not(@Name)]", {"identifier:name"}},
      {"//@*[name()='Role(200)']", {"Role(200)="}},
      // A property never shadows a built-in attribute or a role; others are attributes.
      {"//odd/@*", {"Role(200)=", "kind=kept"}},
  };
  for (const Case& c : cases) EXPECT_EQ(Selected(view, c.query), c.want) << c.query;
}

// The view carries any text and any name as the tree has them.
TEST(QueryTest, TokensAndNamesKeepTheirText) {
  // The string token is built with an explicit length of 19, or it would end at its NUL. The other
  // two children have types that cannot stand as element names in XML text.
  uast::Node root = Make("file", {FILE});
  *root.add_children() = Make("string", {STRING}, std::string("a<b & \"c\" 'd'\n\r\te\0f", 19));
  *root.add_children() = Make("a b", {}, "spaced");
  *root.add_children() = Make("<=", {OPERATOR}, "<=");
  (*root.mutable_children(1)->mutable_properties())["key with space"] = "v";
  (*root.mutable_children(1)->mutable_properties())["x&y"] = "w<";
  auto built = View::Build(root);
  ASSERT_TRUE(built) << built.error().Text();
  // The expected token is split before its "f" because a hex escape takes in every hex digit that
  // follows it.
  struct Case {
    std::string query;
    std::vector<std::string> want;
  } cases[] = {
      {"//string/@token",
       {"token=a<b & \"c\" 'd'\n\r\te\xEF\xBF\xBD"
        "f"}},
      {"//*[name()='a b']", {"a b:spaced"}},
      {"//*[name()='<=']/@*", {"token=<=", "Operator="}},
      // Properties in byte order of their keys, as the printer shows them.
      {"//@*[name()='key with space' or name()='x&y']", {"key with space=v", "x&y=w<"}},
      {"/file/*[3][@Operator]", {"<=:<="}},
  };
  for (const Case& c : cases) EXPECT_EQ(Selected(*built, c.query), c.want) << c.query;
}

TEST(QueryTest, NumbersStringsAndBooleans) {
  const uast::Node tree = Sample();
  auto built = View::Build(tree);
  ASSERT_TRUE(built) << built.error().Text();
  const View& view = *built;
  // Fields a case does not use hold their defaults, and the loop compares them all, so a result
  // that filled a field of another kind would fail.
  struct Case {
    std::string query;
    ValueKind kind;
    double number = 0;
    std::string string;
    bool boolean = false;
  } cases[] = {
      {"count(//*[@Identifier])", ValueKind::kNumber, 3, "", false},
      {"sum(//@start-offset)", ValueKind::kNumber, 4, "", false},
      {"string(//*[@Function and @Name]/@token)", ValueKind::kString, 0, "greet", false},
      {"name(/*)", ValueKind::kString, 0, "module", false},
      {"boolean(//*[@Return])", ValueKind::kBoolean, 0, "", true},
      {"count(//*[@Loop]) > 0", ValueKind::kBoolean, 0, "", false},
  };
  for (const Case& c : cases) {
    auto q = Query::Compile(c.query);
    ASSERT_TRUE(q) << c.query;
    EXPECT_EQ(q->Kind(), c.kind) << c.query;
    auto v = q->Evaluate(view);
    ASSERT_TRUE(v) << c.query;
    EXPECT_EQ(v->kind, c.kind);
    EXPECT_EQ(v->number, c.number) << c.query;
    EXPECT_EQ(v->string, c.string) << c.query;
    EXPECT_EQ(v->boolean, c.boolean) << c.query;
    EXPECT_TRUE(v->nodes.empty());
  }
}

TEST(QueryTest, MalformedQueriesNameTheFaultAndItsOffset) {
  struct Case {
    std::string query;
    std::string text;
  } cases[] = {
      {"//*[@Function", "invalid query at offset 13: expected ']' to match an opening '['"},
      {"", "invalid query at offset 0: unrecognized node test"},
      {"//*[has-role('Name')]",
       "invalid query at offset 20: unrecognized function or wrong parameter count"},
      {"count(//*", "invalid query at offset 9: no comma between function arguments"},
      {"//*[@]", "invalid query at offset 5: unrecognized node test"},
      {"1 +", "invalid query at offset 3: unrecognized node test"},
      {"$x", "invalid query at offset 0: unknown variable: variable set is not provided"},
      {std::string("//a\0b", 5), "invalid query at offset 3: NUL byte in the query"},
  };
  for (const Case& c : cases) {
    auto q = Query::Compile(c.query);
    ASSERT_FALSE(q) << c.query;
    EXPECT_TRUE(ErrInvalidQuery.Is(q.error()));
    EXPECT_EQ(q.error().Text(), c.text) << c.query;
  }
}

TEST(QueryTest, DeepTreesBuildAndAnswer) {
  uast::Node root = Make("block", {BLOCK});
  // Each child is added in place under the previous one, giving a chain of 20000 below the root,
  // 20001 nodes in all, without copying subtrees at every level.
  uast::Node* at = &root;
  for (int i = 0; i < 20000; ++i) {
    at = at->add_children();
    at->set_internal_type("block");
    at->add_roles(BLOCK);
  }
  at->set_token("deepest");
  auto built = View::Build(root);
  ASSERT_TRUE(built) << built.error().Text();
  const View& view = *built;
  EXPECT_EQ(view.Size(), 20001u);
  EXPECT_EQ(Selected(view, "//*[@token]"), std::vector<std::string>{"block:deepest"});
  auto q = Query::Compile("count(//block)");
  ASSERT_TRUE(q);
  EXPECT_EQ(q->Evaluate(view)->number, 20001);
}

TEST(QueryTest, OneQueryFromSeveralThreads) {
  const uast::Node tree = Sample();
  auto built = View::Build(tree);
  ASSERT_TRUE(built) << built.error().Text();
  const View& view = *built;
  auto q = Query::Compile("//*[@Identifier]/@token");
  ASSERT_TRUE(q);
  std::vector<std::jthread> threads;
  std::atomic<int> right = 0;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&] {
      // Adds 1 for each evaluation that finds all three identifier tokens: 4 threads of 200 rounds
      // make 800.
      for (int i = 0; i < 200; ++i) right += q->Evaluate(view)->nodes.size() == 3;
    });
  }
  // Destroying a jthread joins it, so the total is final when read. The counter is declared after
  // the threads and would be destroyed before them, so they must finish here.
  threads.clear();
  EXPECT_EQ(right.load(), 800);
}

}  // namespace
}  // namespace quorle::query

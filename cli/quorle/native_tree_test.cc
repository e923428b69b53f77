/*
 * Checks the tree printer from both sides: one well-formed tree must print to an exact text, and
 * malformed ones must be refused, each with a particular reason. Both tests go through a helper
 * that gathers the written lines in one string and hands the error back through a pointer, so
 * output and error can be checked apart. The well-formed tree is shared: the refusal test cuts off
 * its end to get a text that stops in the middle.
 */
#include "cli/quorle/native_tree.h"

#include <gtest/gtest.h>

namespace quorle::cli {
namespace {

// "x = f("a\tb"" in Python, as a driver answers it: a string, and a missing ")".
constexpr std::string_view kTree =
    R"j({"format":"tree-sitter-compact/1",)j"
    R"j("types":[{"type":"module","named":true},{"type":"expression_statement","named":true},)j"
    R"j({"type":"assignment","named":true},{"type":"identifier","named":true},)j"
    R"j({"type":"=","named":false},{"type":"call","named":true},)j"
    R"j({"type":"argument_list","named":true},{"type":"(","named":false},)j"
    R"j({"type":"string","named":true},{"type":")","named":false}],)j"
    R"j("fields":[null,"left","right","function","arguments"],"lines":[0,12],"nodes":[)j"
    R"j([0,0,0,0,0,1,0],[1,0,1,0,0,0,11],[2,0,1,0,0,0,11],[3,1,1,0,0,0,1,"x"],)j"
    R"j([4,0,2,0,2,0,3,"="],[5,2,3,0,4,0,11],[3,3,1,0,4,0,5,"f"],[6,4,2,0,5,0,11],)j"
    R"j([7,0,1,0,5,0,6,"("],[8,0,2,0,6,0,11,"\"a\tb\""],[9,0,3,0,11,0,11,null]]})j";

std::string Print(std::string_view json, errors::Error* err) {
  std::string out;
  *err = PrintNativeTree(json, [&](std::string_view line) { out += line; });
  // After a failure this still holds the lines written before the fault.
  return out;
}

// Positions count from 0 in the tree and from 1 in print. Node 5, [5,2,3,0,4,0,11], has type 5
// (call) and field 2 (right); its parent, 3 back, is node 2, the assignment, and 0:4 to 0:11
// prints as [1:5-1:12].
TEST(NativeTree, PrintsOneNodeALine) {
  errors::Error err;
  EXPECT_EQ(Print(kTree, &err),
            "module [1:1-2:1]\n"
            ".  expression_statement [1:1-1:12]\n"
            ".  .  assignment [1:1-1:12]\n"
            ".  .  .  left: identifier [1:1-1:2] \"x\"\n"
            ".  .  .  \"=\" [1:3-1:4] \"=\"\n"
            ".  .  .  right: call [1:5-1:12]\n"
            ".  .  .  .  function: identifier [1:5-1:6] \"f\"\n"
            ".  .  .  .  arguments: argument_list [1:6-1:12]\n"
            ".  .  .  .  .  \"(\" [1:6-1:7] \"(\"\n"
            ".  .  .  .  .  string [1:7-1:12] \"\\\"a\\tb\\\"\"\n"
            ".  .  .  .  .  MISSING \")\" [1:12-1:12]\n");
  // The comparison above fills err when it calls Print, so this check has to follow it.
  EXPECT_FALSE(err) << err.Text();
  EXPECT_TRUE(IsCompactTree(kTree));
}

TEST(NativeTree, RefusesWhatIsNotTheCompactForm) {
  const std::string tree(kTree);
  // In the row about node 4, node 3 goes 3 back to node 0, which takes nodes 1 and 2 off the path;
  // node 4, also 3 back, then asks for node 1 and is refused. The last row drops 20 characters, so
  // the text stops inside the final node, at "[9,0".
  struct Case {
    std::string json;
    std::string error;
  } cases[] = {
      {R"({"type":"module","children":[]})",
       "not a tree-sitter-compact/1 native tree: no \"nodes\""},
      {R"({"format":"tree-sitter-compact/2","types":[],"fields":[null],"nodes":[[0,0,0,0,0,0,0]]})",
       "not a tree-sitter-compact/1 native tree: format \"tree-sitter-compact/2\""},
      {R"({"types":[],"nodes":[[0,0,0,0,0,0,0]]})",
       "not a tree-sitter-compact/1 native tree: no \"format\" before \"nodes\""},
      {R"({"format":"tree-sitter-compact/1","types":[],"fields":[null],"nodes":[[0,0,0,0,0,0,0]]})",
       "not a tree-sitter-compact/1 native tree: type 0 is not in \"types\""},
      {R"({"format":"tree-sitter-compact/1","types":[{"type":"a","named":true}],"fields":[null],)"
       R"("nodes":[[0,1,0,0,0,0,0]]})",
       "not a tree-sitter-compact/1 native tree: field 1 is not in \"fields\""},
      {R"({"format":"tree-sitter-compact/1","types":[{"type":"a","named":true}],"fields":[null],)"
       R"("nodes":[[0,0,0,0,"x"]]})",
       "not a tree-sitter-compact/1 native tree: a string where a node's number belongs"},
      {R"({"format":"tree-sitter-compact/1","types":[{"type":"a","named":true}],"fields":[null],)"
       R"("nodes":[[0,0,0,0,0,0]]})",
       "not a tree-sitter-compact/1 native tree: a node with fewer members"},
      {R"({"format":"tree-sitter-compact/1","types":[{"type":"a","named":true}],"fields":[null],)"
       R"("nodes":[[0,0,0,0,0,0,0],[0,0,0,0,0,0,0]]})",
       "not a tree-sitter-compact/1 native tree: node 1 has no parent 0 back"},
      {R"({"format":"tree-sitter-compact/1","types":[{"type":"a","named":true}],"fields":[null],)"
       R"("nodes":[[0,0,0,0,0,0,0],[0,0,1,0,0,0,0],[0,0,3,0,0,0,0]]})",
       "not a tree-sitter-compact/1 native tree: node 2 has no parent 3 back"},
      {R"({"format":"tree-sitter-compact/1","types":[{"type":"a","named":true}],"fields":[null],)"
       R"("nodes":[[0,0,0,0,0,0,0],[0,0,1,0,0,0,0],[0,0,1,0,0,0,0],[0,0,3,0,0,0,0],)"
       R"([0,0,3,0,0,0,0]]})",
       "not a tree-sitter-compact/1 native tree: node 4: node 1 is not on its path"},
      {tree.substr(0, tree.size() - 20), "not a tree-sitter-compact/1 native tree: byte "},
  };
  for (const Case& c : cases) {
    errors::Error err;
    Print(c.json, &err);
    ASSERT_TRUE(err) << c.json;
    // Only the start is compared, because the last row's message goes on with the byte offset and
    // the JSON library's own words.
    EXPECT_TRUE(err.Text().starts_with(c.error)) << err.Text();
    EXPECT_TRUE(ErrNotCompactTree.Is(err));
  }
  EXPECT_FALSE(IsCompactTree(R"({"type":"module"})"));
}

}  // namespace
}  // namespace quorle::cli

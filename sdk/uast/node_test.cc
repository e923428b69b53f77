/*
 * Pins the exact text of the tree printer, its behaviour when the sink fails, the overlap test of
 * the flag sets and the constant hash. ExampleTree supplies a fresh tree to several tests, which
 * may then modify their own copy. The table tests compare whole strings, so a change in spacing,
 * order or line ends fails them, and the case name tells which entry broke.
 */
#include "sdk/uast/node.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace quorle::uast {
namespace {

using sdk::v1::uast::EXPRESSION;
using sdk::v1::uast::FILE;
using sdk::v1::uast::IDENTIFIER;

// The tree of the documented example: a compilation unit with one identifier child.
Node ExampleTree() {
  // Property b goes in before a, so the expected text shows sorting and not insertion order. No
  // end position is set, so an EndPosition block must not appear.
  Node root;
  root.set_internal_type("CompilationUnit");
  root.add_roles(FILE);
  root.mutable_start_position()->set_offset(0);
  root.mutable_start_position()->set_line(1);
  root.mutable_start_position()->set_col(1);
  (*root.mutable_properties())["b"] = "2";
  (*root.mutable_properties())["a"] = "1";
  Node* child = root.add_children();
  child->set_internal_type("Ident");
  child->add_roles(IDENTIFIER);
  child->add_roles(EXPRESSION);
  child->set_token("x");
  return root;
}

TEST(PrettyTest, ExampleTreeWithAllFlags) {
  const std::string want =
      "CompilationUnit {\n"
      ".  Roles: File\n"
      ".  StartPosition: {\n"
      ".  .  Offset: 0\n"
      ".  .  Line: 1\n"
      ".  .  Col: 1\n"
      ".  }\n"
      ".  Properties: {\n"
      ".  .  a: 1\n"
      ".  .  b: 2\n"
      ".  }\n"
      ".  Children: {\n"
      ".  .  0: Ident {\n"
      ".  .  .  Roles: Identifier,Expression\n"
      ".  .  .  TOKEN \"x\"\n"
      ".  .  }\n"
      ".  }\n"
      "}\n";
  Node root = ExampleTree();
  EXPECT_EQ(PrettyString(&root, FlagAll), want);
  EXPECT_EQ(NodeString(root), want);
}

TEST(PrettyTest, FlagsSelectWhatIsShown) {
  Node root = ExampleTree();
  // ExampleTree has only a start position. The values 5, 2 and 3 differ from each other, so two
  // swapped fields would show in the output.
  root.mutable_end_position()->set_offset(5);
  root.mutable_end_position()->set_line(2);
  root.mutable_end_position()->set_col(3);
  struct Case {
    const char* name;
    IncludeFlag flags;
    std::string want;
  };
  // An empty flag set still prints the heading as "*" and both braces. Flags apply to the whole
  // tree, so the child's heading is "*" too, and in the roles and token case only the child has a
  // TOKEN line because the root's token is empty.
  const std::vector<Case> cases = {
      {"nothing", IncludeFlag{0}, "* {\n}\n"},
      {"internal type only", FlagInternalType, "CompilationUnit {\n}\n"},
      {"children without internal type", FlagChildren,
       "* {\n.  Children: {\n.  .  0: * {\n.  .  }\n.  }\n}\n"},
      {"roles and token", FlagRoles | FlagToken | FlagChildren,
       "* {\n.  Roles: File\n.  Children: {\n.  .  0: * {\n.  .  .  Roles: Identifier,Expression\n"
       ".  .  .  TOKEN \"x\"\n.  .  }\n.  }\n}\n"},
      {"positions", FlagPositions,
       "* {\n.  StartPosition: {\n.  .  Offset: 0\n.  .  Line: 1\n.  .  Col: 1\n.  }\n"
       ".  EndPosition: {\n.  .  Offset: 5\n.  .  Line: 2\n.  .  Col: 3\n.  }\n}\n"},
      {"properties", FlagProperties, "* {\n.  Properties: {\n.  .  a: 1\n.  .  b: 2\n.  }\n}\n"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(PrettyString(&root, c.flags), c.want) << c.name;
  }
}

TEST(PrettyTest, NodeEdgeCases) {
  struct Case {
    const char* name;
    Node node;
    std::string want;
  };
  std::vector<Case> cases;
  {
    // FlagAll selects blocks but does not force them: a node with nothing but a type gets no empty
    // Roles, Properties or Children lines.
    Node n;
    n.set_internal_type("Empty");
    cases.push_back({"bare node", n, "Empty {\n}\n"});
  }
  {
    Node n;
    n.set_internal_type("Str");
    // Quotes, a line break and a trailing backslash go out as stored. The text after the break
    // therefore starts at column 0, without an indent.
    n.set_token("say \"hi\"\nnow\\");
    cases.push_back({"token unescaped", n, "Str {\n.  TOKEN \"say \"hi\"\nnow\\\"\n}\n"});
  }
  {
    Node n;
    n.set_internal_type("P");
    (*n.mutable_properties())["a1"] = "x";
    (*n.mutable_properties())["B2"] = "y";
    (*n.mutable_properties())[""] = "";
    // The empty key sorts first and leaves only the ": " separator. Upper-case B (0x42) comes
    // before lower-case a (0x61), so B2 precedes a1.
    cases.push_back({"property byte order", n,
                     "P {\n.  Properties: {\n.  .  : \n.  .  B2: y\n.  .  a1: x\n.  }\n}\n"});
  }
  {
    Node n;
    n.set_internal_type("R");
    // 200 lies above the last named role, 111, so it prints by number. The role added twice must
    // appear twice, as the printer keeps the list's order and repeats.
    n.add_roles(static_cast<Role>(200));
    n.add_roles(sdk::v1::uast::LEFT_SHIFT);
    n.add_roles(sdk::v1::uast::LEFT_SHIFT);
    cases.push_back(
        {"unnamed and repeated roles", n, "R {\n.  Roles: Role(200),LeftShift,LeftShift\n}\n"});
  }
  {
    Node n;
    n.set_internal_type("Z");
    n.mutable_start_position();  // present but zero: still printed
    cases.push_back(
        {"zero position is not null", n,
         "Z {\n.  StartPosition: {\n.  .  Offset: 0\n.  .  Line: 0\n.  .  Col: 0\n.  }\n}\n"});
  }
  {
    Node n;
    n.set_internal_type("Deep");
    // Gives the first child a grandchild before the second child is added. Indices count within
    // one Children block, so Leaf is 0 again, and it sits at level 4, two levels for each
    // generation.
    n.add_children()->add_children()->set_internal_type("Leaf");
    n.add_children()->set_internal_type("Second");
    // The middle node has no internal type: its heading is empty, not "*".
    cases.push_back({"nested children and indices", n,
                     "Deep {\n.  Children: {\n.  .  0:  {\n"
                     ".  .  .  Children: {\n.  .  .  .  0: Leaf {\n.  .  .  .  }\n.  .  .  }\n"
                     ".  .  }\n.  .  1: Second {\n.  .  }\n.  }\n}\n"});
  }
  for (const auto& c : cases) {
    EXPECT_EQ(PrettyString(&c.node, FlagAll), c.want) << c.name;
  }
}

TEST(PrettyTest, NullNodeWritesNothing) {
  int writes = 0;
  Writer write = [&](std::string_view) {
    ++writes;
    return errors::Error();
  };
  // The empty error converts to false, which is how success reads here.
  EXPECT_FALSE(Pretty(nullptr, write, FlagAll));
  EXPECT_EQ(writes, 0);
}

TEST(PrettyTest, StopsAtFirstWriteError) {
  Node root = ExampleTree();
  // Let the first three writes through, then fail every write: the printer must return the
  // first failure and write nothing more.
  for (int allowed = 0; allowed < 5; ++allowed) {
    // With allowed = 2, the heading and the roles line are kept, the third call returns "disk full
    // #3", and the count must stay at 3.
    int calls = 0;
    std::string written;
    Writer write = [&](std::string_view data) {
      ++calls;
      if (calls > allowed) return errors::Error::Plain("disk full #" + std::to_string(calls));
      written.append(data);
      return errors::Error();
    };
    errors::Error err = Pretty(&root, write, FlagAll);
    ASSERT_TRUE(err) << allowed;
    EXPECT_EQ(err.Text(), "disk full #" + std::to_string(allowed + 1));
    EXPECT_EQ(calls, allowed + 1);
    // What got through must be a prefix of the full text, so no piece before the failure was lost
    // or reordered.
    EXPECT_TRUE(NodeString(root).starts_with(written));
  }
}

TEST(IncludeFlagTest, IsSharesABit) {
  EXPECT_TRUE(FlagAll.Is(FlagToken));
  // The sets {2, 8} and {8, 1} share only the token bit. One common bit is enough; neither set has
  // to contain the other.
  EXPECT_TRUE((FlagRoles | FlagToken).Is(FlagToken | FlagChildren));
  EXPECT_FALSE(FlagRoles.Is(FlagToken));
  EXPECT_FALSE(IncludeFlag{0}.Is(FlagAll));
  // The six single bits 1, 2, 4, 8, 16 and 32 add up to 63, the value of FlagAll.
  EXPECT_EQ(FlagAll, FlagChildren | FlagRoles | FlagPositions | FlagToken | FlagInternalType |
                         FlagProperties);
}

TEST(HashTest, EveryTreeHashesToZero) {
  Node root = ExampleTree();
  EXPECT_EQ(HashOf(root), 0u);
  EXPECT_EQ(HashWith(root, FlagAll), 0u);
  EXPECT_EQ(HashWith(Node(), FlagToken), 0u);
}

}  // namespace
}  // namespace quorle::uast

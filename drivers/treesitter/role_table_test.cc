/*
 * Checks how a role table picks roles for a syntax node from its parent, field and type, how bad
 * table text is reported, and which tables are built in. One small table, kTable, serves both the
 * lookups by name and the lookups by grammar ids, so changing one of its lines can alter the
 * expected roles in both tests. Role order counts in these comparisons. The tests share only
 * constants and helpers, so they can run in any order.
 */
#include "drivers/treesitter/role_table.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

// C linkage keeps the name unmangled, so that it links with the grammar's C function.
extern "C" const TSLanguage* tree_sitter_python(void);

namespace quorle::drivers::treesitter {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
namespace pb = ::quorle::sdk::v1::uast;

// An absent result and an empty list mean different things, so the absent one becomes a marker
// text: escape_sequence, listed with "-", gives an empty vector, while decorator, which has no
// line, gives "<unlisted>".
std::vector<std::string> Texts(std::optional<std::span<const uast::Role>> roles) {
  std::vector<std::string> out;
  if (!roles) {
    out.push_back("<unlisted>");
    return out;
  }
  for (uast::Role r : *roles) out.push_back(uast::RoleString(r));
  return out;
}

// In a raw string the backslash in the last line reaches the parser as written, so the table's own
// escape handling is tested too. The quoted "#" must be read as a type although a bare # starts a
// comment, as at the end of the function_definition.name line.
constexpr std::string_view kTable = R"(# a small grammar
identifier : Identifier Expression
identifier function_definition.name : Function Name Identifier  # the function's own name
identifier *.name : Name Identifier
identifier parameters.* : Argument Name Identifier
identifier call.* : Call Identifier
identifier call.function : Call Callee Identifier
escape_sequence : -
comment : Comment
* if_statement.condition : Condition
* *.body : Body
* class_definition.* : Type
"+" binary_operator.operator : Operator Add
"#" : Comment
"\"" : String
)";

TEST(RoleTableTest, FieldContextPrecedence) {
  auto table = RoleTable::Parse(kTable);
  ASSERT_TRUE(table) << table.error().Text();
  struct Case {
    std::string parent, field, type;
    std::vector<std::string> want;
  };
  // One line gives the type's own roles, then at most one place line adds to them. For an
  // identifier in call.body, call.* gives Call and Identifier, and *.body adds Body. In
  // class_definition.body both *.body and class_definition.* match, but the field line ranks
  // higher, so Body is added and Type is not.
  const std::vector<Case> cases = {
      // parent and field both match: the most specific line wins
      {"function_definition", "name", "identifier", {"Function", "Name", "Identifier"}},
      {"call", "function", "identifier", {"Call", "Callee", "Identifier"}},
      // field under any parent beats the parent in any field
      {"class_definition", "name", "identifier", {"Name", "Identifier", "Type"}},
      {"call", "name", "identifier", {"Name", "Identifier"}},
      // parent in any field, including none
      {"parameters", "", "identifier", {"Argument", "Name", "Identifier"}},
      {"call", "arguments", "identifier", {"Call", "Identifier"}},
      // no context matches: the plain line
      {"function_definition", "arguments", "identifier", {"Identifier", "Expression"}},
      {"", "", "identifier", {"Identifier", "Expression"}},
      // place lines add their roles to the type's own, at their rank
      {"if_statement", "condition", "identifier", {"Identifier", "Expression", "Condition"}},
      {"function_definition", "body", "identifier", {"Identifier", "Expression", "Body"}},
      {"class_definition", "superclasses", "identifier", {"Identifier", "Expression", "Type"}},
      {"class_definition", "body", "identifier", {"Identifier", "Expression", "Body"}},
      {"class_definition", "name", "identifier", {"Name", "Identifier", "Type"}},
      {"call", "body", "identifier", {"Call", "Identifier", "Body"}},
      // ... but never to comments or to types left without roles
      {"if_statement", "condition", "comment", {"Comment"}},
      {"if_statement", "condition", "escape_sequence", {}},
      {"if_statement", "condition", "decorator", {"<unlisted>"}},
      // listed without roles, and not listed at all
      {"string", "", "escape_sequence", {}},
      {"module", "", "decorator", {"<unlisted>"}},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(Texts(table->Find(c.parent, c.field, c.type)), c.want)
        << c.parent << "." << c.field << " " << c.type;
  }
  // Anonymous types are looked up apart from named ones, with their quotes and escapes removed.
  EXPECT_THAT(Texts(table->FindAnonymous("binary_operator", "operator", "+")),
              ElementsAre("Operator", "Add"));
  // The only line for "+" needs binary_operator.operator, so nothing applies here. A quoted type
  // may do without a plain line, whereas a named type with only context lines is a format error.
  EXPECT_THAT(Texts(table->FindAnonymous("unary_operator", "operator", "+")),
              ElementsAre("<unlisted>"));
  EXPECT_THAT(Texts(table->FindAnonymous("", "", "#")), ElementsAre("Comment"));
  EXPECT_THAT(Texts(table->FindAnonymous("", "", "\"")), ElementsAre("String"));
  // The same text asked for as a named type must not reach the quoted line.
  EXPECT_THAT(Texts(table->Find("", "", "+")), ElementsAre("<unlisted>"));
}

TEST(RoleTableTest, FormatErrorsNameTheLine) {
  struct Case {
    std::string text;
    std::string want;
  };
  const std::vector<Case> cases = {
      {"identifier : Identifier\nnumber : Number Literl\n", "line 2: unknown role \"Literl\""},
      {"identifier : Identifier\n\n# c\nnumber Number\n", "line 4: expected"},
      {"identifier :\n", "line 1: no roles"},
      {"identifier : Identifer\n", "unknown role \"Identifer\""},
      {"identifier : Invalid\n", "unknown role \"Invalid\""},
      {"identifier : Identifier\nidentifier : Name\n", "line 2: identifier given twice"},
      {"a : -\na x.y : Name\na x.y : Name\n",
       "line 3: a given twice for this context (first on line 2)"},
      {"a x.y : Name\n", "line 1: type a has no plain line"},
      {"a : -\na xy : Name\n", "line 2: context \"xy\" is not parent.field"},
      {"a : -\na *.* : Name\n", "line 2: context \"*.*\""},
      {"a : -\na x.y z : Name\n", "line 2: expected a type and at most one context"},
      {"\"+ : Operator\n", "line 1: unterminated quote"},
      {"\"\\n\" : Operator\n", "line 1: bad escape"},
      {"* : Operator\n", "line 1: a place line (type \"*\") needs a context"},
      {"* a.b : -\n", "line 1: a place line adds no roles"},
      {"a : -\n* a.b : Name\n* a.b : Type\n", "line 3: * given twice"},
      {"+ : Operator\n", "line 1: bad type \"+\""},
      {"a : Name -\n", "line 1: unknown role \"-\""},
      {"a \":\" Name\n", "line 1: expected"},
  };
  for (const Case& c : cases) {
    auto table = RoleTable::Parse(c.text);
    // Stops the test if the text parses, since a successful result has no error to read below.
    ASSERT_FALSE(table) << c.text;
    EXPECT_THAT(table.error().Text(), HasSubstr(c.want)) << c.text;
    EXPECT_TRUE(ErrRoleTableFormat.Is(table.error()));
  }
}

// The table bound to a grammar (Python's, whose names the small table uses) answers by symbol and
// field ids what the string lookups answer, plus Incomplete and Unannotated.
TEST(RoleTableTest, RolesOfNodes) {
  auto table = RoleTable::Parse(kTable);
  ASSERT_TRUE(table) << table.error().Text();
  const TSLanguage* python = tree_sitter_python();
  GrammarRoles roles(*table, python);
  // Symbol 0 is what the runtime returns for a name the grammar lacks, so a misspelt type is
  // reported here and not only as a puzzling role mismatch.
  auto symbol = [&](std::string_view name, bool named) {
    TSSymbol s = ts_language_symbol_for_name(python, name.data(), name.size(), named);
    EXPECT_NE(s, 0) << name;
    return s;
  };
  auto field = [&](std::string_view name) -> TSFieldId {
    return name.empty() ? 0 : ts_language_field_id_for_name(python, name.data(), name.size());
  };
  struct Case {
    std::string parent, field, type;
    bool named, missing;
    std::vector<std::string> want;
  };
  // Incomplete replaces the table's roles: a missing identifier in call.function gets neither Call
  // nor Callee. Where no line applies, a named node gets Unannotated but an anonymous one gets
  // nothing, so decorator and the unary "+" differ. A type listed with "-" stays empty too,
  // because it was left without roles on purpose.
  const std::vector<Case> cases = {
      {"call", "function", "identifier", true, false, {"Call", "Callee", "Identifier"}},
      {"function_definition",
       "name",
       "identifier",
       true,
       false,
       {"Function", "Name", "Identifier"}},
      {"class_definition", "name", "identifier", true, false, {"Name", "Identifier", "Type"}},
      {"parameters", "", "identifier", true, false, {"Argument", "Name", "Identifier"}},
      {"module", "", "identifier", true, false, {"Identifier", "Expression"}},
      {"module", "", "decorator", true, false, {"Unannotated"}},
      {"string", "", "escape_sequence", true, false, {}},
      {"module", "", "ERROR", true, false, {"Incomplete"}},
      {"call", "function", "identifier", true, true, {"Incomplete"}},
      {"binary_operator", "operator", "+", false, false, {"Operator", "Add"}},
      {"unary_operator", "operator", "+", false, false, {}},
      {"binary_operator", "", "(", false, false, {}},
      {"binary_operator", "", ")", false, true, {"Incomplete"}},
  };
  for (const Case& c : cases) {
    TSSymbol type = c.type == "ERROR" ? kErrorSymbol : symbol(c.type, c.named);
    std::vector<std::string> got;
    for (uast::Role r : roles.Of(type, symbol(c.parent, true), field(c.field), c.named, c.missing))
      got.push_back(uast::RoleString(r));
    EXPECT_EQ(got, c.want) << c.parent << "." << c.field << " " << c.type;
  }
  // The root has no parent: only plain lines and lines for any parent apply.
  std::vector<std::string> got;
  // The field is given without a parent, so *.name still matches and beats the plain line, which
  // would have given Identifier and Expression.
  for (uast::Role r : roles.Of(symbol("identifier", true), kNoSymbol, field("name"), true, false))
    got.push_back(uast::RoleString(r));
  EXPECT_EQ(got, (std::vector<std::string>{"Name", "Identifier"}));
}

TEST(RoleTableTest, BuiltinTables) {
  const std::vector<std::string_view> keys = {"c",    "cpp",        "csharp", "go",
                                              "java", "javascript", "php",    "python",
                                              "ruby", "rust",       "shell",  "typescript"};
  // The comparison includes order, so a new built-in language must be entered here at its
  // alphabetical place.
  EXPECT_EQ(RoleTable::BuiltinLanguages(), keys);
  for (std::string_view key : keys) {
    auto table = RoleTable::Builtin(key);
    ASSERT_TRUE(table) << key << ": " << table.error().Text();
    EXPECT_FALSE((*table)->Lines().empty()) << key;
  }
  auto unknown = RoleTable::Builtin("cobol");
  ASSERT_FALSE(unknown);
  EXPECT_TRUE(ErrNoRoleTable.Is(unknown.error()));
  EXPECT_EQ(unknown.error().Text(), "no role table for language \"cobol\"");
}

}  // namespace
}  // namespace quorle::drivers::treesitter

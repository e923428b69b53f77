// The built-in role tables against the grammars they are for: every named node type of a grammar
// is listed, nothing else is, and on our samples the tables annotate at least 90% of the named
// nodes and give every language the roles of the constructs users look for.
#include "drivers/treesitter/role_coverage.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <tree_sitter/api.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <nlohmann/json.hpp>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "base/build_paths.h"
#include "drivers/treesitter/syntax_tree.h"

namespace quorle::drivers::treesitter {
namespace {

namespace fs = std::filesystem;
namespace pb = ::quorle::sdk::v1::uast;

std::string ReadFile(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// The node-types.json of each grammar, by pool key (QUORLE_TS_NODE_TYPES: "python=<source folder
// of the grammar, relative to the build tree>|...").
std::map<std::string, fs::path> NodeTypesFiles() {
  std::map<std::string, fs::path> out;
  std::string_view all = QUORLE_TS_NODE_TYPES;
  while (!all.empty()) {
    size_t bar = all.find('|');
    std::string_view entry = all.substr(0, bar);
    size_t eq = entry.find('=');
    out[std::string(entry.substr(0, eq))] =
        fs::path(build::kBinaryDir) / entry.substr(eq + 1) / "node-types.json";
    all = bar == std::string_view::npos ? std::string_view() : all.substr(bar + 1);
  }
  return out;
}

// What a grammar has: named node types (supertypes apart, they never occur in a tree),
// anonymous ones, and the fields of each named type.
struct GrammarTypes {
  std::set<std::string> named;
  std::set<std::string> supertypes;
  std::set<std::string> anonymous;
  std::map<std::string, std::set<std::string>> fields;  // by parent type
  std::set<std::string> all_fields;
};

GrammarTypes ReadGrammar(const Grammar& grammar, const fs::path& node_types) {
  GrammarTypes g;
  auto json = nlohmann::json::parse(ReadFile(node_types));
  std::function<void(const nlohmann::json&)> note = [&](const nlohmann::json& t) {
    if (t.contains("subtypes")) {
      g.supertypes.insert(t["type"].get<std::string>());
    } else if (t["named"].get<bool>()) {
      g.named.insert(t["type"].get<std::string>());
    } else {
      g.anonymous.insert(t["type"].get<std::string>());
    }
  };
  for (const auto& t : json) {
    note(t);
    std::string type = t["type"].get<std::string>();
    if (t.contains("fields")) {
      for (const auto& [field, spec] : t["fields"].items()) {
        g.fields[type].insert(field);
        g.all_fields.insert(field);
      }
    }
  }
  // Some grammars make visible nodes that node-types.json leaves out (aliases inside hidden
  // rules); the language's own symbol table has them all.
  const TSLanguage* language = grammar.language();
  for (TSSymbol s = 0; s < ts_language_symbol_count(language); ++s) {
    std::string name = ts_language_symbol_name(language, s);
    switch (ts_language_symbol_type(language, s)) {
      case TSSymbolTypeRegular:
        if (!g.supertypes.contains(name)) g.named.insert(name);
        break;
      case TSSymbolTypeAnonymous:
        g.anonymous.insert(name);
        break;
      default:
        break;
    }
  }
  for (uint32_t f = 1; f <= ts_language_field_count(language); ++f) {
    g.all_fields.insert(ts_language_field_name_for_id(language, static_cast<TSFieldId>(f)));
  }
  return g;
}

class RoleTableGrammarTest : public ::testing::TestWithParam<std::string> {
 protected:
  void SetUp() override {
    for (const Grammar& g : AllGrammars()) {
      if (g.key == GetParam()) grammar_ = &g;
    }
    ASSERT_NE(grammar_, nullptr);
    auto table = RoleTable::Builtin(GetParam());
    ASSERT_TRUE(table) << table.error().Text();
    table_ = *table;
  }
  const Grammar* grammar_ = nullptr;
  const RoleTable* table_ = nullptr;
};

TEST_P(RoleTableGrammarTest, ListsEveryNodeTypeOfTheGrammarAndNothingElse) {
  auto files = NodeTypesFiles();
  ASSERT_TRUE(files.contains(GetParam()));
  GrammarTypes g = ReadGrammar(*grammar_, files[GetParam()]);
  ASSERT_FALSE(g.named.empty());

  std::set<std::string> listed;
  for (const RoleTable::Rule& line : table_->Lines()) {
    std::string where = "roles/" + GetParam() + ".txt line " + std::to_string(line.line);
    if (line.anonymous) {
      EXPECT_TRUE(g.anonymous.contains(line.type)) << where << ": no anonymous type " << line.type;
    } else if (line.type != "*") {
      EXPECT_TRUE(g.named.contains(line.type)) << where << ": no named type " << line.type;
      listed.insert(line.type);
    }
    if (!line.parent.empty()) {
      EXPECT_TRUE(g.named.contains(line.parent)) << where << ": no parent type " << line.parent;
    }
    if (!line.field.empty()) {
      if (!line.parent.empty() && g.fields.contains(line.parent)) {
        EXPECT_TRUE(g.fields[line.parent].contains(line.field))
            << where << ": " << line.parent << " has no field " << line.field;
      } else {
        EXPECT_TRUE(g.all_fields.contains(line.field)) << where << ": no field " << line.field;
      }
    }
  }
  for (const std::string& type : g.named) {
    EXPECT_TRUE(listed.contains(type)) << "roles/" << GetParam() << ".txt does not list " << type;
  }
}

TEST_P(RoleTableGrammarTest, AnnotatesOurSamples) {
  fs::path dir = fs::path(build::kSourceDir) / "drivers/treesitter/testdata" / GetParam();
  std::vector<fs::path> samples, broken;
  for (const auto& entry : fs::directory_iterator(dir)) {
    if (entry.path().stem() == "sample") samples.push_back(entry.path());
    if (entry.path().stem() == "broken") broken.push_back(entry.path());
  }
  ASSERT_EQ(samples.size(), 1u) << dir;
  ASSERT_EQ(broken.size(), 1u) << dir;

  std::string text = ReadFile(samples[0]);
  auto coverage = MeasureRoleCoverage(*grammar_, *table_, text);
  ASSERT_TRUE(coverage) << coverage.error().Text();
  EXPECT_EQ(coverage->syntax_errors, 0u) << samples[0] << " must parse without errors";
  EXPECT_GE(coverage->Percent(), 90.0) << GetParam();

  // The constructs every language's UAST must mark.
  const std::vector<std::pair<pb::Role, std::string>> wanted = {
      {pb::FUNCTION, "functions"}, {pb::CALL, "calls"},           {pb::CALLEE, "callees"},
      {pb::IDENTIFIER, "names"},   {pb::LITERAL, "literals"},     {pb::STRING, "strings"},
      {pb::NUMBER, "numbers"},     {pb::IMPORT, "imports"},       {pb::TYPE, "types"},
      {pb::IF, "conditionals"},    {pb::CONDITION, "conditions"}, {pb::ASSIGNMENT, "assignments"},
      {pb::OPERATOR, "operators"}, {pb::COMMENT, "comments"},     {pb::ARGUMENT, "arguments"},
      {pb::BLOCK, "blocks"},       {pb::RETURN, "returns"},       {pb::FILE, "the file"},
  };
  // What a grammar has no syntax for: Ruby loads code with a method call (require), the shell
  // with a command (source), and a shell "return" is a command as well; shell has no types.
  const std::map<std::string, std::set<pb::Role>> absent = {
      {"ruby", {pb::IMPORT}},
      {"shell", {pb::IMPORT, pb::TYPE, pb::RETURN}},
  };
  for (const auto& [role, what] : wanted) {
    if (absent.contains(GetParam()) && absent.at(GetParam()).contains(role)) continue;
    EXPECT_TRUE(coverage->roles.contains(role)) << GetParam() << ": no node marks " << what;
  }
  EXPECT_TRUE(coverage->roles.contains(pb::FOR) || coverage->roles.contains(pb::WHILE))
      << GetParam() << ": no node marks loops";

  std::string bad = ReadFile(broken[0]);
  auto broken_coverage = MeasureRoleCoverage(*grammar_, *table_, bad);
  ASSERT_TRUE(broken_coverage) << broken_coverage.error().Text();
  EXPECT_GT(broken_coverage->syntax_errors, 0u) << broken[0] << " must have a syntax error";
  EXPECT_TRUE(broken_coverage->roles.contains(pb::INCOMPLETE)) << broken[0];
}

// The table bound to the grammar answers for every node of the samples what the table's string
// lookups answer for the node's type, parent type and field names.
TEST_P(RoleTableGrammarTest, BoundTableAnswersAsTheNamesDo) {
  const GrammarRoles bound(*table_, grammar_->language());
  for (const char* stem : {"sample", "broken"}) {
    fs::path dir = fs::path(build::kSourceDir) / "drivers/treesitter/testdata" / GetParam();
    for (const auto& entry : fs::directory_iterator(dir)) {
      if (entry.path().stem() != stem) continue;
      std::string text = ReadFile(entry.path());
      auto tree = SyntaxTree::Parse(*grammar_, text);
      ASSERT_TRUE(tree) << tree.error().Text();
      size_t nodes = 0;
      auto enter = [&](const Visit& v) {
        ++nodes;
        std::string_view type = tree->TypeName(v.symbol);
        std::string_view parent = v.depth == 0 ? "" : tree->TypeName(v.parent);
        std::string_view field = tree->FieldName(v.field);
        std::vector<std::string> want;
        if (v.missing || (v.named && type == "ERROR")) {
          want = {"Incomplete"};
        } else if (v.named) {
          auto roles = table_->Find(parent, field, type);
          if (!roles) want = {"Unannotated"};
          for (uast::Role r : roles.value_or(std::span<const uast::Role>()))
            want.push_back(uast::RoleString(r));
        } else {
          for (uast::Role r :
               table_->FindAnonymous(parent, field, type).value_or(std::span<const uast::Role>()))
            want.push_back(uast::RoleString(r));
        }
        std::vector<std::string> got;
        for (uast::Role r : bound.Of(v.symbol, v.parent, v.field, v.named, v.missing))
          got.push_back(uast::RoleString(r));
        EXPECT_EQ(got, want) << entry.path() << ": " << parent << "." << field << " " << type;
        return true;
      };
      ASSERT_FALSE(tree->Walk(enter, [](const Visit&) {}));
      EXPECT_GT(nodes, 10u) << entry.path();
    }
  }
}

INSTANTIATE_TEST_SUITE_P(Grammars, RoleTableGrammarTest,
                         ::testing::Values("python", "javascript", "typescript", "go", "java",
                                           "ruby", "shell", "c", "cpp", "csharp", "php", "rust"),
                         [](const auto& info) { return info.param; });

}  // namespace
}  // namespace quorle::drivers::treesitter

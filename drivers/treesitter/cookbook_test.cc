// The query cookbook of docs/query.md, as written there, run by the real `quorle query` over the
// committed samples of the twelve languages through the shared deployment (a registry, quorled,
// the drivers' containers). Each recipe's matches are checked against what the sample holds,
// read off the source: tokens for a query that selects @token, the start lines of the matches
// otherwise, the value of a query that computes one. Run as root.
#include <gtest/gtest.h>

#include <fstream>
#include <map>
#include <nlohmann/json.hpp>
#include <sstream>

#include "base/build_paths.h"
#include "cli/quorle/testing/cluster.h"
#include "drivers/treesitter/testing/shared_deployment.h"

namespace quorle::drivers::treesitter {
namespace {

using nlohmann::json;
using Strings = std::vector<std::string>;

// The keys serve three purposes: they name the testdata directories, they are the language names
// expected in the output, and their number is how many languages each recipe must cover.
const std::map<std::string, std::string> kExtensions = {
    {"python", "py"}, {"javascript", "js"}, {"typescript", "ts"}, {"go", "go"},
    {"java", "java"}, {"ruby", "rb"},       {"shell", "sh"},      {"c", "c"},
    {"cpp", "cpp"},   {"csharp", "cs"},     {"php", "php"},       {"rust", "rs"}};

// Sample("python", "broken") gives the path ending in testdata/python/broken.py. The tests compare
// this string with the path in the output, so both must be spelled alike. A key absent from
// kExtensions makes at() throw.
std::string Sample(const std::string& key, const std::string& name = "sample") {
  return std::string(build::kSourceDir) + "/drivers/treesitter/testdata/" + key + "/" + name + "." +
         kExtensions.at(key);
}

// The recipes of docs/query.md: each "### title" and the expression in the xpath block below it.
std::map<std::string, std::string> DocumentedRecipes() {
  // If the document can't be opened, the first getline fails and the map stays empty, which the
  // tests then report as missing recipes.
  std::ifstream in(std::string(build::kSourceDir) + "/docs/query.md");
  std::map<std::string, std::string> recipes;
  std::string line, title;
  bool in_block = false;
  while (std::getline(in, line)) {
    // A title holds until the next such heading, so the prose between it and the block is skipped.
    // Dropping four characters removes the marker and its space, while backticks in the heading
    // stay part of the key.
    if (line.starts_with("### ")) {
      title = line.substr(4);
    } else if (line == "```xpath") {
      in_block = true;
    } else if (in_block) {
      // The lines of a block are joined with nothing between them, so "//a" followed by "/b"
      // becomes "//a/b". The closing fence is not added, and a block before the first heading is
      // ignored.
      if (line != "```" && !title.empty()) recipes[title] += line;
      in_block = line != "```";
    }
  }
  return recipes;
}

// One row of the table. The title is the lookup key into the document and must equal the heading's
// text exactly, backticks included.
struct Recipe {
  std::string title;
  // Per language: the name put in place of `placeholder` (only when the recipe has one), and
  // the tokens, start lines or value expected.
  std::string placeholder;
  // Keyed by language. The first of the pair stays empty when there is no placeholder, and the
  // second lists the expected strings in output order, repeats included.
  std::map<std::string, std::pair<std::string, Strings>> want;
};

// What the samples hold, language by language.
const std::vector<Recipe>& ExpectedMatches() {
  // Built on the first call and shared by later ones. A language with nothing to find still has
  // its row with an empty list, because the test demands an entry for each language. Repeated
  // names are meant: Go lists Get twice, as two matches.
  static const std::vector<Recipe> cookbook = {
      {"Function and method names",
       "",
       {{"python",
         {"",
          {"value", "is_low", "__init__", "apply", "load", "low_items", "total_value", "find_tag",
           "summarize", "main"}}},
        {"javascript",
         {"", {"constructor", "pending", "push", "#next", "#run", "parseHeaders", "classify"}}},
        {"typescript", {"", {"constructor", "append", "balance", "digest", "apply", "readEvents"}}},
        {"go",
         {"", {"Get", "Put", "New", "Get", "Put", "removeElement", "HitRate", "Keys", "sweep"}}},
        {"java",
         {"", {"notify", "Machine", "priority", "register", "nextService", "planDay", "main"}}},
        {"ruby",
         {"",
          {"initialize", "available?", "to_s", "initialize", "add", "each", "lend", "give_back",
           "overdue", "report"}}},
        {"shell", {"", {"usage", "log", "shift_copies", "rotate"}}},
        {"c", {"", {"ring_init", "ring_push", "ring_get", "parse_level", "parse_options", "main"}}},
        {"cpp",
         {"",
          {"Tokenize", "Evaluator", "Evaluate", "Peek", "Next", "Sum", "Product", "Factor",
           "main"}}},
        {"csharp", {"", {"Record", "PriceCalculator", "AddCoupon", "Total", "Record", "Main"}}},
        {"php",
         {"",
          {"find", "save", "find", "save", "all", "respond", "__construct", "create", "show",
           "route"}}},
        {"rust",
         {"", {"fmt", "from", "add", "top", "new", "feed", "add", "top", "parse_top", "main"}}}}},
      {"Names of declared types",
       "",
       {{"python", {"", {"Item", "Ledger"}}},
        {"javascript", {"", {"RequestQueue"}}},
        {"typescript",
         {"", {"AccountId", "EventKind", "AccountEvent", "Snapshot", "Balance", "EventStore"}}},
        {"go", {"", {"Entry", "Store", "LRU"}}},
        {"java", {"", {"MaintenancePlanner", "Priority", "Notifier", "Machine"}}},
        {"ruby", {"", {"LoanError", "Book", "Catalog"}}},
        {"shell", {"", {}}},
        {"c", {"", {"ring_t", "level", "options"}}},
        {"cpp", {"", {"TokenKind", "Token", "Evaluator"}}},
        {"csharp",
         {"",
          {"CustomerTier", "OrderLine", "IAudit", "PriceCalculator", "ConsoleAudit", "Program"}}},
        {"php", {"", {"Repository", "MemoryRepository", "Controller", "BookmarkController"}}},
        {"rust", {"", {"CountError", "Tally", "WordCounter"}}}}},
      {"Imports",
       "",
       {{"python", {"", {"6", "7", "8", "9", "10"}}},
        {"javascript", {"", {"5"}}},
        {"typescript", {"", {"2", "3", "4"}}},
        {"go", {"", {"4"}}},
        {"java", {"", {"4", "5", "6", "7", "8", "9", "10", "11"}}},
        {"ruby", {"", {}}},
        {"shell", {"", {}}},
        {"c", {"", {"2", "3", "4", "5", "6"}}},
        {"cpp", {"", {"2", "3", "4", "5", "6", "7", "8", "9"}}},
        {"csharp", {"", {"2", "3", "4", "5"}}},
        {"php", {"", {"7", "8"}}},
        {"rust", {"", {"3", "4", "5", "6"}}}}},
      {"Calls of a function or method by name",
       "'append'",
       {{"python", {"append", {"52", "55"}}},
        {"javascript", {"push", {"30"}}},
        {"typescript", {"push", {"41", "97"}}},
        {"go", {"Unlock", {"55", "75", "99", "112"}}},
        {"java", {"add", {"74", "82"}}},
        {"ruby", {"raise", {"43", "54", "56"}}},
        {"shell", {"echo", {"11", "57", "85"}}},
        {"c", {"fprintf", {"74", "89"}}},
        {"cpp", {"push_back", {"32", "37", "39", "42", "48"}}},
        {"csharp", {"WriteLine", {"78", "99", "102", "118", "123"}}},
        {"php", {"respond", {"65", "68", "72", "79", "81"}}},
        {"rust", {"from", {"106"}}}}},
      // Counted: in the shell every argument word is a string.
      {"String literals",
       "",
       {{"python", {"", {"22"}}},
        {"javascript", {"", {"12"}}},
        {"typescript", {"", {"15"}}},
        {"go", {"", {"8"}}},
        {"java", {"", {"7"}}},
        {"ruby", {"", {"15"}}},
        {"shell", {"", {"51"}}},
        {"c", {"", {"17"}}},
        {"cpp", {"", {"29"}}},
        {"csharp", {"", {"11"}}},
        {"php", {"", {"31"}}},
        {"rust", {"", {"9"}}}}},
      {"Comments",
       "",
       {{"python", {"", {"25"}}},
        {"javascript", {"", {"1", "10"}}},
        {"typescript", {"", {"1", "29"}}},
        {"go", {"", {"1", "12", "17", "24", "30", "40", "52", "72", "96", "109"}}},
        {"java", {"", {"1", "13"}}},
        {"ruby", {"", {"1", "3", "13"}}},
        {"shell", {"", {"1", "2", "21"}}},
        {"c", {"", {"1", "32"}}},
        {"cpp", {"", {"1", "21", "118"}}},
        {"csharp", {"", {"1", "18"}}},
        {"php", {"", {"2", "57"}}},
        {"rust", {"", {"1", "10"}}}}},
      {"Assignments to a name",
       "'count'",
       {{"python", {"count", {"47", "58"}}},
        {"javascript", {"total", {"94", "96", "99"}}},
        {"typescript", {"buffered", {"88", "90", "94"}}},
        {"go", {"keys", {"113", "115", "118"}}},
        {"java", {"plannedToday", {"83"}}},
        {"ruby", {"count", {"101", "103"}}},
        {"shell", {"count", {"61", "65", "74"}}},
        {"c", {"i", {"53", "65"}}},
        {"cpp", {"left", {"71", "75", "81", "88"}}},
        {"csharp", {"subtotal", {"43", "51"}}},
        {"php", {"total", {"108", "111"}}},
        {"rust", {"rank", {"101", "103", "108"}}}}},
      {"Loops",
       "",
       {{"python", {"", {"48", "63", "68", "72", "80", "99", "102"}}},
        {"javascript", {"", {"36", "69", "95", "98"}}},
        {"typescript", {"", {"49", "62", "89", "92"}}},
        {"go", {"", {"86", "114", "117", "128", "133"}}},
        {"java", {"", {"71", "80", "98"}}},
        {"ruby", {"", {"102"}}},
        {"shell", {"", {"25", "48", "62", "69", "73"}}},
        {"c", {"", {"53", "65", "99", "105"}}},
        {"cpp", {"", {"25", "36", "72", "82", "123"}}},
        {"csharp", {"", {"44", "94", "107"}}},
        {"php", {"", {"104", "107", "110"}}},
        {"rust", {"", {"53", "55", "102", "105", "110"}}}}},
      {"Conditionals",
       "",
       {{"python", {"", {"40", "54", "73", "92", "103", "106", "109"}}},
        {"javascript", {"", {"44", "53", "71", "88"}}},
        {"typescript", {"", {"38", "48", "51", "77", "95"}}},
        {"go", {"", {"42", "57", "62", "77", "80"}}},
        {"java", {"", {"33", "39", "42", "52", "73"}}},
        {"ruby", {"", {"43", "55", "67", "72", "91", "96"}}},
        {"shell", {"", {"16", "26", "37", "56", "82"}}},
        {"c",
         {"",
          {"35", "46", "54", "55", "67", "69", "71", "78", "83", "88", "93", "106", "107", "111"}}},
        {"cpp",
         {"",
          {"27", "29", "34", "38", "39", "41", "60", "75", "84", "87", "88", "100", "105", "132"}}},
        {"csharp", {"", {"34", "46", "60"}}},
        {"php", {"", {"67", "78", "92"}}},
        {"rust", {"", {"56", "62", "71", "113"}}}}},
      {"Functions with more than two parameters",
       "",
       {{"python", {"", {"apply"}}},
        {"javascript", {"", {}}},
        {"typescript", {"", {}}},
        {"go", {"", {"Put", "Put"}}},
        {"java", {"", {}}},
        {"ruby", {"", {"lend"}}},
        {"shell", {"", {}}},
        {"c", {"", {"parse_options"}}},
        {"cpp", {"", {}}},
        {"csharp", {"", {"Total"}}},
        {"php", {"", {"route"}}},
        {"rust", {"", {}}}}},
      {"How many functions a file has",
       "",
       {{"python", {"", {"10"}}},
        {"javascript", {"", {"7"}}},
        {"typescript", {"", {"6"}}},
        {"go", {"", {"9"}}},
        {"java", {"", {"7"}}},
        {"ruby", {"", {"10"}}},
        {"shell", {"", {"4"}}},
        {"c", {"", {"6"}}},
        {"cpp", {"", {"9"}}},
        {"csharp", {"", {"6"}}},
        {"php", {"", {"10"}}},
        {"rust", {"", {"10"}}}}},
      // C#'s entry point is Main.
      {"Whether a file defines `main`",
       "",
       {{"python", {"", {"true"}}},
        {"javascript", {"", {"false"}}},
        {"typescript", {"", {"false"}}},
        {"go", {"", {"false"}}},
        {"java", {"", {"true"}}},
        {"ruby", {"", {"false"}}},
        {"shell", {"", {"false"}}},
        {"c", {"", {"true"}}},
        {"cpp", {"", {"true"}}},
        {"csharp", {"", {"false"}}},
        {"php", {"", {"false"}}},
        {"rust", {"", {"true"}}}}},
  };
  return cookbook;
}

// The parameter is one recipe. The plain TEST_F cases further down use the same fixture for Query
// and deployment_, but they have no parameter and must not call GetParam.
class Cookbook : public ::testing::TestWithParam<Recipe> {
 protected:
  // Runs before the first test of a suite. The pointer refers to an object that SharedDeployment
  // hands out by reference, so nothing here deletes it.
  static void SetUpTestSuite() { deployment_ = &testing::SharedDeployment::Get(); }
  static std::string Address() { return "unix:" + deployment_->Daemon().ParseSocket(); }

  static cli::testing::Result Query(std::vector<std::string> args) {
    // The subcommand and address go in front, so callers pass just their flags, the expression and
    // the files. The vector is taken by value, which leaves the caller's copy unchanged.
    args.insert(args.begin(), {"query", "--address", Address()});
    return cli::testing::RunQuorle(args, build::kQuorle);
  }

  static testing::Deployment* deployment_;
};
// Null until SetUpTestSuite has run, so Address and Query can be used from tests but not while
// static objects are being initialized.
testing::Deployment* Cookbook::deployment_;

// What one output line says: the token selected, the value computed, the count, or the match's
// start line.
std::string Said(const json& line) {
  // Comes first because a token line has a "value" too, and dump() would wrap the string in
  // quotes: main would turn into "main" with the quote marks and match nothing in the table.
  if (line.contains("attribute") && line["attribute"] == "token") return line["value"];
  // Computed values are numbers or booleans, which dump() writes plainly: 10 gives "10" and true
  // gives "true", as the table spells them.
  if (line.contains("value")) return line["value"].dump();
  if (line.contains("count")) return line["count"].dump();
  return std::to_string(line["start"]["line"].get<int>());
}

TEST_P(Cookbook, RecipeFindsWhatTheSamplesHold) {
  const Recipe& recipe = GetParam();
  auto recipes = DocumentedRecipes();
  // Stops here for an unknown title, since the operator[] below would insert an empty expression
  // and query with that.
  ASSERT_TRUE(recipes.contains(recipe.title)) << "docs/query.md has no recipe " << recipe.title;
  const std::string& expression = recipes[recipe.title];
  // Strings are counted: every sample holds dozens.
  const bool count = recipe.title == "String literals";
  // Catches a language added to kExtensions without expectations in this recipe.
  ASSERT_EQ(recipe.want.size(), kExtensions.size());

  // Recipes without a name to fill in run once over every sample; the others once per language.
  std::map<std::string, Strings> got;
  // Runs one query over the samples of the given languages and files what each output line says
  // under its language in got. A failed ASSERT leaves only the lambda, so the comparison at the
  // end still shows what is missing.
  auto run = [&](const std::string& query, const Strings& keys) {
    Strings args;
    if (count) args.push_back("--count");
    args.push_back(query);
    for (const std::string& key : keys) args.push_back(Sample(key));
    cli::testing::Result r = Query(args);
    ASSERT_EQ(r.status, 0) << query << "\n" << r.err << deployment_->Daemon().Log();
    for (const std::string& l : r.lines) {
      json line = json::parse(l);
      // One run may cover all the samples, so the path decides which language a line belongs to.
      // The language reported for that file must then agree with the key.
      for (const std::string& key : keys) {
        if (line["path"] == Sample(key)) {
          EXPECT_EQ(line["language"], key) << l;
          got[key].push_back(Said(line));
        }
      }
    }
    // The summary on stderr must count each file passed in. The wording stays plural for a single
    // one: "quorle: 1 files in ".
    EXPECT_NE(r.err.find("quorle: " + std::to_string(keys.size()) + " files in "),
              std::string::npos)
        << r.err;
  };
  if (recipe.placeholder.empty()) {
    Strings keys;
    for (const auto& [key, want] : recipe.want) keys.push_back(key);
    run(expression, keys);
  } else {
    // The placeholder includes its quotes, so the position found covers all of 'append' and not a
    // longer word containing it. Just this first occurrence is replaced.
    size_t at = expression.find(recipe.placeholder);
    ASSERT_NE(at, std::string::npos) << expression;
    for (const auto& [key, want] : recipe.want) {
      // Each language starts from a fresh copy, which keeps the position valid although the names
      // differ in length. For JavaScript 'append' becomes 'push'.
      std::string query = expression;
      query.replace(at, recipe.placeholder.size(), "'" + want.first + "'");
      run(query, {key});
    }
  }
  for (const auto& [key, want] : recipe.want) {
    // Compares order and repeats as well as content. A language without output gets an empty list
    // from got[key], which equals the empty expectation, as for types in the shell.
    EXPECT_EQ(got[key], want.second) << recipe.title << ", " << key << ": " << expression;
  }
}

// GoogleTest accepts only letters, digits and underscores in parameter names, so the rest is
// dropped: "Names of declared types" becomes Namesofdeclaredtypes. Titles must still differ after
// that, because the names have to be unique.
INSTANTIATE_TEST_SUITE_P(DocsQuery, Cookbook, ::testing::ValuesIn(ExpectedMatches()),
                         [](const auto& info) {
                           std::string name;
                           for (char c : info.param.title) {
                             // The cast is needed because isalnum is undefined for negative
                             // values, which a plain char can hold for bytes outside ASCII.
                             if (std::isalnum(static_cast<unsigned char>(c))) name += c;
                           }
                           return name;
                         });

// The reverse of the check above: there each row of the table must have a recipe in the document,
// here each recipe in the document must have a row.
TEST_F(Cookbook, EveryRecipeOfTheDocumentIsChecked) {
  auto recipes = DocumentedRecipes();
  // Without a lower bound, a document that yielded no recipes would pass, since the loop would
  // have nothing to check.
  EXPECT_GE(recipes.size(), 10u);
  for (const auto& [title, expression] : recipes) {
    bool checked = false;
    for (const Recipe& r : ExpectedMatches()) checked |= r.title == title;
    EXPECT_TRUE(checked) << "no expected matches for the recipe " << title;
  }
}

// A file with a syntax error in the middle of a run: its line gives the status and errors, the
// matches of the tree as far as error recovery made it follow, and the run goes on.
TEST_F(Cookbook, ABrokenFileIsReportedAndTheRunGoesOn) {
  // The broken sample stands between two whole ones, so matches from the Go file show that the run
  // continued. The expression selects @token, so match lines carry the name in "value".
  cli::testing::Result r = Query({"--jobs", "1", "//*[@Function and @Name]/@token",
                                  Sample("python"), Sample("python", "broken"), Sample("go")});
  EXPECT_EQ(r.status, 0) << "a syntax error is not a failure of the run\n" << r.err;
  std::map<std::string, Strings> tokens;
  bool reported = false;
  for (const std::string& l : r.lines) {
    json line = json::parse(l);
    // Only the broken file may produce a line with a status. Such a line is checked by itself and
    // skipped, so it is not read as a match.
    if (line.contains("status")) {
      EXPECT_EQ(line["path"], Sample("python", "broken"));
      EXPECT_EQ(line["status"], "error");
      // An ASSERT because the next line reads the first element, which an empty list does not
      // have.
      ASSERT_FALSE(line["errors"].empty());
      EXPECT_TRUE(line["errors"][0].get<std::string>().starts_with("syntax error at line "));
      reported = true;
      continue;
    }
    // Matches recovered from the broken file are kept under its own path, so they don't change the
    // counts of the two whole files.
    tokens[line["path"]].push_back(line["value"]);
  }
  // The checks inside the loop run only if a status line turns up, so its absence has to be caught
  // here.
  EXPECT_TRUE(reported) << r.out;
  // The counts here and on the next line, 10 and 9, are those the table gives for functions in the
  // Python and Go samples. They change together when a sample does.
  EXPECT_EQ(tokens[Sample("python")].size(), 10u);
  EXPECT_EQ(tokens[Sample("go")].size(), 9u) << "the run went on past the broken file";
  // A file with a syntax error counts under "error" and not under "failed", which agrees with the
  // exit status of 0 above.
  EXPECT_NE(r.err.find(": 2 ok, 1 error, 0 fatal, 0 failed"), std::string::npos) << r.err;
}

}  // namespace
}  // namespace quorle::drivers::treesitter

#include "lanqo/train/training.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cmath>
#include <cstdlib>
#include <fstream>

#include "lanqo/train/refused_words.h"

namespace quorle::lanqo::train {
namespace {

namespace fs = std::filesystem;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::Pair;

// A corpus folder in a fresh temporary directory, removed with the fixture.
class TrainingTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string pattern = (fs::temp_directory_path() / "lanqo_training_XXXXXX").string();
    ASSERT_NE(mkdtemp(pattern.data()), nullptr);
    root_ = pattern;
  }
  void TearDown() override { fs::remove_all(root_); }

  void Write(const fs::path& relative, std::string_view content) {
    fs::create_directories((root_ / relative).parent_path());
    std::ofstream(root_ / relative, std::ios::binary) << content;
  }

  fs::path root_;
};

TEST_F(TrainingTest, CountsFilesAndTokens) {
  Write("C/a.c", "x ; x");                         // 3 tokens: ";" "x" "x"
  Write("C/sub/b.c", "y");                         // 1 token
  Write("Python/a.py", "x = y");                   // "x" "y" "="
  Write("Python/empty.py", "");                    // skipped
  Write("Python/bin.py", std::string("x\0y", 3));  // skipped
  fs::create_symlink(root_ / "C/a.c", root_ / "Python/link.py");

  auto result = Train({root_});
  ASSERT_TRUE(result.has_value()) << result.error().Text();
  const ClassifierTables& t = result->tables;
  EXPECT_EQ(t.tokens_total, 7);
  EXPECT_THAT(result->files, ElementsAre(Pair("C", 2), Pair("Python", 1)));
  EXPECT_NEAR(t.languages_log_probabilities.at("C"), std::log(2.0 / 3), 1e-12);
  EXPECT_NEAR(t.languages_log_probabilities.at("Python"), std::log(1.0 / 3), 1e-12);
  const auto& c = t.tokens_log_probabilities.at("C");
  EXPECT_EQ(c.size(), 3u);
  EXPECT_NEAR(c.at("x"), std::log(2.0 / 4), 1e-12);
  EXPECT_NEAR(c.at(";"), std::log(1.0 / 4), 1e-12);
  EXPECT_NEAR(c.at("y"), std::log(1.0 / 4), 1e-12);
  EXPECT_NEAR(t.tokens_log_probabilities.at("Python").at("="), std::log(1.0 / 3), 1e-12);
  ASSERT_EQ(result->skipped.size(), 3u);
  EXPECT_THAT(result->skipped[0] + result->skipped[1] + result->skipped[2],
              testing::AllOf(HasSubstr("bin.py: binary"), HasSubstr("empty.py: empty"),
                             HasSubstr("link.py: symbolic link")));

  // Two runs give the same bytes; a second root adds to the same languages.
  auto again = Train({root_});
  ASSERT_TRUE(again.has_value());
  EXPECT_EQ(WriteClassifierTables(again->tables), WriteClassifierTables(t));
}

TEST_F(TrainingTest, OptionsCutSamplesAndSpreadFilesPerLanguage) {
  // Six C files from two packages; Python's one file is under the cap.
  for (const char* name : {"p1/a.c", "p1/b.c", "p1/c.c", "p2/d.c", "p2/e.c", "p2/f.c"}) {
    Write(fs::path("C") / name, std::string(name).substr(3, 1) + " ; tail");
  }
  Write("Python/a.py", "x = y");

  TrainingOptions options;
  options.max_files_per_language = 2;
  options.max_bytes = 3;  // "a ;" of "a ; tail": "tail" is never counted
  auto result = Train({root_}, options);
  ASSERT_TRUE(result.has_value()) << result.error().Text();
  EXPECT_THAT(result->files, ElementsAre(Pair("C", 2), Pair("Python", 1)));
  // One file of each package: the spread reaches past the first package.
  const auto& c = result->tables.tokens_log_probabilities.at("C");
  EXPECT_FALSE(c.contains("tail"));
  int from_first = c.contains("a") + c.contains("b") + c.contains("c");
  int from_second = c.contains("d") + c.contains("e") + c.contains("f");
  EXPECT_EQ(from_first, 1);
  EXPECT_EQ(from_second, 1);
  EXPECT_EQ(result->tables.tokens_total, 2 * 2 + 2);  // "x" and "=" of "x =": 3 bytes too

  // Without options every file counts whole.
  auto whole = Train({root_});
  ASSERT_TRUE(whole.has_value());
  EXPECT_THAT(whole->files, ElementsAre(Pair("C", 6), Pair("Python", 1)));
  EXPECT_TRUE(whole->tables.tokens_log_probabilities.at("C").contains("tail"));
}

TEST_F(TrainingTest, Errors) {
  EXPECT_TRUE(ErrBadCorpus.Is(Train({root_ / "missing"}).error()));
  Write("Klingon/a.k", "x");
  auto result = Train({root_});
  ASSERT_FALSE(result.has_value());
  EXPECT_THAT(result.error().Text(), HasSubstr("Klingon: not a canonical language name"));
}

TEST(RefusedWordsTest, DocumentPatternAndHashedNames) {
  // The words are put together at run time so that this file passes the same check.
  const std::string doc = std::string("s") + "pec";
  // SHA-256 prefixes of "zebra" and "kelvin".
  const std::set<std::string, std::less<>> hashes{"676cb75018edccf1", "03105d508afac310"};
  const struct {
    std::string text;
    bool refused;
  } cases[] = {
      {"the " + doc, true},
      {"The " + doc + "s", false},  // the phrase needs a word end after it
      {doc + "ification", true},
      {"PER " + doc, true},
      {doc + ".md", true},
      {"P" + std::string("art 5.3"), true},
      {doc + "trum", false},
      {"a" + doc + "t", false},
      {"zebra", true},
      {"Zebra.Stripes", true},
      {"x_zebra_y", true},  // "_" ends a word
      {"zebras", false},
      {"zeb\\x00ra", false},  // as an escaped token is written: the words are "zeb", "x00ra"
      {"\u212aelvin", true},  // the Kelvin sign lowers to "k"
      {"\u0130zebra", true},  // "i", a combining dot, then "zebra"
      {"", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(RepositoryRefuses(c.text, hashes), c.refused) << c.text;
  }
  EXPECT_EQ(RefusedNameHashes().size(), 8u);
  EXPECT_FALSE(RepositoryRefuses("zebra"));  // the built-in hashes hold other names
}

TEST(RefusedWordsTest, TablesLeaveRefusedTokensOut) {
  TableBuilder builder;
  const std::string refused = std::string("s") + "pecification";
  builder.Add("C", "int " + refused + " ;");
  const ClassifierTables t = builder.Build();
  EXPECT_EQ(t.tokens_total, 3);  // still counted
  const auto& c = t.tokens_log_probabilities.at("C");
  EXPECT_FALSE(c.contains(refused));
  EXPECT_NEAR(c.at("int"), std::log(1.0 / 3), 1e-12);  // the others keep their shares
  EXPECT_EQ(WriteClassifierTables(t).find(refused), std::string::npos);
}

}  // namespace
}  // namespace quorle::lanqo::train

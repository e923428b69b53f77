// Checks the rows of the corpus manifest without fetching anything, so that a typo shows up here
// rather than as a skipped row of assemble.sh.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <re2/re2.h>

#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "lanqo/languages.h"

namespace quorle::lanqo {
namespace {

TEST(CorpusManifestTest, RowsAreWellFormed) {
  // Tests run from the repository root.
  std::ifstream in("lanqo/corpus/manifest.txt");
  ASSERT_TRUE(in) << "lanqo/corpus/manifest.txt";
  const RE2 deb(R"(^[a-z0-9][a-z0-9+.-]+$)");
  const RE2 npm(R"(^(@[a-z0-9][a-z0-9._-]*/)?[a-z0-9][a-z0-9._-]*@[0-9A-Za-z.+-]+$)");
  const RE2 limit(R"(^[1-9][0-9]{0,3}$)");
  std::string line;
  int number = 0, rows = 0, held_out = 0;
  std::map<std::string, std::string> split_of;  // package -> split
  while (std::getline(in, line)) {
    ++number;
    if (line.empty() || line[0] == '#') continue;
    ++rows;
    std::vector<std::string> f;
    std::stringstream fields(line);
    for (std::string field; std::getline(fields, field, '\t');) f.push_back(field);
    ASSERT_EQ(f.size(), 6u) << "line " << number;
    EXPECT_TRUE(f[0] == "deb" || f[0] == "npm") << "line " << number;
    EXPECT_TRUE(RE2::FullMatch(f[1], f[0] == "deb" ? deb : npm)) << "line " << number;
    EXPECT_FALSE(f[2].empty()) << "line " << number;
    EXPECT_TRUE(CanonicalName(f[3])) << "line " << number << ": " << f[3];
    EXPECT_TRUE(RE2::FullMatch(f[4], limit)) << "line " << number;
    EXPECT_TRUE(f[5] == "train" || f[5] == "held-out") << "line " << number;
    // A package feeds one split only: the held-out files must share nothing with training.
    EXPECT_EQ(split_of.emplace(f[1], f[5]).first->second, f[5]) << "line " << number;
    held_out += f[5] == "held-out";
  }
  EXPECT_GT(rows, held_out);
  EXPECT_GT(held_out, 0);
}

}  // namespace
}  // namespace quorle::lanqo

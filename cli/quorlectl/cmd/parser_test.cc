/*
 * Checks the command-line parser with tables of argument lists and the outcome each must give, and
 * the edit distance on its own. The fixture registers two commands whose options write into the
 * fixture's strings, so parsed values are read there and not from the result. Accepted lines are
 * compared by command, values and left-over words, rejected ones by error type and message. Help
 * text is compared with a fresh call of the parser and, in one test, with literal text.
 */
#include "cli/quorlectl/cmd/parser.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

namespace quorle::quorlectl::cmd {
namespace {

using Type = ParseError::Type;

// A parser with quorlectl's two commands, each with the two connection options.
class ParserTest : public ::testing::Test {
 protected:
  // Registers "status" before "instances", so the expected lists with "instances" first also check
  // the sorting. Both commands point at the same two strings, which works because a parse fills
  // the options of a single command.
  void SetUp() override {
    parser_.AddCommand(
        {"status",
         "pool states",
         {Opt("endpoint", "unix", &endpoint_), Opt("address", "/run/x.sock", &address_)}});
    parser_.AddCommand(
        {"instances",
         "instance states",
         {Opt("endpoint", "unix", &endpoint_), Opt("address", "/run/x.sock", &address_)}});
  }
  // Writes the default into the target as well as into the option, because the parser leaves the
  // target untouched when the option is absent.
  static Option Opt(const char* name, const char* def, std::string* value) {
    *value = def;
    return {name, std::string(name) + " text", def, value};
  }

  Parser parser_{"quorlectl"};
  std::string endpoint_, address_;
};

TEST_F(ParserTest, Accepts) {
  const struct {
    std::vector<std::string> args;
    std::string command, endpoint, address;
    std::vector<std::string> rest;
  } cases[] = {
      {{"status"}, "status", "unix", "/run/x.sock", {}},
      {{"instances", "--endpoint", "tcp", "--address", "127.0.0.1:9432"},
       "instances",
       "tcp",
       "127.0.0.1:9432",
       {}},
      {{"status", "--address=/a.sock", "--endpoint="}, "status", "", "/a.sock", {}},
      {{"status", "--address=x", "--address=y"}, "status", "unix", "y", {}},  // the last wins
      {{"status", "extra", "-", "more"}, "status", "unix", "/run/x.sock", {"extra", "-", "more"}},
      {{"status", "--", "--address", "-h"}, "status", "unix", "/run/x.sock", {"--address", "-h"}},
      {{"status", "--address=a=b"}, "status", "unix", "a=b", {}},
  };
  for (const auto& c : cases) {
    // Restores the defaults that the previous case overwrote. It also registers both commands
    // again, which changes no result here: lookup takes the first match, and the copies point at
    // the same strings.
    SetUp();
    auto parsed = parser_.Parse(c.args);
    ASSERT_TRUE(parsed.has_value())
        << testing::PrintToString(c.args) << ": " << parsed.error().message;
    EXPECT_EQ(parsed->command->name, c.command);
    EXPECT_EQ(endpoint_, c.endpoint);
    EXPECT_EQ(address_, c.address);
    EXPECT_EQ(parsed->args, c.rest);
  }
}

TEST_F(ParserTest, Rejects) {
  const struct {
    std::vector<std::string> args;
    Type type;
    std::string message;  // empty for help requests
  } cases[] = {
      {{}, Type::kCommandRequired, "Please specify one command of: instances or status"},
      {{"--", "status"},
       Type::kCommandRequired,
       "Please specify one command of: instances or status"},
      {{"statu"}, Type::kUnknownCommand, "Unknown command \"statu\", did you mean \"status\"?"},
      {{"instnaces"},
       Type::kUnknownCommand,
       "Unknown command \"instnaces\", did you mean \"instances\"?"},
      {{"stat"}, Type::kUnknownCommand, "Unknown command \"stat\", did you mean \"status\"?"},
      // Three edits from "status": not less than half its length.
      {{"sta"},
       Type::kUnknownCommand,
       "Unknown command \"sta\". Please specify one command of: instances or status"},
      {{"foo"},
       Type::kUnknownCommand,
       "Unknown command \"foo\". Please specify one command of: instances or status"},
      {{"foo\x1b"},
       Type::kUnknownCommand,
       "Unknown command \"foo\\x1b\". Please specify one command of: instances or status"},
      {{"status", "--bogus"}, Type::kUnknownFlag, "unknown flag \"--bogus\""},
      {{"status", "--bogus=1"}, Type::kUnknownFlag, "unknown flag \"--bogus\""},
      {{"status", "-x"}, Type::kUnknownFlag, "unknown flag \"-x\""},
      {{"status", "-xh"}, Type::kUnknownFlag, "unknown flag \"-x\""},
      {{"status", "-\u00fch"}, Type::kUnknownFlag, "unknown flag \"-\u00fc\""},
      {{"status", "-hx"}, Type::kHelp, ""},
      // Options belong to the commands: before one, they are unknown.
      {{"--address", "/a", "status"}, Type::kUnknownFlag, "unknown flag \"--address\""},
      {{"status", "--address"},
       Type::kExpectedArgument,
       "expected argument for flag \"--address\""},
      {{"status", "--endpoint", "--address", "x"},
       Type::kExpectedArgument,
       "expected argument for flag \"--endpoint\""},
      {{"status", "--help=1"}, Type::kExpectedArgument, "flag \"--help\" takes no value"},
      // The first error from the left wins.
      {{"status", "--bogus", "--address"}, Type::kUnknownFlag, "unknown flag \"--bogus\""},
      {{"status", "-h"}, Type::kHelp, ""},
      {{"--help"}, Type::kHelp, ""},
      {{"status", "--address", "x", "--help", "--bogus"}, Type::kHelp, ""},
  };
  // The fixture is not set up again between cases: a second registration would repeat the names in
  // the "Please specify" messages. Values left by earlier cases do not matter, as the error alone
  // is compared.
  for (const auto& c : cases) {
    auto parsed = parser_.Parse(c.args);
    ASSERT_FALSE(parsed.has_value()) << testing::PrintToString(c.args);
    EXPECT_EQ(parsed.error().type, c.type) << testing::PrintToString(c.args);
    if (c.type == Type::kHelp) {
      // A failed parse leaves the command it met in force, so Help() must rebuild the very text
      // the error carried: with the status options for "status -h", without them for "--help".
      EXPECT_EQ(parsed.error().message, parser_.Help()) << testing::PrintToString(c.args);
    } else {
      EXPECT_EQ(parsed.error().message, c.message) << testing::PrintToString(c.args);
    }
  }
}

TEST_F(ParserTest, HelpListsCommandsAndTheNamedCommandsOptions) {
  // No command has been met, so the option section is missing and descriptions start after 14
  // columns: 12 for the help flag and 2 for the gap.
  ASSERT_FALSE(parser_.Parse({"-h"}).has_value());
  EXPECT_EQ(parser_.Help(),
            "Usage:\n"
            "  quorlectl [OPTIONS] <command>\n"
            "\n"
            "Help Options:\n"
            "  -h, --help  Show this help message\n"
            "\n"
            "Available commands:\n"
            "  instances  instance states\n"
            "  status     pool states\n");

  // The "--endpoint=" entry is 17 wide with its indent, which moves the shared column to 19 and
  // the help flag's description with it. The command list keeps its own column of 13.
  ASSERT_FALSE(parser_.Parse({"status", "--help"}).has_value());
  EXPECT_EQ(parser_.Help(),
            "Usage:\n"
            "  quorlectl [OPTIONS] status [status-OPTIONS]\n"
            "\n"
            "Help Options:\n"
            "  -h, --help       Show this help message\n"
            "\n"
            "Available commands:\n"
            "  instances  instance states\n"
            "  status     pool states\n"
            "\n"
            "[status command options]\n"
            "      --endpoint=  endpoint text (default: unix)\n"
            "      --address=   address text (default: /run/x.sock)\n");
}

// "stauts" costs 2 because swapping two neighbours is not a single edit. "kitten" becomes
// "sitting" by two replacements and one insertion.
TEST(EditDistanceTest, Levenshtein) {
  const struct {
    std::string a, b;
    size_t want;
  } cases[] = {
      {"", "", 0},          {"status", "status", 0}, {"statu", "status", 1},
      {"", "abc", 3},       {"stauts", "status", 2}, {"kitten", "sitting", 3},
      {"\u00b5s", "us", 1},  // counted in characters, not bytes
  };
  for (const auto& c : cases) {
    EXPECT_EQ(EditDistance(c.a, c.b), c.want) << c.a << " / " << c.b;
    // The reversed order takes another path: with "" first the outer loop does not run and the
    // starting row gives 3, while with "" second the 3 comes from column 0.
    EXPECT_EQ(EditDistance(c.b, c.a), c.want) << c.b << " / " << c.a;
  }
}

}  // namespace
}  // namespace quorle::quorlectl::cmd

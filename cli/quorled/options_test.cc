/*
 * Checks how the command line, its usage text and the image override list are read, without
 * starting a daemon. The ParseOptions tests go from defaults through accepted spellings to
 * refusals, looking at the returned settings on success and at the exact message on failure. The
 * Usage test pins the order and wording of the printed summary. The ParseOverrides test compares
 * the resulting map with the log of accepted entries, since the two differ when a language is
 * given twice.
 */
#include "cli/quorled/options.h"

#include <gtest/gtest.h>

namespace quorle::quorled {
namespace {

TEST(ParseOptions, DefaultsWithNoArguments) {
  ParsedOptions p = ParseOptions({});
  ASSERT_TRUE(p.ok);
  EXPECT_EQ(p.options.network, "tcp");
  EXPECT_EQ(p.options.address, "0.0.0.0:9432");
  EXPECT_EQ(p.options.storage, "/var/lib/quorled");
  EXPECT_EQ(p.options.transport, "docker");
  EXPECT_EQ(p.options.grpc_max_message_size, 100);
  EXPECT_EQ(p.options.ctl_network, "unix");
  EXPECT_EQ(p.options.ctl_address, "/var/run/quorlectl.sock");
  EXPECT_EQ(p.options.log_level, "info");
  EXPECT_EQ(p.options.log_format, "text");
  EXPECT_EQ(p.options.log_fields, "");
  EXPECT_EQ(p.options.driver_timeout, std::chrono::seconds(60));
  // The shift is done in 64 bits because 2 << 30 is 2147483648, one more than a 32-bit int can
  // hold.
  EXPECT_EQ(p.options.driver_memory, int64_t{2} << 30);
  EXPECT_EQ(p.options.driver_pids, 256);
  EXPECT_EQ(p.options.driver_network, "none");
}

TEST(ParseOptions, Forms) {
  // Mixes one and two dashes with separate and joined values. "init" is not an option, so it and
  // the two arguments after it land in `rest` unread, and 2047 is the largest size below
  // kMaxMessageSizeLimit.
  ParsedOptions p = ParseOptions({"-address", "127.0.0.1:1", "--storage=/s", "--log-level", "debug",
                                  "-grpc-max-message-size=2047", "init", "--network", "unix"});
  ASSERT_TRUE(p.ok) << p.message;
  EXPECT_EQ(p.options.address, "127.0.0.1:1");
  EXPECT_EQ(p.options.storage, "/s");
  EXPECT_EQ(p.options.log_level, "debug");
  EXPECT_EQ(p.options.grpc_max_message_size, 2047);
  EXPECT_EQ(p.options.network, "tcp") << "parsing stops at the first non-option";
  EXPECT_EQ(p.options.rest, (std::vector<std::string>{"init", "--network", "unix"}));

  // A bare "0" needs no unit, while Refusals shows that "10" does. Units add up: 1m30s is 60 + 30
  // = 90 seconds.
  for (const auto& [text, want] : std::vector<std::pair<std::string, std::chrono::nanoseconds>>{
           {"2s", std::chrono::seconds(2)}, {"0", {}}, {"1m30s", std::chrono::seconds(90)}}) {
    p = ParseOptions({"--driver-timeout", text});
    ASSERT_TRUE(p.ok) << p.message;
    EXPECT_EQ(p.options.driver_timeout, want) << text;
  }

  // Sizes take a binary unit, so 512MiB is 512 << 20 = 536870912 bytes. Zero is a valid value for
  // both limits and means none.
  p = ParseOptions({"--driver-memory", "512MiB", "--driver-pids=0", "--driver-network", "host"});
  ASSERT_TRUE(p.ok) << p.message;
  EXPECT_EQ(p.options.driver_memory, int64_t{512} << 20);
  EXPECT_EQ(p.options.driver_pids, 0);
  EXPECT_EQ(p.options.driver_network, "host");
  p = ParseOptions({"--driver-memory=0"});
  ASSERT_TRUE(p.ok) << p.message;
  EXPECT_EQ(p.options.driver_memory, 0);

  // A joined empty value counts as given, so it does not raise "flag needs an argument". The "--"
  // ends the options and is itself dropped, which lets "-x" reach `rest` instead of being refused
  // as unknown.
  p = ParseOptions({"--log-fields=", "--", "-x"});
  ASSERT_TRUE(p.ok);
  EXPECT_EQ(p.options.rest, (std::vector<std::string>{"-x"}));
}

TEST(ParseOptions, Refusals) {
  struct Case {
    std::vector<std::string> args;
    const char* message;
  } cases[] = {
      {{"--bogus"}, "flag provided but not defined: -bogus"},
      {{"--address"}, "flag needs an argument: -address"},
      {{"--grpc-max-message-size", "1x"},
       "invalid value \"1x\" for flag -grpc-max-message-size: parse error"},
      {{"--grpc-max-message-size="},
       "invalid value \"\" for flag -grpc-max-message-size: parse error"},
      {{"---address=x"}, "bad flag syntax: ---address=x"},
      {{"--driver-timeout", "10"}, "invalid value \"10\" for flag -driver-timeout: parse error"},
      {{"--driver-memory", "2GB!"}, "invalid value \"2GB!\" for flag -driver-memory: parse error"},
      {{"--driver-memory=1.5GiB"}, "invalid value \"1.5GiB\" for flag -driver-memory: parse error"},
      {{"--driver-pids=-1"}, "invalid value \"-1\" for flag -driver-pids: parse error"},
      {{"--driver-network", "bridge"},
       "invalid value \"bridge\" for flag -driver-network: want one of [none host]"},
      {{"--driver-timeout=-1s"}, "invalid value \"-1s\" for flag -driver-timeout: parse error"},
  };
  // Messages are compared whole. They name the flag with a single dash however it was typed,
  // except for the syntax error, which repeats the argument as written.
  for (const auto& c : cases) {
    ParsedOptions p = ParseOptions(c.args);
    EXPECT_FALSE(p.ok);
    EXPECT_FALSE(p.help);
    EXPECT_EQ(p.message, c.message);
  }
  // Help also comes back with `ok` false, so a caller must look at `help` to tell it from a
  // refusal.
  for (const char* help : {"-h", "--help", "-help"}) {
    ParsedOptions p = ParseOptions({help});
    EXPECT_FALSE(p.ok);
    EXPECT_TRUE(p.help);
  }
  // Negative sizes are read; the lower bound is not this parser's business.
  EXPECT_EQ(ParseOptions({"--grpc-max-message-size", "-1"}).options.grpc_max_message_size, -1);
}

TEST(Usage, ListsEveryOptionInNameOrder) {
  std::string usage = Usage();
  ASSERT_EQ(usage.rfind("Usage of server:\n", 0), 0u);
  size_t last = 0;
  for (const char* name :
       {"-address", "-ctl-address", "-ctl-network", "-driver-memory", "-driver-network",
        "-driver-pids", "-driver-timeout", "-grpc-max-message-size", "-log-fields", "-log-format",
        "-log-level", "-network", "-storage", "-transport"}) {
    // The leading spaces and the trailing one tie the match to the option's own entry. Without
    // them "-network " would be found inside "-ctl-network ", which comes earlier, and the order
    // check would fail.
    size_t at = usage.find(std::string("  ") + name + " ");
    ASSERT_NE(at, std::string::npos) << name;
    EXPECT_GT(at, last) << name;
    last = at;
  }
  EXPECT_NE(usage.find("address to listen. (default \"0.0.0.0:9432\")"), std::string::npos);
  EXPECT_NE(usage.find("(in MB) (default 100)"), std::string::npos);
  EXPECT_NE(usage.find("  -driver-timeout duration\n"), std::string::npos) << usage;
  // Defaults are printed in readable form: 60 seconds as 1m0s, and below 2 << 30 bytes as 2GiB.
  EXPECT_NE(usage.find("0 for none. (default 1m0s)"), std::string::npos) << usage;
  EXPECT_NE(usage.find("  -driver-memory size\n"), std::string::npos) << usage;
  EXPECT_NE(usage.find("0 for none. (default 2GiB)"), std::string::npos) << usage;
  EXPECT_NE(usage.find("0 for none. (default 256)"), std::string::npos) << usage;
  EXPECT_NE(usage.find("or host. (default \"none\")"), std::string::npos) << usage;
}

TEST(ParseOverrides, Entries) {
  std::vector<std::pair<std::string, std::string>> logged;
  // Splitting at ";" gives four entries. The blank one is skipped, leaving python, go and python
  // again, so three pairs are logged but the map holds two.
  auto o =
      ParseOverrides(" python = docker://a/b:1 ; ;go=docker-daemon:x;python=docker://c", &logged);
  ASSERT_TRUE(o);
  EXPECT_EQ(*o, (std::map<std::string, std::string>{{"go", "docker-daemon:x"},
                                                    {"python", "docker://c"}}));
  EXPECT_EQ(logged.size(), 3u) << "every entry is logged, also one replaced later";
  EXPECT_EQ(logged[0], (std::pair<std::string, std::string>{"python", "docker://a/b:1"}));

  logged.clear();
  auto empty = ParseOverrides(" ; ;;  ", &logged);
  ASSERT_TRUE(empty);
  EXPECT_TRUE(empty->empty());
  EXPECT_TRUE(logged.empty());

  // One part and three parts are both refused, and a valid entry before the bad one does not save
  // the call. `logged` may be null, even when an entry such as go=x is accepted.
  for (const char* bad : {"python", " a=b=c ", "go=x; python "}) {
    auto r = ParseOverrides(bad, nullptr);
    ASSERT_FALSE(r) << bad;
  }
  // The message quotes the entry after trimming, without the spaces around it.
  EXPECT_EQ(ParseOverrides(" a=b=c ;", nullptr).error().Text(),
            "invalid image driver format a=b=c");
  EXPECT_EQ(ParseOverrides("go=x; python ", nullptr).error().Text(),
            "invalid image driver format python");
}

}  // namespace
}  // namespace quorle::quorled

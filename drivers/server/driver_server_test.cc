#include "drivers/server/driver_server.h"

#include <gtest/gtest.h>

#include <vector>

namespace quorle::drivers {
namespace {

TEST(ParseDriverOptions, ReadsTheContractLine) {
  std::vector<const char*> argv = {"/opt/driver/bin/driver",
                                   "--log-level",
                                   "debug",
                                   "--log-format",
                                   "json",
                                   "--log-fields",
                                   R"({"id":"x","language":"go"})",
                                   "--network",
                                   "unix",
                                   "--address",
                                   "/tmp/rpc.sock"};
  auto opts = ParseDriverOptions(argv.size(), argv.data());
  ASSERT_TRUE(opts) << opts.error().Text();
  EXPECT_EQ(opts->log_level, "debug");
  EXPECT_EQ(opts->log_format, "json");
  EXPECT_EQ(opts->log_fields, R"({"id":"x","language":"go"})");
  EXPECT_EQ(opts->network, "unix");
  EXPECT_EQ(opts->address, "/tmp/rpc.sock");
}

TEST(ParseDriverOptions, EqualsFormAndDefaults) {
  std::vector<const char*> argv = {"driver", "--address=/run/x.sock", "--log-level="};
  auto opts = ParseDriverOptions(argv.size(), argv.data());
  ASSERT_TRUE(opts) << opts.error().Text();
  EXPECT_EQ(opts->address, "/run/x.sock");
  EXPECT_EQ(opts->log_level, "");
  EXPECT_EQ(opts->log_format, "text");
  EXPECT_EQ(opts->network, "unix");
}

TEST(ParseDriverOptions, RefusesBadLines) {
  struct Case {
    std::vector<const char*> argv;
    std::string error;
  };
  std::vector<Case> cases = {
      {{"driver", "--port", "1"}, "usage: unknown option --port"},
      {{"driver", "--address"}, "usage: option --address needs a value"},
      {{"driver", "serve"}, "usage: unexpected argument \"serve\""},
  };
  for (const auto& c : cases) {
    auto opts = ParseDriverOptions(c.argv.size(), c.argv.data());
    ASSERT_FALSE(opts) << c.error;
    EXPECT_EQ(opts.error().Text(), c.error);
  }
}

}  // namespace
}  // namespace quorle::drivers

/*
 * Checks the instance table as exact text, then the whole command against a fake daemon. The table
 * tests build responses with Instance and Response and render them at the fixed moment kNow, so
 * ages come out the same on each run. The command test reads the real clock, so it compares only
 * the parts of the output that do not depend on the exact age.
 */
#include "cli/quorlectl/cmd/instances.h"

#include <gtest/gtest.h>

#include <sstream>
#include <string>
#include <vector>

#include "cli/quorlectl/cmd/fake_daemon.h"

namespace quorle::quorlectl::cmd {
namespace {

namespace protocol = quorle::server::daemon::protocol;
using std::chrono::system_clock;

// 2026-01-01T00:00:00Z, the moment the tables are printed at.
const system_clock::time_point kNow = system_clock::time_point(std::chrono::seconds(1767225600));
// Must stay the same instant as kNow: tests subtract from it to set an age, so kNowSeconds - 3600
// is one hour old.
constexpr int64_t kNowSeconds = 1767225600;

// The status is a plain int so that a test can pass a number the enum has no name for, such as 9.
// The nanoseconds are added to the creation time and so make the instance younger.
protocol::DriverInstanceState Instance(std::string id, std::string image, int status,
                                       int64_t created_seconds, int32_t created_nanos,
                                       std::vector<int64_t> pids) {
  protocol::DriverInstanceState s;
  s.set_id(std::move(id));
  s.set_image(std::move(image));
  s.set_status(static_cast<protocol::Status>(status));
  s.mutable_created()->set_seconds(created_seconds);
  s.mutable_created()->set_nanos(created_nanos);
  for (int64_t pid : pids) s.add_processes(pid);
  return s;
}

// The whole elapsed time goes into the nanos field and seconds stay unset, so callers must pass
// less than one second. For example, 1'250'000 is shown as 1.25ms.
protocol::DriverInstanceStatesResponse Response(std::vector<protocol::DriverInstanceState> states,
                                                int64_t elapsed_nanos) {
  protocol::DriverInstanceStatesResponse r;
  for (auto& s : states) *r.add_state() = std::move(s);
  r.mutable_elapsed()->set_nanos(static_cast<int32_t>(elapsed_nanos));
  return r;
}

// Without rows the headings alone set the column widths, and the closing border directly follows
// the one under the headings.
TEST(InstanceTableTest, NoInstances) {
  EXPECT_EQ(InstanceTable(Response({}, 850), kNow),
            "+-------------+--------+--------+---------+------+\n"
            "| INSTANCE ID | DRIVER | STATUS | CREATED | PIDS |\n"
            "+-------------+--------+--------+---------+------+\n"
            "+-------------+--------+--------+---------+------+\n"
            "Response time 850ns\n");
}

TEST(InstanceTableTest, RowsInListOrder) {
  // The first instance: a full ULID cut to 10 characters, processes 12 and 345, an image name
  // longer than 30 columns that stays whole. The second: an ID shorter than 10 characters shown
  // whole, a status without a name, no processes.
  const auto response = Response(
      {Instance("01hq3v5x7yabcdefghjkmnpqrs", "docker://quorle/python-driver:latest",
                protocol::RUNNING, kNowSeconds - 3600, 0, {12, 345}),
       Instance("short", "docker://quorle/go-driver:latest", 9, kNowSeconds - 3, 500'000'000, {})},
      1'250'000);
  // The second instance was created 3 seconds before kNow plus half a second, which leaves an age
  // of 2.5s. The image and PID columns widen to their longest cell, and the headings are centred
  // while the cells are left-aligned.
  EXPECT_EQ(
      InstanceTable(response, kNow),
      "+-------------+--------------------------------------+-----------+---------+----------+\n"
      "| INSTANCE ID |                DRIVER                |  STATUS   | CREATED |   PIDS   |\n"
      "+-------------+--------------------------------------+-----------+---------+----------+\n"
      "| 01hq3v5x7y  | docker://quorle/python-driver:latest | Running   | 1h0m0s  | [12 345] |\n"
      "| short       | docker://quorle/go-driver:latest     | Status(9) | 2.5s    | []       |\n"
      "+-------------+--------------------------------------+-----------+---------+----------+\n"
      "Response time 1.25ms\n");
}

// Eight six-digit PIDs with seven spaces and two brackets make 57 characters, more than the 30 the
// column shows. Four PIDs with the opening bracket take 28; a fifth would need 35, so it starts
// the second line, where the other columns are blank. The age is 124 - 0.5 = 123.5 seconds, or
// 2m3.5s.
TEST(InstanceTableTest, LongPIDListWrapsWithinItsRow) {
  const auto response = Response(
      {Instance("01hq3v5x7yabcdefghjkmnpqrs", "quorle/go", protocol::RUNNING, kNowSeconds - 124,
                500'000'000, {100001, 100002, 100003, 100004, 100005, 100006, 100007, 100008})},
      0);
  EXPECT_EQ(InstanceTable(response, kNow),
            "+-------------+-----------+---------+---------+--------------------------------+\n"
            "| INSTANCE ID |  DRIVER   | STATUS  | CREATED |              PIDS              |\n"
            "+-------------+-----------+---------+---------+--------------------------------+\n"
            "| 01hq3v5x7y  | quorle/go | Running | 2m3.5s  | [100001 100002 100003 100004   |\n"
            "|             |           |         |         | 100005 100006 100007 100008]   |\n"
            "+-------------+-----------+---------+---------+--------------------------------+\n"
            "Response time 0s\n");
}

// Each case renders a table with a single row. The first ID has 12 letters of two bytes each: a
// cut at 10 bytes would show five of them, while the expected row shows ten. The future case lies
// 1 + 0.5 seconds after kNow, hence -1.5s, and the last one is 1 second minus 999'999'999 ns old,
// hence 1ns.
TEST(InstanceTableTest, Cells) {
  const struct {
    const char* name;
    protocol::DriverInstanceState state;
    std::string want_row;
  } cases[] = {
      {"ID cut at 10 characters, not bytes",
       Instance("\u00e4\u00e4\u00e4\u00e4\u00e4\u00e4\u00e4\u00e4\u00e4\u00e4\u00e4\u00e4", "i",
                protocol::STOPPED, kNowSeconds, 0, {1}),
       "| \u00e4\u00e4\u00e4\u00e4\u00e4\u00e4\u00e4\u00e4\u00e4\u00e4  | i      | Stopped | 0s "
       "     | [1]  |"},
      {"empty ID", Instance("", "i", protocol::CREATED, kNowSeconds - 1, 0, {}),
       "|             | i      | Created | 1s      | []   |"},
      {"created in the future shows a negative age",
       Instance("a", "i", protocol::PAUSED, kNowSeconds + 1, 500'000'000, {}),
       "| a           | i      | Paused | -1.5s   | []   |"},
      {"sub-second age at nanosecond precision",
       Instance("a", "i", protocol::PAUSING, kNowSeconds - 1, 999'999'999, {}),
       "| a           | i      | Pausing | 1ns     | []   |"},
  };
  for (const auto& c : cases) {
    // One state per table keeps the column widths dependent on that case alone, which the padding
    // in want_row relies on.
    const std::string text = InstanceTable(Response({c.state}, 0), kNow);
    // The added newline makes the match reach the end of the row, so an extra column or trailing
    // text would fail the case.
    EXPECT_NE(text.find(c.want_row + "\n"), std::string::npos) << c.name << "\n" << text;
  }
}

TEST(InstancesCommandTest, PrintsTheDaemonsInstancesOverTCP) {
  testutil::FakeDaemon daemon(testutil::FakeDaemon::Network::kTcp);
  // Created one hour before now; the age is measured at nanosecond precision when the table is
  // printed, so only its start is checked.
  const int64_t now =
      std::chrono::duration_cast<std::chrono::seconds>(system_clock::now().time_since_epoch())
          .count();
  // The response must be in place before Execute makes its call. `now` is cut to whole seconds, so
  // the real age is one hour plus the dropped fraction and the time the test takes.
  daemon.SetInstances(Response({Instance("01hq3v5x7yabcdefghjkmnpqrs", "quorle/go",
                                         protocol::RUNNING, now - 3600, 0, {12, 345})},
                               2'000'000));
  InstancesCommand command;
  command.grpc.endpoint = daemon.network();
  command.grpc.address = daemon.address();
  std::ostringstream out;
  // Execute returns an Error that is true on failure, so false here means that the table was
  // written.
  ASSERT_FALSE(command.Execute(out)) << "instances failed";
  const std::string text = out.str();
  // This check stops before the CREATED heading because that column's width, and so its padding,
  // changes with the digits of the age.
  EXPECT_NE(text.find("\n| INSTANCE ID |  DRIVER   | STATUS  |"), std::string::npos) << text;
  // "1h0m" holds as long as less than a minute passes between reading the clock above and printing
  // the table.
  EXPECT_NE(text.find("| 01hq3v5x7y  | quorle/go | Running | 1h0m"), std::string::npos) << text;
  // The PID cell comes after the varying age, so it is matched separately, up to the end of its
  // row.
  EXPECT_NE(text.find("| [12 345] |\n"), std::string::npos) << text;
  EXPECT_TRUE(text.ends_with("Response time 2ms\n")) << text;
}

}  // namespace
}  // namespace quorle::quorlectl::cmd

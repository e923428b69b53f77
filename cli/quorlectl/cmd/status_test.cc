/*
 * Tests the pool table and the status command at two levels. Hand-made responses go straight to
 * the table function; the whole text is compared for at most one pool, since the order of several
 * is not fixed. The command tests use a fake daemon, whose network and address must be copied into
 * the command before it executes, and check the printed text and the error path.
 */
#include "cli/quorlectl/cmd/status.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <sstream>
#include <string>
#include <vector>

#include "cli/quorlectl/cmd/dial.h"
#include "cli/quorlectl/cmd/fake_daemon.h"
#include "sdk/rpc/unary.h"

namespace quorle::quorlectl::cmd {
namespace {

namespace protocol = quorle::server::daemon::protocol;

// Takes the wanted count before the running one, while the table prints running first: Pool(3, 2,
// 1, 120, 4, 7) shows as 120/4, 2/3, 1 and 7.
protocol::DriverPoolState Pool(int64_t wanted, int64_t running, int64_t waiting, int64_t success,
                               int64_t errors, int64_t exited) {
  protocol::DriverPoolState s;
  s.set_wanted(wanted);
  s.set_running(running);
  s.set_waiting(waiting);
  s.set_success(success);
  s.set_errors(errors);
  s.set_exited(exited);
  return s;
}

protocol::DriverPoolStatesResponse Response(
    const std::vector<std::pair<std::string, protocol::DriverPoolState>>& pools,
    int64_t elapsed_nanos) {
  protocol::DriverPoolStatesResponse r;
  for (const auto& [language, state] : pools) (*r.mutable_state())[language] = state;
  // Splits the time into whole seconds and a remainder: 2'000'000'000 gives 2 and 0, 1'500'000
  // gives 0 and 1'500'000. For the non-negative times used here the remainder is below 1e9 and
  // fits in 32 bits.
  r.mutable_elapsed()->set_seconds(elapsed_nanos / 1'000'000'000);
  r.mutable_elapsed()->set_nanos(static_cast<int32_t>(elapsed_nanos % 1'000'000'000));
  return r;
}

// `getline` drops the newline, and a text ending in one gives no extra empty line, so line counts
// are exact.
std::vector<std::string> Lines(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

// With no rows, the border under the header and the closing border meet.
TEST(PoolTableTest, NoPools) {
  EXPECT_EQ(PoolTable(Response({}, 1'500'000)),
            "+----------+----------------+---------------+---------+--------+\n"
            "| LANGUAGE | SUCCESS/FAILED | STATE/DESIRED | WAITING | EXITED |\n"
            "+----------+----------------+---------------+---------+--------+\n"
            "+----------+----------------+---------------+---------+--------+\n"
            "Response time 1.5ms\n");
}

TEST(PoolTableTest, OnePool) {
  // Success over failures, then instances held over instances wanted.
  EXPECT_EQ(PoolTable(Response({{"python", Pool(3, 2, 1, 120, 4, 7)}}, 42'000)),
            "+----------+----------------+---------------+---------+--------+\n"
            "| LANGUAGE | SUCCESS/FAILED | STATE/DESIRED | WAITING | EXITED |\n"
            "+----------+----------------+---------------+---------+--------+\n"
            "| python   | 120/4          | 2/3           | 1       | 7      |\n"
            "+----------+----------------+---------------+---------+--------+\n"
            "Response time 42\u00b5s\n");
}

TEST(PoolTableTest, SeveralPoolsOneRowEach) {
  const std::string text = PoolTable(Response({{"python", Pool(1, 1, 0, 5, 0, 0)},
                                               {"go", Pool(2, 2, 0, 17, 1, 0)},
                                               {"emacs-lisp", Pool(1, 0, 3, 0, 0, 1)}},
                                              2'000'000'000));
  // Rows follow the map's own order, so compare them as a set; everything else exactly.
  std::vector<std::string> lines = Lines(text);
  // Three header lines, three pool rows, the closing border and the response time make 8. A wrong
  // count must stop the test here, because the lines are indexed below.
  ASSERT_EQ(lines.size(), 8u) << text;
  const std::string border = "+------------+----------------+---------------+---------+--------+";
  EXPECT_EQ(lines[0], border);
  // "emacs-lisp" is 10 wide and LANGUAGE 8, so the 2 spare columns put one extra space on each
  // side.
  EXPECT_EQ(lines[1], "|  LANGUAGE  | SUCCESS/FAILED | STATE/DESIRED | WAITING | EXITED |");
  EXPECT_EQ(lines[2], border);
  EXPECT_EQ(lines[6], border);
  EXPECT_EQ(lines[7], "Response time 2s");
  std::vector<std::string> rows(lines.begin() + 3, lines.begin() + 6);
  std::sort(rows.begin(), rows.end());
  EXPECT_EQ(rows, (std::vector<std::string>{
                      "| emacs-lisp | 0/0            | 0/1           | 3       | 1      |",
                      "| go         | 17/1           | 2/2           | 0       | 0      |",
                      "| python     | 5/0            | 1/1           | 0       | 0      |",
                  }));
}

TEST(PoolTableTest, LanguageWithTabStaysInItsColumn) {
  // A language name is whatever a parse client sent; a tab in it must not shift the cells.
  const std::string text = PoolTable(Response({{"a\tb", Pool(1, 1, 0, 2, 3, 0)}}, 0));
  // The tab shows as a backslash and a "t", so the cell is 4 wide and gets 4 spaces of fill, up to
  // the header's 8, before the usual closing space.
  EXPECT_NE(text.find("| a\\tb     | 2/3            | 1/1           | 0       | 0      |\n"),
            std::string::npos)
      << text;
  EXPECT_NE(text.find("Response time 0s\n"), std::string::npos) << text;
}

TEST(StatusCommandTest, PrintsTheDaemonsPools) {
  testutil::FakeDaemon daemon;
  daemon.SetPools(Response({{"go", Pool(2, 1, 0, 9, 1, 0)}}, 3'000'000));
  StatusCommand command;
  command.grpc.endpoint = daemon.network();
  command.grpc.address = daemon.address();
  std::ostringstream out;
  // An error converts to true, so false means success.
  ASSERT_FALSE(command.Execute(out)) << "status failed";
  EXPECT_EQ(out.str(),
            "+----------+----------------+---------------+---------+--------+\n"
            "| LANGUAGE | SUCCESS/FAILED | STATE/DESIRED | WAITING | EXITED |\n"
            "+----------+----------------+---------------+---------+--------+\n"
            "| go       | 9/1            | 1/2           | 0       | 0      |\n"
            "+----------+----------------+---------------+---------+--------+\n"
            "Response time 3ms\n");
  // One run of the command must count as one call on the daemon.
  EXPECT_EQ(daemon.Calls(), 1);
}

TEST(StatusCommandTest, RPCFailureEndsTheCommandWithNothingPrinted) {
  testutil::FakeDaemon daemon;
  daemon.SetFailure(grpc::Status(grpc::StatusCode::INTERNAL, "pool map broken"));
  StatusCommand command;
  command.grpc.endpoint = daemon.network();
  command.grpc.address = daemon.address();
  std::ostringstream out;
  errors::Error err = command.Execute(out);
  ASSERT_TRUE(err);
  // The error must keep its kind as well as the code and the text the daemon sent.
  EXPECT_TRUE(rpc::ErrRPC.Is(err));
  EXPECT_EQ(err.Text(), "rpc error: code = Internal desc = pool map broken");
  // The table is written after the status check, so a failed call leaves the stream empty, without
  // even a header.
  EXPECT_EQ(out.str(), "");
}

}  // namespace
}  // namespace quorle::quorlectl::cmd

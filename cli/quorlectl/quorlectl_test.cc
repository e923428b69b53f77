/*
 * Tests quorlectl at two levels. The RunTest cases call Run in this process with string streams,
 * while the ProgramTest cases start the built binary and read back what it wrote to files. Both
 * put exit status, standard output and standard error into an Outcome and compare them with exact
 * texts. Where an answer is needed, a FakeDaemon is given its reply first and its address is
 * passed on the command line.
 */
#include "cli/quorlectl/quorlectl.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <spawn.h>
#include <sys/wait.h>

#include <chrono>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "base/build_paths.h"
#include "cli/quorlectl/cmd/fake_daemon.h"

extern char** environ;

namespace quorle::quorlectl {
namespace {

namespace protocol = quorle::server::daemon::protocol;

// The golden help texts. Both list the commands; a command's help adds its options.
const std::string kCommands =
    "Available commands:\n"
    "  instances  prints the status for each driver instances running on the daemon.\n"
    "  status     prints the status for each pool of driver instances running on the daemon.\n";

// Built from kCommands at start-up, so it must stay below it: constants in one source file are
// initialised in the order they are defined.
const std::string kHelp =
    "Usage:\n"
    "  quorlectl [OPTIONS] <command>\n"
    "\n"
    "Help Options:\n"
    "  -h, --help  Show this help message\n"
    "\n" +
    kCommands;

// The help option's description sits further right than in kHelp, because the column is aligned to
// the longer --endpoint= and --address=.
const std::string kStatusHelp =
    "Usage:\n"
    "  quorlectl [OPTIONS] status [status-OPTIONS]\n"
    "\n"
    "Help Options:\n"
    "  -h, --help       Show this help message\n"
    "\n" +
    kCommands +
    "\n"
    "[status command options]\n"
    "      --endpoint=  control server network type (default: unix)\n"
    "      --address=   control server address to connect (default: /var/run/quorlectl.sock)\n";

const BuildInfo kInfo{"4f2a9c1", "2026-12-01T10:00:00Z"};
const char kBuildLines[] = "\nBuild information\n  commit: 4f2a9c1\n  date:2026-12-01T10:00:00Z\n";

// The status of -1 remains when the program could not be started; no exit status or signal gives
// that value.
struct Outcome {
  int status = -1;
  std::string out, err;
};

Outcome RunInProcess(const std::vector<std::string>& args) {
  std::ostringstream out, err;
  Outcome o;
  o.status = Run(args, out, err, kInfo);
  o.out = out.str();
  o.err = err.str();
  return o;
}

// One pool whose unset counters stay 0, so kOnePoolTable shows 10/0 for success and failed, and
// 2/2 for running and wanted. The 1,500,000 nanoseconds appear as 1.5ms.
protocol::DriverPoolStatesResponse OnePool() {
  protocol::DriverPoolStatesResponse r;
  auto& s = (*r.mutable_state())["python"];
  s.set_wanted(2);
  s.set_running(2);
  s.set_success(10);
  r.mutable_elapsed()->set_nanos(1'500'000);
  return r;
}

const char kOnePoolTable[] =
    "+----------+----------------+---------------+---------+--------+\n"
    "| LANGUAGE | SUCCESS/FAILED | STATE/DESIRED | WAITING | EXITED |\n"
    "+----------+----------------+---------------+---------+--------+\n"
    "| python   | 10/0           | 2/2           | 0       | 0      |\n"
    "+----------+----------------+---------------+---------+--------+\n"
    "Response time 1.5ms\n";

// The help shown depends on how far parsing got: once a command is recognised, its own options are
// listed. An option placed before the command is unknown, since --address belongs to the commands.
// A near miss such as "statu" gets a suggestion, "version" gets the list of commands.
TEST(RunTest, CommandLineErrorsPrintTheErrorThenHelpAndBuildInformation) {
  const struct {
    std::vector<std::string> args;
    std::string err, help;
  } cases[] = {
      {{}, "Please specify one command of: instances or status\n", kHelp},
      {{"statu"}, "Unknown command \"statu\", did you mean \"status\"?\n", kHelp},
      {{"instance"}, "Unknown command \"instance\", did you mean \"instances\"?\n", kHelp},
      {{"version"},
       "Unknown command \"version\". Please specify one command of: instances or status\n",
       kHelp},
      {{"status", "--bogus"}, "unknown flag \"--bogus\"\n", kStatusHelp},
      {{"status", "--address"}, "expected argument for flag \"--address\"\n", kStatusHelp},
      {{"--address=/x", "status"}, "unknown flag \"--address\"\n", kHelp},
  };
  for (const auto& c : cases) {
    const Outcome o = RunInProcess(c.args);
    EXPECT_EQ(o.status, 1) << testing::PrintToString(c.args);
    EXPECT_EQ(o.err, c.err) << testing::PrintToString(c.args);
    EXPECT_EQ(o.out, c.help + kBuildLines) << testing::PrintToString(c.args);
  }
}

// One copy is the parser's message for the request and the other is the help that Run prints after
// every parse error. With -h before the command both are the general help. Nothing goes to
// standard error, yet the status is 1.
TEST(RunTest, HelpRequestShowsTheHelpTwice) {
  const struct {
    std::vector<std::string> args;
    std::string help;
  } cases[] = {
      {{"--help"}, kHelp},
      {{"-h", "status"}, kHelp},
      {{"status", "-h"}, kStatusHelp},
  };
  for (const auto& c : cases) {
    const Outcome o = RunInProcess(c.args);
    EXPECT_EQ(o.status, 1) << testing::PrintToString(c.args);
    EXPECT_EQ(o.err, "") << testing::PrintToString(c.args);
    EXPECT_EQ(o.out, c.help + c.help + kBuildLines) << testing::PrintToString(c.args);
  }
}

TEST(RunTest, PrintsTheTableAndIgnoresExtraArguments) {
  testutil::FakeDaemon daemon;
  daemon.SetPools(OnePool());
  // The "--" matters here: without it, --more would be refused as an unknown flag.
  const Outcome o =
      RunInProcess({"status", "--address", daemon.address(), "extra", "--", "--more"});
  EXPECT_EQ(o.status, 0);
  EXPECT_EQ(o.err, "");
  EXPECT_EQ(o.out, kOnePoolTable);
}

TEST(RunTest, RPCFailureIsOneErrorLineAndNoTable) {
  testutil::FakeDaemon daemon(testutil::FakeDaemon::Network::kTcp);
  // The line break in the message checks that the error is still printed as a single line.
  daemon.SetFailure(grpc::Status(grpc::StatusCode::UNAVAILABLE, "shutting\ndown"));
  const Outcome o = RunInProcess({"instances", "--endpoint=tcp", "--address=" + daemon.address()});
  EXPECT_EQ(o.status, 1);
  EXPECT_EQ(o.err, "rpc error: code = Unavailable desc = shutting down\n");
  EXPECT_EQ(o.out, "");
}

// The real program, run as an operator would, its output captured in files.
class ProgramTest : public ::testing::Test {
 protected:
  // Runs the program to its end and returns its status and output. With `stdout_path` set,
  // standard output goes there and is not read back, so `out` stays empty.
  Outcome RunProgram(const std::vector<std::string>& args, const char* stdout_path = nullptr) {
    const std::string out_path = stdout_path ? stdout_path : dir_.path() + "/stdout";
    const std::string err_path = dir_.path() + "/stderr";
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 1, out_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC,
                                     0600);
    posix_spawn_file_actions_addopen(&actions, 2, err_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC,
                                     0600);
    std::vector<std::string> argv_storage{build::kQuorlectl};
    argv_storage.insert(argv_storage.end(), args.begin(), args.end());
    std::vector<char*> argv;
    // These pointers refer to the strings in `argv_storage`, which must not change until the
    // program has been spawned.
    for (std::string& a : argv_storage) argv.push_back(a.data());
    argv.push_back(nullptr);
    pid_t pid = -1;
    // Returns an error number instead of setting errno. On failure there is no child, so the wait
    // below must not be reached.
    const int rc = posix_spawn(&pid, build::kQuorlectl, &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    Outcome o;
    if (rc != 0) {
      ADD_FAILURE() << "cannot start " << build::kQuorlectl;
      return o;
    }
    int wstatus = 0;
    // A signal may interrupt the wait before the child ends, so it is repeated.
    while (waitpid(pid, &wstatus, 0) < 0 && errno == EINTR) {
    }
    // Death by a signal is reported as a shell would: signal 9 gives 137.
    o.status = WIFEXITED(wstatus) ? WEXITSTATUS(wstatus) : 128 + WTERMSIG(wstatus);
    if (stdout_path == nullptr) o.out = Slurp(out_path);
    o.err = Slurp(err_path);
    return o;
  }

  // A file that cannot be opened reads as empty.
  static std::string Slurp(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
  }

  // Each test has its own fixture object and so its own directory member; the captured output goes
  // there.
  testutil::TempDir dir_;
};

TEST_F(ProgramTest, DaemonNotListeningFailsAfterFiveSecondsWithNothingOnStdout) {
  const auto start = std::chrono::steady_clock::now();
  const Outcome o = RunProgram({"status", "--address", dir_.path() + "/missing.sock"});
  const auto took = std::chrono::steady_clock::now() - start;
  EXPECT_EQ(o.status, 1);
  EXPECT_EQ(o.out, "");
  EXPECT_EQ(o.err, "cannot connect to unix \"" + dir_.path() +
                       "/missing.sock\" within 5s: connect: no such file or directory\n");
  // Shows that the program kept trying and did not give up on the first refusal. The bound leaves
  // 100 ms of slack, and there is no upper bound, so a slow machine does not fail the test.
  EXPECT_GE(took, std::chrono::milliseconds(4900));
}

TEST_F(ProgramTest, HelpCarriesTheBuildInformationOfTheBuild) {
  const Outcome o = RunProgram({"--help"});
  EXPECT_EQ(o.status, 1);
  EXPECT_EQ(o.err, "");
  // The macros are joined to the neighbouring literals, so this test must be compiled with the
  // same values as the program, as string literals.
  EXPECT_EQ(o.out, std::string(kHelp) + kHelp +
                       "\nBuild information\n  commit: " QUORLE_VERSION "\n  date:" QUORLE_BUILD
                       "\n");
}

TEST_F(ProgramTest, StatusPrintsTheTable) {
  testutil::FakeDaemon daemon;
  daemon.SetPools(OnePool());
  const Outcome o = RunProgram({"status", "--endpoint", "unix", "--address", daemon.address()});
  EXPECT_EQ(o.status, 0);
  EXPECT_EQ(o.err, "");
  EXPECT_EQ(o.out, kOnePoolTable);
}

TEST_F(ProgramTest, UnwritableStdoutIsAFailure) {
  testutil::FakeDaemon daemon;
  daemon.SetPools(OnePool());
  // On Linux every write to /dev/full fails for lack of space, so the table is rendered but cannot
  // be delivered.
  const Outcome o = RunProgram({"status", "--address", daemon.address()}, "/dev/full");
  EXPECT_EQ(o.status, 1);
  EXPECT_EQ(o.err, "cannot write the table to standard output\n");
}

}  // namespace
}  // namespace quorle::quorlectl

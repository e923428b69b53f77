// quorle end to end: the real program against a real quorled serving the test driver (whose
// answers are steered by the content: see drivers/testdriver). Run as root.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <set>

#include "cli/quorle/testing/cluster.h"

namespace quorle::cli {
namespace {

using namespace testing;
using nlohmann::json;
namespace ctl = ::quorle::server::daemon::protocol;

// Successful requests of a daemon's pools, through its control service.
int64_t Served(Quorled& daemon) {
  // Returns -1 when the control service cannot be reached or the call fails, so a failed lookup
  // differs from a daemon that has served nothing, which gives 0.
  auto control = daemon.Control();
  grpc::ClientContext ctx;
  ctl::DriverPoolStatesResponse resp;
  if (!control || !control->Call(quorled::testing::kDriverPoolStates, &ctx, {}, &resp).ok())
    return -1;
  // Adds up the success counters of the pools of all languages. Callers compare two readings,
  // because a daemon's counters go on growing from one run to the next.
  int64_t n = 0;
  for (const auto& [language, state] : resp.state()) n += state.success();
  return n;
}

// One daemon serves the whole suite, while dir_ belongs to the fixture object that gtest makes
// anew for each test. Files therefore never clash between tests, but the daemon's counters and
// installed drivers carry over, so a test must not stop the daemon or expect its counters to start
// at zero.
class QuorleTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    cluster_ = new Cluster(1, false);
    ASSERT_TRUE(cluster_->Ready()) << cluster_->Logs();
  }
  static void TearDownTestSuite() { delete cluster_; }
  static std::string Address() { return (*cluster_)[0].Address(); }

  static Cluster* cluster_;
  TempDir dir_;
};
// Static storage starts as null; the suite's set-up fills it before the first test runs.
Cluster* QuorleTest::cluster_;

TEST_F(QuorleTest, OneFilePrintsItsUast) {
  const std::string path = dir_.path() + "/one.txt";
  WriteFile(path, "x\n");
  Result r = RunQuorle({"parse", "--address", Address(), "--language", "cli", path});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(r.out,
            "File {\n"
            ".  Roles: File\n"
            ".  StartPosition: {\n.  .  Offset: 0\n.  .  Line: 1\n.  .  Col: 1\n.  }\n"
            ".  EndPosition: {\n.  .  Offset: 2\n.  .  Line: 2\n.  .  Col: 1\n.  }\n"
            ".  Properties: {\n.  .  filename: " +
                path +
                "\n.  .  language: cli\n.  }\n"
                ".  Children: {\n"
                ".  .  0: Line {\n"
                ".  .  .  Roles: Statement\n"
                ".  .  .  TOKEN \"x\"\n"
                ".  .  .  StartPosition: {\n.  .  .  .  Offset: 0\n.  .  .  .  Line: 1\n"
                ".  .  .  .  Col: 1\n.  .  .  }\n"
                ".  .  .  EndPosition: {\n.  .  .  .  Offset: 1\n.  .  .  .  Line: 1\n"
                ".  .  .  .  Col: 2\n.  .  .  }\n"
                ".  .  }\n"
                ".  }\n"
                "}\n");
}

// No --language is passed in either run, so the file name alone has to select the driver. The JSON
// form is parsed and checked by member.
TEST_F(QuorleTest, OneFileAsJsonOrNativeAndTheLanguageDetected) {
  const std::string py = dir_.path() + "/main.py";
  WriteFile(py, "import os\n");
  Result r = RunQuorle({"parse", "--address", Address(), "--json", py});
  ASSERT_EQ(r.status, 0) << r.err;
  json tree = json::parse(r.out);
  EXPECT_EQ(tree["internalType"], "File");
  EXPECT_EQ(tree["properties"]["language"], "python") << "detected from the name, as quorled does";
  EXPECT_EQ(tree["children"][0]["token"], "import os");

  const std::string go = dir_.path() + "/main.go";
  WriteFile(go, "package main\n");
  r = RunQuorle({"parse", "--address", Address(), "--native", go});
  ASSERT_EQ(r.status, 0) << r.err;
  // The native form is searched as plain text for the token, so the rest of its layout is left
  // open.
  EXPECT_NE(r.out.find("\"token\":\"package main\""), std::string::npos) << r.out;
}

TEST_F(QuorleTest, FailuresAreOneLineAndNonZero) {
  const std::string bad = dir_.path() + "/bad.py";
  WriteFile(bad, "error\n");
  const std::string fatal = dir_.path() + "/fatal.py";
  WriteFile(fatal, "fatal\n");
  const std::string nodriver = dir_.path() + "/x.rb";
  WriteFile(nodriver, "puts 1\n");
  struct Case {
    std::vector<std::string> args;
    int status;
    std::string err;  // the start of standard error
  } cases[] = {
      {{"parse", "--address", Address(), bad},
       1,
       "quorle: " + bad + ": error: test driver error\n"},
      {{"parse", "--address", Address(), fatal},
       1,
       "quorle: " + fatal + ": fatal: test driver fatal\n"},
      {{"parse", "--address", Address(), nodriver},
       1,
       "quorle: " + nodriver + ": fatal: unexpected error: missing driver for language ruby"},
      {{"parse", "--address", Address(), dir_.path() + "/missing.py"},
       1,
       "quorle: open " + dir_.path() + "/missing.py: no such file or directory\n"},
      {{"parse", "--address", "127.0.0.1:1", bad},
       1,
       "quorle: cannot parse " + bad + " at 127.0.0.1:1: rpc error: code = Unavailable"},
      {{"parse", "--address", "127.0.0.1:1", bad, fatal},
       1,
       "quorle: cannot reach quorled at 127.0.0.1:1: no daemon answered within 5000ms\n"},
      {{"parse", "--jobs", "0", bad}, 2, "quorle: --jobs"},
      {{"parse"}, 2, "quorle: paths is required"},
      {{"frobnicate"}, 2, "quorle: "},
  };
  for (const auto& c : cases) {
    Result r = RunQuorle(c.args);
    EXPECT_EQ(r.status, c.status) << c.err << r.err;
    // rfind with position 0 can match only at the start, so this is a prefix test; the rest of a
    // message, such as the detail of an rpc error, is left open.
    EXPECT_EQ(r.err.rfind(c.err, 0), 0u) << r.err;
    // One newline in all means that a failure prints neither usage text nor a second message.
    EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), 1) << r.err;
    EXPECT_EQ(r.out, "");
  }
}

// The second run has no daemon to ask, and must fail with the same "cannot reach" wording that a
// batch uses.
TEST_F(QuorleTest, Version) {
  Result r = RunQuorle({"version", "--address", Address()});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "quorle version undefined (build undefined)\nquorled version undefined\n");
  r = RunQuorle({"version", "--address", "127.0.0.1:1"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err.rfind("quorle: cannot reach quorled at 127.0.0.1:1: ", 0), 0u) << r.err;
}

// A query batch with files that fail in the middle: each failure is reported on its line, the
// others' matches, values or counts are written, and the summary counts the matches.
TEST_F(QuorleTest, QueryWritesMatchesValuesAndCountsPastFailures) {
  const std::string dir = dir_.path() + "/q";
  WriteFile(dir + "/a.py", "alpha\nbeta\n");
  WriteFile(dir + "/b.py", "error\n");
  WriteFile(dir + "/c.py", "fatal\n");
  WriteFile(dir + "/d.py", "gamma\n");
  // Puts the fixed arguments before the row's own and the directory last. With --jobs 1 only one
  // file is in flight, so the output comes in the order a, b, c, d that the expected texts spell
  // out.
  auto query = [&](std::vector<std::string> args) {
    args.insert(args.begin(), {"query", "--address", Address(), "--jobs", "1"});
    args.push_back(dir);
    return RunQuorle(args);
  };
  // Builds the start of a line by hand, which also pins the member order: path, then language,
  // then the rest.
  auto head = [&](const std::string& file, const std::string& language) {
    return "{\"path\":\"" + dir + "/" + file + "\",\"language\":\"" + language + "\",";
  };
  // b.py and c.py are neighbours in the order of the walk, so their two status lines form one
  // block between those of a.py and d.py. It is the same for all the queries, since neither answer
  // brings a tree to evaluate.
  const std::string failures =
      head("b.py", "python") + "\"status\":\"error\",\"errors\":[\"test driver error\"]}\n" +
      head("c.py", "python") + "\"status\":\"fatal\",\"errors\":[\"test driver fatal\"]}\n";
  // The summary counts selected nodes, not lines written. The first query selects alpha and beta
  // in a.py and gamma in d.py, 3 matches; count(//Line) writes 2 and 1 as values, yet has 0
  // matches; --count writes a 1 for each of the two files, 2 matches. In the text "alpha\nbeta\n"
  // the newline sits at offset 5, so beta runs from 6 to 10.
  struct Case {
    std::vector<std::string> args;
    std::string out;
    std::string summary;
  } cases[] = {
      {{"//Line[@Statement]/@token"},
       head("a.py", "python") +
           "\"type\":\"Line\",\"token\":\"alpha\",\"start\":{\"offset\":0,\"line\":1,\"col\":1},"
           "\"end\":{\"offset\":5,\"line\":1,\"col\":6},\"roles\":[\"Statement\"],"
           "\"attribute\":\"token\",\"value\":\"alpha\"}\n" +
           head("a.py", "python") +
           "\"type\":\"Line\",\"token\":\"beta\",\"start\":{\"offset\":6,\"line\":2,\"col\":1},"
           "\"end\":{\"offset\":10,\"line\":2,\"col\":5},\"roles\":[\"Statement\"],"
           "\"attribute\":\"token\",\"value\":\"beta\"}\n" +
           failures + head("d.py", "python") +
           "\"type\":\"Line\",\"token\":\"gamma\",\"start\":{\"offset\":0,\"line\":1,\"col\":1},"
           "\"end\":{\"offset\":5,\"line\":1,\"col\":6},\"roles\":[\"Statement\"],"
           "\"attribute\":\"token\",\"value\":\"gamma\"}\n",
       ": 2 ok, 1 error, 1 fatal, 0 failed, 0 binary skipped, 3 matches\n"},
      {{"count(//Line)"},
       head("a.py", "python") + "\"value\":2}\n" + failures + head("d.py", "python") +
           "\"value\":1}\n",
       ": 2 ok, 1 error, 1 fatal, 0 failed, 0 binary skipped, 0 matches\n"},
      {{"string(/File/Line[last()]/@token)"},
       head("a.py", "python") + "\"value\":\"beta\"}\n" + failures + head("d.py", "python") +
           "\"value\":\"gamma\"}\n",
       ", 0 matches\n"},
      {{"--count", "//Line[@token='beta' or @token='gamma']"},
       head("a.py", "python") + "\"count\":1}\n" + failures + head("d.py", "python") +
           "\"count\":1}\n",
       ", 2 matches\n"},
  };
  for (const Case& c : cases) {
    Result r = query(c.args);
    EXPECT_EQ(r.status, 1) << "a file was answered FATAL\n" << r.err;
    EXPECT_EQ(r.out, c.out) << c.args.back();
    EXPECT_NE(r.err.find("quorle: 4 files in "), std::string::npos) << r.err;
    // Compares only the end, because the time taken comes earlier in the summary line.
    EXPECT_TRUE(r.err.ends_with(c.summary)) << r.err;
  }
}

// A query that does not compile, or --count with a query that selects no nodes, ends the run
// with status 2 and one line before any request is sent.
TEST_F(QuorleTest, ABadQueryExitsTwoBeforeAnyRequest) {
  // This content would be parsed successfully, so a request sent by mistake would raise the
  // success count that is compared at the end.
  const std::string file = dir_.path() + "/x.py";
  WriteFile(file, "x\n");
  const int64_t before = Served(*(*cluster_)[0].process);
  struct Case {
    std::vector<std::string> args;
    std::string err;
  } cases[] = {
      {{"//*[@Function"}, "invalid query at offset 13: expected ']' to match an opening '['"},
      {{"//*[has-role('Name')]"},
       "invalid query at offset 20: unrecognized function or wrong parameter count"},
      {{""}, "invalid query at offset 0: unrecognized node test"},
      {{"--count", "count(//Line)"}, "--count counts selected nodes; this query gives a number"},
      {{"--count", "//Line = 'x'"}, "--count counts selected nodes; this query gives a boolean"},
  };
  for (const Case& c : cases) {
    std::vector<std::string> args = {"query", "--address", Address()};
    args.insert(args.end(), c.args.begin(), c.args.end());
    args.push_back(file);
    Result r = RunQuorle(args);
    EXPECT_EQ(r.status, 2) << r.err;
    EXPECT_EQ(r.out, "");
    EXPECT_NE(r.err.find(c.err), std::string::npos) << r.err;
    EXPECT_TRUE(r.err.starts_with("quorle: ")) << r.err;
    EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), 1) << r.err;
  }
  // The daemon is shared with the other tests, so the count is compared with the earlier reading
  // and not with 0.
  EXPECT_EQ(Served(*(*cluster_)[0].process), before) << "no request was sent";
}

// A tree of files: every text file outside .git gets exactly one line; binaries are skipped.
TEST_F(QuorleTest, BatchWalksDirectoriesAndWritesOneLinePerFile) {
  const std::string root = dir_.path() + "/repo";
  WriteFile(root + "/a.py", "a = 1\n");
  WriteFile(root + "/src/b.go", "package b\n");
  WriteFile(root + "/src/deep/c.py", "error\n");
  WriteFile(root + "/src/deep/d.rb", "puts 1\n");
  WriteFile(root + "/latin1.py", "x = '\xe9'\n");
  WriteFile(root + "/.git/config", "[core]\n");
  // The explicit length keeps the three zero bytes, which a plain C string would lose.
  WriteFile(root + "/image.png", std::string("\x89PNG\0\0\0", 7));
  const std::string extra = dir_.path() + "/named.py";
  WriteFile(extra, "named\n");

  // A directory and a single file are named together, so both ways of giving input end up in one
  // run.
  Result r = RunQuorle({"parse", "--address", Address(), "--jobs", "3", "--tree", root, extra});
  EXPECT_EQ(r.status, 1) << "one file had no driver\n" << r.err;
  // With three jobs the lines can come in any order, so they are keyed by path and looked up
  // below.
  std::map<std::string, json> lines;
  for (const auto& l : r.lines) {
    json j = json::parse(l);
    // emplace refuses a key it already has, which is how a file reported twice shows up.
    EXPECT_TRUE(lines.emplace(j["path"], j).second) << "reported twice: " << l;
  }
  struct Want {
    std::string path, language, status;
  } want[] = {
      {root + "/a.py", "python", "ok"},
      {root + "/src/b.go", "go", "ok"},
      {root + "/src/deep/c.py", "python", "error"},
      {root + "/src/deep/d.rb", "ruby", "fatal"},
      {root + "/latin1.py", "python", "ok"},
      {extra, "python", "ok"},
  };
  // Equal sizes here, together with finding each wanted path below, prove that nothing else was
  // reported, neither image.png nor .git/config.
  ASSERT_EQ(lines.size(), std::size(want)) << r.out;
  for (const auto& w : want) {
    ASSERT_TRUE(lines.contains(w.path)) << w.path;
    const json& j = lines[w.path];
    EXPECT_EQ(j["language"], w.language) << w.path;
    EXPECT_EQ(j["status"], w.status) << w.path;
    EXPECT_EQ(j["attempts"], 1);
    // The tree is expected for ok answers and must be absent for the others, even though --tree
    // was given.
    EXPECT_EQ(j.contains("uast"), w.status == "ok") << w.path;
  }
  EXPECT_EQ(lines[root + "/src/deep/c.py"]["errors"], json::array({"test driver error"}));
  EXPECT_EQ(lines[root + "/a.py"]["uast"]["children"][0]["token"], "a = 1");
  // Not UTF-8: sent as Base64 (the test driver echoes it undecoded).
  EXPECT_EQ(lines[root + "/latin1.py"]["uast"]["children"][0]["token"], "eCA9ICfpJwo=");
  // Seven is the six reported files plus the skipped image; .git/config is not counted at all. The
  // parts add up the same way: 4 + 1 + 1 + 0 + 1.
  EXPECT_NE(r.err.find("7 files in "), std::string::npos) << r.err;
  EXPECT_NE(r.err.find(": 4 ok, 1 error, 1 fatal, 0 failed, 1 binary skipped"), std::string::npos)
      << r.err;
  EXPECT_EQ(r.err.find("\r"), std::string::npos) << "no progress line when not on a terminal";
}

TEST_F(QuorleTest, ProgressOnATerminal) {
  for (int i = 0; i < 6; ++i)
    WriteFile(dir_.path() + "/p/" + std::to_string(i) + ".py", "sleep 300\n");
  // Six slow files at two a time keep the run going long enough for progress to be drawn before
  // the end. The true argument sets this run apart from the others, which expect no progress line.
  QuorleRun run({"parse", "--address", Address(), "--jobs", "2", dir_.path() + "/p"}, true);
  EXPECT_EQ(run.Wait(), 0);
  EXPECT_EQ(run.Rest().size(), 6u);
  const std::string err = run.Err();
  EXPECT_NE(err.find(" files, "), std::string::npos) << err;
  // The total appears after the slash once it is known to be six.
  EXPECT_NE(err.find("/6 files, "), std::string::npos) << err;
  EXPECT_NE(err.find(" files/s, 0 errors, "), std::string::npos) << err;
  EXPECT_NE(err.find(" left"), std::string::npos) << err;
  EXPECT_NE(err.find("6 files in "), std::string::npos) << err;
}

TEST_F(QuorleTest, CtrlCStopsAfterTheRequestsInFlight) {
  const int total = 20;
  for (int i = 0; i < total; ++i) {
    // Numbering from 100 gives all names the same length, so their text order is also their
    // numeric order.
    WriteFile(dir_.path() + "/s/" + std::to_string(100 + i) + ".py", "sleep 700\n");
  }
  QuorleRun run({"parse", "--address", Address(), "--jobs", "2", dir_.path() + "/s"});
  std::string first;
  // A finished line shows that the run is past start-up, so the signal arrives in the middle of
  // the work.
  ASSERT_TRUE(run.ReadLine(&first));  // requests are under way
  run.Signal(SIGINT);
  const int status = run.Wait();
  // 130 is 128 plus 2, the number of SIGINT, as shells report a program ended by it.
  EXPECT_EQ(status, 130) << run.Err();
  // The line already read above is not in Rest, hence the 1.
  const size_t done = 1 + run.Rest().size();
  EXPECT_GE(done, 2u) << "the other request in flight is awaited and written";
  // Say file 1 is done and file 3 has taken its place: the signal leaves 2 and 3 to finish, 3 in
  // all. If file 2 also ends before the signal lands, 3 and 4 are in flight and the total is 4.
  EXPECT_LE(done, 4u);
  for (const auto& l : run.Rest()) EXPECT_EQ(json::parse(l)["status"], "ok") << l;
  // The finished and the unstarted files must add up to 20, so with 3 done the message says 17 not
  // started.
  EXPECT_NE(run.Err().find("interrupted: " + std::to_string(total - done) + " not started"),
            std::string::npos)
      << run.Err();
}

// Three daemons stand in for a cluster: one client spreads its requests over all of them, and
// stopping one in the middle of the run loses no file.
TEST(QuorleScale, RoundRobinOverThreeDaemonsSurvivesLosingOne) {
  Cluster cluster(3, false);
  ASSERT_TRUE(cluster.Ready()) << cluster.Logs();
  TempDir dir;
  const int total = 60;
  for (int i = 0; i < total; ++i) {
    WriteFile(dir.path() + "/files/f" + std::to_string(100 + i) + ".py", "sleep 150\n");
  }
  // Every daemon installs its driver first, so that the shares below measure balancing alone.
  WriteFile(dir.path() + "/warm/w.py", "warm\n");
  // Read after the warm-up, so the warm-up request is already included and any growth later comes
  // from the batch.
  std::vector<int64_t> before;
  for (size_t i = 0; i < cluster.Size(); ++i) {
    // Each daemon is addressed on its own here; the batch below uses the target that covers all
    // three.
    Result warm =
        RunQuorle({"parse", "--address", cluster[i].Address(), dir.path() + "/warm/w.py"});
    ASSERT_EQ(warm.status, 0) << warm.err;
    before.push_back(Served(*cluster[i].process));
  }
  QuorleRun run({"parse", "--jobs", "8", "--address", cluster.Target(), dir.path() + "/files"});
  std::set<std::string> seen;
  std::string line;
  // Only counted and printed, never asserted: whether a request has to be sent again depends on
  // what is in flight on daemon 1 when it stops.
  int retried = 0;
  // Used for the lines read during the run and for those left at the end, so the check for
  // duplicates spans the whole run.
  auto take = [&](const std::string& l) {
    json j = json::parse(l);
    if (j["attempts"].get<int>() > 1) ++retried;
    EXPECT_EQ(j["status"], "ok") << l;
    EXPECT_TRUE(seen.insert(j["path"].get<std::string>()).second) << "reported twice: " << l;
  };
  while (seen.size() < 24 && run.ReadLine(&line)) take(line);
  // A reading in the middle of the run, after 24 of the 60 lines. It shows that all three daemons
  // have had work, and it is the base for the check that the survivors go on.
  std::vector<int64_t> served;
  for (size_t i = 0; i < cluster.Size(); ++i) served.push_back(Served(*cluster[i].process));
  for (size_t i = 0; i < served.size(); ++i) {
    EXPECT_GT(served[i], before[i]) << "daemon " << i << " got no share";
  }
  // Daemon 1 shuts down while requests are in flight on it.
  kill(cluster[1].process->Pid(), SIGTERM);
  // The daemon must be gone while the batch may still be running; the batch is awaited only
  // afterwards.
  ASSERT_TRUE(cluster[1].process->WaitExit(std::chrono::seconds(30)));
  EXPECT_EQ(run.Wait(), 0) << run.Err();
  // Rest holds what was not read before the stop; with the first 24 lines it must make up all 60
  // files, each one ok.
  for (const auto& l : run.Rest()) take(l);
  EXPECT_EQ(seen.size(), static_cast<size_t>(total)) << run.Err();
  EXPECT_NE(run.Err().find(std::to_string(total) + " files in "), std::string::npos);
  // Daemon 1 has exited and cannot be asked, so only 0 and 2 are read again.
  EXPECT_GT(Served(*cluster[0].process), served[0]) << "the survivors take over";
  EXPECT_GT(Served(*cluster[2].process), served[2]);
  std::printf("files sent more than once: %d\n", retried);
}

}  // namespace
}  // namespace quorle::cli

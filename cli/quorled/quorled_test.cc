// quorled end to end: the real daemon process, a real registry and Docker Engine, real
// containers running quorle's test driver. Run as root.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <future>
#include <set>
#include <thread>

#include "base/build_paths.h"
#include "base/unique_fd.h"
#include "cli/quorled/testing/quorled_process.h"

namespace quorle::quorled {
namespace {

using namespace testing;

pb::ParseResponse Parse(const rpc::Client& client, const std::string& language,
                        const std::string& content, const std::string& filename = "") {
  pb::ParseRequest req;
  req.set_language(language);
  req.set_content(content);
  req.set_filename(filename);
  pb::ParseResponse resp;
  grpc::ClientContext ctx;
  grpc::Status status = client.Call(kParse, &ctx, req, &resp);
  EXPECT_TRUE(status.ok()) << status.error_message();
  return resp;
}

// A Parse request that its caller cancels after `after`; the call's status.
grpc::Status ParseCancelledAfter(const rpc::Client& client, const std::string& language,
                                 const std::string& content, std::chrono::milliseconds after) {
  pb::ParseRequest req;
  req.set_language(language);
  req.set_content(content);
  pb::ParseResponse resp;
  grpc::ClientContext ctx;
  std::thread canceller([&] {
    std::this_thread::sleep_for(after);
    ctx.TryCancel();
  });
  grpc::Status status = client.Call(kParse, &ctx, req, &resp);
  canceller.join();
  return status;
}

std::map<std::string, ctl::DriverPoolState> Pools(const rpc::Client& control) {
  grpc::ClientContext ctx;
  ctl::DriverPoolStatesResponse resp;
  EXPECT_TRUE(control.Call(kDriverPoolStates, &ctx, {}, &resp).ok());
  return {resp.state().begin(), resp.state().end()};
}

std::vector<ctl::DriverInstanceState> Instances(const rpc::Client& control) {
  grpc::ClientContext ctx;
  ctl::DriverInstanceStatesResponse resp;
  EXPECT_TRUE(control.Call(kDriverInstanceStates, &ctx, {}, &resp).ok());
  EXPECT_EQ(resp.errors_size(), 0) << (resp.errors_size() ? resp.errors(0) : "");
  return {resp.state().begin(), resp.state().end()};
}

// Waits, up to `limit`, until `pred` holds; whether it did.
template <typename Pred>
bool WaitUntil(Pred pred, std::chrono::milliseconds limit) {
  for (auto end = std::chrono::steady_clock::now() + limit; !pred();) {
    if (std::chrono::steady_clock::now() >= end) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return true;
}

// The IDs of the instances whose image names `language`'s driver.
std::set<std::string> InstancesOf(const rpc::Client& control, const std::string& language) {
  std::set<std::string> ids;
  for (const auto& i : Instances(control)) {
    if (i.image().find("/quorle/" + language + "-driver:") != std::string::npos) ids.insert(i.id());
  }
  return ids;
}

// One registry and one daemon for the request tests; each test uses languages of its own, so
// pools do not interfere.
class QuorledTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    registry_ = new DriverRegistry();
    for (const char* lang : {"python", "go", "busy", "crash", "big", "race", "scale", "ctl", "slow",
                             "cancel", "queue"}) {
      registry_->Push(lang);
    }
    daemon_ = new Quorled(
        {}, registry_->Overrides() + ";broken=docker://127.0.0.1:1/quorle/broken-driver:latest");
    ASSERT_TRUE(daemon_->WaitReady()) << daemon_->Log();
  }
  static void TearDownTestSuite() {
    delete daemon_;
    delete registry_;
  }

  static DriverRegistry* registry_;
  static Quorled* daemon_;
};
DriverRegistry* QuorledTest::registry_;
Quorled* QuorledTest::daemon_;

TEST_F(QuorledTest, FirstRequestInstallsOnceAndAnswers) {
  auto client = daemon_->Client();
  ASSERT_TRUE(client);
  pb::ParseResponse resp = Parse(*client, "python", "a = 1\nprint(a)\n", "x.py");
  EXPECT_EQ(resp.status(), pb::OK) << (resp.errors_size() ? resp.errors(0) : "");
  ASSERT_TRUE(resp.has_uast());
  EXPECT_EQ(resp.uast().internal_type(), "File");
  ASSERT_EQ(resp.uast().children_size(), 2);
  EXPECT_EQ(resp.uast().children(1).token(), "print(a)");
  EXPECT_EQ(resp.uast().properties().at("language"), "python");
  EXPECT_GT(resp.elapsed().seconds() * 1000000000 + resp.elapsed().nanos(), 0);

  resp = Parse(*client, "python", "again");
  EXPECT_EQ(resp.status(), pb::OK);
  EXPECT_EQ(daemon_->Count("new driver installed: \\\"" + registry_->Host() +
                           "/quorle/python-driver:latest\\\""),
            1u)
      << daemon_->Log();
}

TEST_F(QuorledTest, TwoSimultaneousFirstRequestsMakeOnePool) {
  auto a = daemon_->Client(), b = daemon_->Client();
  auto fa = std::async(std::launch::async, [&] { return Parse(*a, "race", "one"); });
  auto fb = std::async(std::launch::async, [&] { return Parse(*b, "race", "two"); });
  EXPECT_EQ(fa.get().status(), pb::OK);
  EXPECT_EQ(fb.get().status(), pb::OK);
  EXPECT_EQ(daemon_->Count("new driver installed: \\\"" + registry_->Host() +
                           "/quorle/race-driver:latest\\\""),
            1u);
}

TEST_F(QuorledTest, DetectsTheLanguageFromTheFileName) {
  auto client = daemon_->Client();
  pb::ParseResponse resp = Parse(*client, "", "import os\n", "main.py");
  EXPECT_EQ(resp.status(), pb::OK) << (resp.errors_size() ? resp.errors(0) : "");
  ASSERT_TRUE(resp.has_uast());
  EXPECT_EQ(resp.uast().properties().at("language"), "python") << "the driver gets the pool key";
}

TEST_F(QuorledTest, EmptyContentIsAnsweredWithoutAPool) {
  auto client = daemon_->Client();
  pb::ParseResponse resp = Parse(*client, "nopool", "");
  EXPECT_EQ(resp.status(), pb::OK);
  EXPECT_EQ(resp.errors_size(), 0);
  EXPECT_FALSE(resp.has_uast());
  EXPECT_GT(resp.elapsed().seconds() * 1000000000 + resp.elapsed().nanos(), 0);
  auto control = daemon_->Control();
  EXPECT_FALSE(Pools(*control).contains("nopool"));

  pb::NativeParseRequest native;
  native.set_language("nopool");
  pb::NativeParseResponse nresp;
  grpc::ClientContext ctx;
  ASSERT_TRUE(client->Call(kNativeParse, &ctx, native, &nresp).ok());
  EXPECT_EQ(nresp.status(), pb::OK);
  EXPECT_NE(daemon_->Log().find("empty request received, returning empty AST"), std::string::npos);
}

TEST_F(QuorledTest, FailuresCarryNestedTexts) {
  auto client = daemon_->Client();
  struct Case {
    std::string language, filename, content, prefix;
  } cases[] = {
      {"broken", "", "x",
       "unexpected error: missing driver for language broken: runtime failure: "},
      {"", "file.nosuchextension", "\x01\x02 zz",
       "unexpected error: missing driver for language : runtime failure: "},
  };
  for (const auto& c : cases) {
    pb::ParseResponse resp = Parse(*client, c.language, c.content, c.filename);
    EXPECT_EQ(resp.status(), pb::FATAL);
    ASSERT_EQ(resp.errors_size(), 1);
    EXPECT_EQ(resp.errors(0).rfind(c.prefix, 0), 0u) << resp.errors(0);
  }
  auto control = daemon_->Control();
  EXPECT_FALSE(Pools(*control).contains("broken")) << "a failed install leaves no pool";
}

TEST_F(QuorledTest, DriverAnswersPassThrough) {
  auto client = daemon_->Client();
  pb::ParseResponse resp = Parse(*client, "go", "error\n");
  EXPECT_EQ(resp.status(), pb::ERROR);
  ASSERT_EQ(resp.errors_size(), 1);
  EXPECT_EQ(resp.errors(0), "test driver error");

  pb::NativeParseRequest native;
  native.set_language("go");
  native.set_content("package main\n");
  pb::NativeParseResponse nresp;
  grpc::ClientContext ctx;
  ASSERT_TRUE(client->Call(kNativeParse, &ctx, native, &nresp).ok());
  EXPECT_EQ(nresp.status(), pb::OK);
  EXPECT_NE(nresp.ast().find("\"token\":\"package main\""), std::string::npos) << nresp.ast();

  pb::VersionResponse version;
  grpc::ClientContext vctx;
  ASSERT_TRUE(client->Call(kVersion, &vctx, {}, &version).ok());
  EXPECT_EQ(version.version(), "undefined");
}

TEST_F(QuorledTest, AllInstancesBusyTimesOut) {
  auto client = daemon_->Client();
  ASSERT_EQ(Parse(*client, "busy", "warm up").status(), pb::OK);
  // More sleepers than the pool can ever hold (it grows to the CPU count at most).
  const int cpus = static_cast<int>(std::thread::hardware_concurrency());
  std::vector<std::future<pb::ParseResponse>> calls;
  for (int i = 0; i < cpus + 2; ++i) {
    calls.push_back(std::async(std::launch::async, [&] {
      auto c = daemon_->Client();
      return Parse(*c, "busy", "sleep 8000");
    }));
  }
  int timeouts = 0;
  for (auto& f : calls) {
    pb::ParseResponse resp = f.get();
    if (resp.status() == pb::FATAL) {
      ASSERT_EQ(resp.errors_size(), 1);
      EXPECT_EQ(resp.errors(0), "timeout, all drivers are busy");
      ++timeouts;
    }
  }
  EXPECT_GE(timeouts, 1);
  auto control = daemon_->Control();
  EXPECT_GE(Pools(*control).at("busy").errors(), timeouts);
}

TEST_F(QuorledTest, AKilledDriverIsReplaced) {
  auto client = daemon_->Client();
  ASSERT_EQ(Parse(*client, "crash", "warm up").status(), pb::OK);
  auto control = daemon_->Control();
  auto before = Instances(*control);
  pb::ParseResponse resp = Parse(*client, "crash", "exit\n");
  EXPECT_EQ(resp.status(), pb::FATAL) << "the driver died under the request";
  // The daemon learns of the death when the process is reaped, which may come a moment after
  // the broken connection ended the request: wait until the instance reads as stopped.
  auto stopped = [&] {
    for (const auto& i : Instances(*control)) {
      if (i.image().find("crash") != std::string::npos && i.status() == ctl::STOPPED) return true;
    }
    return false;
  };
  for (int i = 0; i < 100 && !stopped(); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  // The next request finds the dead instance, drops it and is served by another.
  for (int i = 0; i < 3; ++i) {
    resp = Parse(*client, "crash", "fine");
    EXPECT_EQ(resp.status(), pb::OK) << (resp.errors_size() ? resp.errors(0) : "");
  }
  auto pools = Pools(*control);
  EXPECT_GE(pools.at("crash").exited(), 1);
  for (const auto& gone : before) {
    for (const auto& now : Instances(*control)) {
      if (now.image().find("crash") != std::string::npos) {
        // Forgotten, not kept as a stopped member until shutdown.
        EXPECT_NE(now.id(), gone.id()) << "a dead instance must leave the list once found";
      }
    }
  }
}

// Answers travel up to the daemon's message limit (grpc-max-message-size, 100 MiB by default),
// also from its drivers; one over the limit fails with a clear text and leaves the instance
// usable.
TEST_F(QuorledTest, AnswersUpToTheMessageLimit) {
  auto client = daemon_->Client();
  pb::ParseResponse resp = Parse(*client, "big", "big 5000000");
  EXPECT_EQ(resp.status(), pb::OK) << (resp.errors_size() ? resp.errors(0) : "");
  EXPECT_EQ(resp.uast().token().size(), 5000000u);

  Quorled small({"--grpc-max-message-size", "1"}, "big=" + registry_->Image("big"));
  ASSERT_TRUE(small.WaitReady()) << small.Log();
  auto limited = small.Client();
  resp = Parse(*limited, "big", "big 2000000");
  EXPECT_EQ(resp.status(), pb::FATAL);
  ASSERT_EQ(resp.errors_size(), 1);
  EXPECT_TRUE(
      resp.errors(0).starts_with("driver answer larger than grpc-max-message-size (1 MiB): "
                                 "rpc error: code = ResourceExhausted"))
      << resp.errors(0);
  EXPECT_EQ(Parse(*limited, "big", "small").status(), pb::OK);
  auto control = small.Control();
  EXPECT_EQ(Pools(*control).at("big").exited(), 0);
}

// Content is bytes: whatever it holds reaches the driver and comes back in its answer.
TEST_F(QuorledTest, ContentThatIsNotUtf8ReachesTheDriver) {
  auto client = daemon_->Client();
  const std::string content = "caf\xe9 \xff\xfe\n\xc3\x28 ok";
  pb::ParseResponse resp = Parse(*client, "go", content);
  EXPECT_EQ(resp.status(), pb::OK) << (resp.errors_size() ? resp.errors(0) : "");
  ASSERT_EQ(resp.uast().children_size(), 2);
  EXPECT_EQ(resp.uast().children(0).token(), "caf\xe9 \xff\xfe");
  EXPECT_EQ(resp.uast().children(1).token(), "\xc3\x28 ok");
}

// The daemon passes the driver's answer on as it came, but for the time it measured itself; a
// detected language is written into the request the driver receives.
TEST_F(QuorledTest, TheAnswerIsTheDriversOwn) {
  TempDir dir;
  const std::string socket = dir.path() + "/rpc.sock";
  runtime::testing::Subprocess driver({build::kTestDriver, "--address", socket},
                                      dir.path() + "/driver.log");
  auto conn = rpc::Dial("unix", socket, {.max_receive_message_size = 64 << 20});
  ASSERT_TRUE(conn) << conn.error().Text();
  const rpc::Client direct(*conn);
  auto client = daemon_->Client();
  struct Case {
    std::string language, filename, content;
  } cases[] = {
      {"python", "", "a = 1\n\nprint(a)\n"},
      {"", "main.py", "import os\n"},
      {"python", "x.py", "error\n"},
      {"python", "", "big 3000000"},
  };
  for (const auto& c : cases) {
    pb::ParseRequest req;
    req.set_language(c.language);
    req.set_filename(c.filename);
    req.set_content(c.content);
    pb::ParseResponse relayed = Parse(*client, c.language, c.content, c.filename);
    req.set_language("python");  // what the daemon sends on
    pb::ParseResponse own;
    grpc::ClientContext ctx;
    ASSERT_TRUE(direct.Call(kParse, &ctx, req, &own).ok());
    EXPECT_GT(relayed.elapsed().seconds() * 1000000000 + relayed.elapsed().nanos(), 0);
    relayed.clear_elapsed();
    own.clear_elapsed();
    EXPECT_EQ(FirstDifference(DeterministicBytes(relayed), DeterministicBytes(own)), "")
        << c.content.substr(0, 20);
  }
}

// A caller's deadline reaches the driver call: the caller gets DEADLINE_EXCEEDED, and the instance,
// whose driver is still busy with the request, is killed and replaced at once.
TEST_F(QuorledTest, ACallerDeadlineReachesTheDriver) {
  auto client = daemon_->Client();
  ASSERT_EQ(Parse(*client, "slow", "warm up").status(), pb::OK);
  auto control = daemon_->Control();
  const std::set<std::string> before = InstancesOf(*control, "slow");
  ASSERT_EQ(before.size(), 1u);

  pb::ParseRequest req;
  req.set_language("slow");
  req.set_content("sleep 30000");
  pb::ParseResponse resp;
  grpc::ClientContext ctx;
  ctx.set_deadline(std::chrono::system_clock::now() + std::chrono::seconds(1));
  const auto start = std::chrono::steady_clock::now();
  grpc::Status status = client->Call(kParse, &ctx, req, &resp);
  EXPECT_EQ(status.error_code(), grpc::StatusCode::DEADLINE_EXCEEDED) << status.error_message();
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));
  // Long before the driver would have slept its 30 s.
  EXPECT_TRUE(WaitUntil([&] { return !InstancesOf(*control, "slow").contains(*before.begin()); },
                        std::chrono::seconds(10)))
      << daemon_->Log();
  for (int i = 0; i < 3; ++i) EXPECT_EQ(Parse(*client, "slow", "next").status(), pb::OK);
  EXPECT_FALSE(InstancesOf(*control, "slow").contains(*before.begin()));
  // Nothing of the replaced instance stays in the storage: neither its private directory nor,
  // once its killed process is reaped, its container's state.
  const std::string id = *before.begin();
  EXPECT_TRUE(WaitUntil(
      [&] {
        return !fs::exists(daemon_->Storage() + "/tmp/" + id) &&
               !fs::exists(daemon_->Storage() + "/containers/" + id);
      },
      std::chrono::seconds(10)));
  EXPECT_TRUE(fs::exists(daemon_->Storage() + "/tmp/" + *InstancesOf(*control, "slow").begin()))
      << "the instance in service keeps its own";
  EXPECT_NE(daemon_->Log().find("request not answered content 11 bytes: rpc error: code = "
                                "DeadlineExceeded"),
            std::string::npos)
      << daemon_->Log();
}

TEST_F(QuorledTest, ACancelledRequestFreesItsInstance) {
  auto client = daemon_->Client();
  ASSERT_EQ(Parse(*client, "cancel", "warm up").status(), pb::OK);
  auto control = daemon_->Control();
  const std::set<std::string> before = InstancesOf(*control, "cancel");
  ASSERT_EQ(before.size(), 1u);

  const grpc::Status status =
      ParseCancelledAfter(*client, "cancel", "sleep 30000", std::chrono::milliseconds(500));
  EXPECT_EQ(status.error_code(), grpc::StatusCode::CANCELLED) << status.error_message();
  EXPECT_TRUE(WaitUntil([&] { return !InstancesOf(*control, "cancel").contains(*before.begin()); },
                        std::chrono::seconds(10)))
      << daemon_->Log();
  EXPECT_EQ(Parse(*client, "cancel", "next").status(), pb::OK);
  EXPECT_TRUE(WaitUntil(
      [&] {
        return daemon_->Log().find(
                   "request not answered content 11 bytes: rpc error: code = "
                   "Canceled") != std::string::npos;
      },
      std::chrono::seconds(5)));
}

// A request waiting in line for an instance while every one is busy leaves the line when its
// caller cancels: it is not answered, no longer counted as waiting, and takes no instance.
TEST_F(QuorledTest, ACancelledRequestLeavesTheLine) {
  auto client = daemon_->Client();
  ASSERT_EQ(Parse(*client, "queue", "warm up").status(), pb::OK);
  auto control = daemon_->Control();
  // As many sleepers as the pool can ever hold (it grows to the CPU count at most).
  const int cpus = std::max(1, static_cast<int>(std::thread::hardware_concurrency()));
  std::vector<std::future<pb::ParseResponse>> sleepers;
  for (int i = 0; i < cpus; ++i) {
    sleepers.push_back(std::async(std::launch::async, [&] {
      auto c = daemon_->Client();
      return Parse(*c, "queue", "sleep 10000");
    }));
  }
  ASSERT_TRUE(WaitUntil(
      [&] {
        auto pool = Pools(*control).at("queue");
        return pool.running() == cpus && pool.waiting() == 0;
      },
      std::chrono::seconds(8)))
      << daemon_->Log();

  const grpc::Status status =
      ParseCancelledAfter(*client, "queue", "in line", std::chrono::milliseconds(300));
  EXPECT_EQ(status.error_code(), grpc::StatusCode::CANCELLED) << status.error_message();
  // Seen by the daemon while the sleepers still hold every instance.
  EXPECT_TRUE(WaitUntil(
      [&] {
        return daemon_->Log().find(
                   "request not answered content 7 bytes: rpc error: code = "
                   "Canceled") != std::string::npos;
      },
      std::chrono::seconds(5)))
      << daemon_->Log();
  EXPECT_EQ(Pools(*control).at("queue").waiting(), 0);
  for (auto& s : sleepers) {
    EXPECT_EQ(s.wait_for(std::chrono::seconds(0)), std::future_status::timeout)
        << "the sleepers ended before the check: it proves nothing";
  }

  for (auto& s : sleepers) EXPECT_EQ(s.get().status(), pb::OK);
  // An instance lent to the cancelled request would have come back with its error counted.
  auto pool = Pools(*control).at("queue");
  EXPECT_EQ(pool.errors(), 0);
  EXPECT_EQ(pool.success(), cpus + 1);
  EXPECT_EQ(Parse(*client, "queue", "next").status(), pb::OK);
}

// --driver-timeout bounds a call whose caller sets no deadline: the caller gets FATAL with a clear
// text, and the instance is replaced.
TEST_F(QuorledTest, TheDriverTimeoutAnswersFatal) {
  Quorled timed({"--driver-timeout", "2s"}, "slow=" + registry_->Image("slow"));
  ASSERT_TRUE(timed.WaitReady()) << timed.Log();
  auto client = timed.Client();
  ASSERT_EQ(Parse(*client, "slow", "warm up").status(), pb::OK) << timed.Log();
  const auto start = std::chrono::steady_clock::now();
  pb::ParseResponse resp = Parse(*client, "slow", "sleep 30000");
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(20));
  EXPECT_EQ(resp.status(), pb::FATAL);
  ASSERT_EQ(resp.errors_size(), 1);
  EXPECT_EQ(resp.errors(0), "the driver did not answer within 2s (driver-timeout)");
  EXPECT_EQ(Parse(*client, "slow", "next").status(), pb::OK) << timed.Log();
}

// A TCP listener that never accepts: connections to it complete and then hear nothing, as from
// a registry that hangs. Closing it resets them.
class StalledServer {
 public:
  StalledServer() {
    fd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    if (bind(fd_, reinterpret_cast<sockaddr*>(&addr), len) != 0 || listen(fd_, 16) != 0 ||
        getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
      ADD_FAILURE() << "stalled server: " << strerror(errno);
    }
    port_ = ntohs(addr.sin_port);
  }
  ~StalledServer() { Close(); }
  int Port() const { return port_; }
  // Whether a connection is waiting, within `limit`.
  bool WaitConnection(std::chrono::milliseconds limit) {
    pollfd p{fd_, POLLIN, 0};
    return poll(&p, 1, static_cast<int>(limit.count())) == 1;
  }
  void Close() {
    if (fd_ >= 0) close(fd_);
    fd_ = -1;
  }

 private:
  int fd_ = -1;
  int port_ = 0;
};

// An install that hangs on its registry holds up no other language: an installed one answers,
// and another is installed and answers, while it hangs.
TEST_F(QuorledTest, AStalledInstallBlocksNoOtherLanguage) {
  StalledServer stalled;
  Quorled q({}, "python=" + registry_->Image("python") + ";go=" + registry_->Image("go") +
                    ";stalled=docker://127.0.0.1:" + std::to_string(stalled.Port()) +
                    "/quorle/stalled-driver:latest");
  ASSERT_TRUE(q.WaitReady()) << q.Log();
  auto client = q.Client();
  ASSERT_EQ(Parse(*client, "python", "installed").status(), pb::OK) << q.Log();

  auto hung = std::async(std::launch::async, [&] { return Parse(*q.Client(), "stalled", "x"); });
  ASSERT_TRUE(stalled.WaitConnection(std::chrono::seconds(20))) << q.Log();
  for (int i = 0; i < 20; ++i) {
    pb::ParseResponse resp = Parse(*client, "python", "while stalled");
    EXPECT_EQ(resp.status(), pb::OK) << (resp.errors_size() ? resp.errors(0) : "");
  }
  EXPECT_EQ(Parse(*client, "go", "installed meanwhile").status(), pb::OK) << q.Log();
  EXPECT_EQ(hung.wait_for(std::chrono::seconds(0)), std::future_status::timeout)
      << "the stalled install ended before the other requests were served";

  stalled.Close();
  pb::ParseResponse resp = hung.get();
  EXPECT_EQ(resp.status(), pb::FATAL);
  ASSERT_EQ(resp.errors_size(), 1);
  EXPECT_EQ(resp.errors(0).rfind("unexpected error: missing driver for language stalled: ", 0), 0u)
      << resp.errors(0);
}

// One daemon per storage: a second one on the same storage exits 1 and touches nothing of the
// first's.
TEST_F(QuorledTest, ASecondDaemonOnTheSameStorageExits) {
  auto client = daemon_->Client();
  ASSERT_EQ(Parse(*client, "python", "in service").status(), pb::OK);
  const std::set<std::string> before = InstancesOf(*daemon_->Control(), "python");
  ASSERT_FALSE(before.empty());

  Quorled second({"--storage", daemon_->Storage()}, "");
  ASSERT_TRUE(second.WaitExit(std::chrono::seconds(30)));
  EXPECT_EQ(second.ExitStatus(), 1);
  EXPECT_NE(second.Log().find("storage " + daemon_->Storage() + " is in use by another quorled"),
            std::string::npos)
      << second.Log();
  for (const std::string& id : before) EXPECT_TRUE(fs::exists(daemon_->Storage() + "/tmp/" + id));
  EXPECT_EQ(Parse(*client, "python", "still served").status(), pb::OK);
}

TEST_F(QuorledTest, ControlServiceListsPoolsAndInstances) {
  auto client = daemon_->Client();
  ASSERT_EQ(Parse(*client, "ctl", "x").status(), pb::OK);
  auto control = daemon_->Control();
  auto pools = Pools(*control);
  ASSERT_TRUE(pools.contains("ctl"));
  EXPECT_GE(pools.at("ctl").running(), 1);
  EXPECT_GE(pools.at("ctl").wanted(), 1);
  bool found = false;
  for (const auto& instance : Instances(*control)) {
    EXPECT_EQ(instance.image().find("//"), std::string::npos) << instance.image();
    if (instance.image() == registry_->Host() + "/quorle/ctl-driver:latest") {
      found = true;
      EXPECT_EQ(instance.id().size(), 26u);
      EXPECT_EQ(instance.status(), ctl::RUNNING);
      EXPECT_GE(instance.processes_size(), 1);
      EXPECT_GT(instance.created().seconds(), 0);
    }
  }
  EXPECT_TRUE(found);

  // quorlectl shows the same.
  std::string out = runtime::testing::Run(
      {build::kQuorlectl, "status", "--endpoint", "unix", "--address", daemon_->ControlSocket()});
  EXPECT_NE(out.find("ctl"), std::string::npos) << out;
  out = runtime::testing::Run({build::kQuorlectl, "instances", "--endpoint", "unix", "--address",
                               daemon_->ControlSocket()});
  EXPECT_NE(out.find("ctl-driver:latest"), std::string::npos) << out;

  // Each listener serves its own protocol only: the other's methods are not there.
  struct Refused {
    rpc::Client* client;
    const char* path;
  };
  for (const Refused& c :
       {Refused{client.get(), kDriverPoolStates.path},
        Refused{client.get(), kDriverInstanceStates.path}, Refused{control.get(), kParse.path},
        Refused{control.get(), kVersion.path}}) {
    grpc::ClientContext ctx;
    const grpc::ByteBuffer empty(nullptr, 0);
    grpc::ByteBuffer answer;
    grpc::Status status = c.client->CallBytes(c.path, &ctx, empty, &answer);
    EXPECT_EQ(status.error_code(), grpc::StatusCode::UNIMPLEMENTED) << c.path;
  }
}

TEST_F(QuorledTest, LoadGrowsThePoolAndIdlenessShrinksIt) {
  auto client = daemon_->Client();
  ASSERT_EQ(Parse(*client, "scale", "warm up").status(), pb::OK);
  const int64_t cpus = std::max<int64_t>(1, std::thread::hardware_concurrency());
  std::atomic<bool> stop{false};
  std::vector<std::thread> load;
  for (int i = 0; i < 4; ++i) {
    load.emplace_back([&] {
      auto c = daemon_->Client();
      while (!stop) Parse(*c, "scale", "sleep 200");
    });
  }
  auto control = daemon_->Control();
  int64_t most = 0;
  for (int i = 0; i < 60 && most < cpus; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    most = std::max(most, Pools(*control).at("scale").wanted());
  }
  stop = true;
  for (auto& t : load) t.join();
  EXPECT_EQ(most, cpus);
  int64_t wanted = most;
  for (int i = 0; i < 100 && wanted > 1; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    wanted = Pools(*control).at("scale").wanted();
  }
  EXPECT_EQ(wanted, 1);
}

// Start-up refusals: each ends the process with its status and message, serving nothing.
TEST(QuorledStartup, Refusals) {
  struct Case {
    std::vector<std::string> args;
    std::string overrides;
    int status;
    std::string message;
  } cases[] = {
      {{"--grpc-max-message-size", "2048"},
       "",
       1,
       "max-message-size too big (limit is 2047MB): 2048"},
      {{}, "python", 1, "invalid image driver format python"},
      {{}, "a=b=c", 1, "invalid image driver format a=b=c"},
      {{"--bogus"}, "", 2, "flag provided but not defined: -bogus"},
      {{"--log-format", "xml"}, "", 1, "invalid logger configuration: unknown logger format"},
      {{"--driver-network", "bridge"},
       "",
       2,
       "invalid value \"bridge\" for flag -driver-network: want one of [none host]"},
  };
  for (const auto& c : cases) {
    Quorled q(c.args, c.overrides);
    ASSERT_TRUE(q.WaitExit(std::chrono::seconds(30))) << c.message;
    EXPECT_EQ(q.ExitStatus(), c.status) << c.message << "\n" << q.Log();
    EXPECT_NE(q.Log().find(c.message), std::string::npos) << q.Log();
    EXPECT_FALSE(fs::exists(q.ParseSocket()) && c.status == 2);
  }
}

// The body of an HTTP GET of `path` on 127.0.0.1:`port`, or empty.
std::string HttpGet(int port, const std::string& path) {
  base::UniqueFd fd(socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (connect(fd.get(), reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) != 0) return "";
  const std::string request = "GET " + path + " HTTP/1.0\r\nHost: 127.0.0.1\r\n\r\n";
  if (send(fd.get(), request.data(), request.size(), MSG_NOSIGNAL) < 0) return "";
  std::string out;
  char buf[4096];
  for (ssize_t n; (n = recv(fd.get(), buf, sizeof buf, 0)) > 0;) {
    out.append(buf, static_cast<size_t>(n));
  }
  return out;
}

// A driver that takes more memory than its instance's limit is ended by the kernel: its request
// is answered FATAL with why, the end is counted, and the next requests are served by a new
// instance.
TEST(QuorledLimits, ADriverPastItsMemoryLimitIsToldAndReplaced) {
  DriverRegistry registry;
  registry.Push("hungry");
  const int metrics = runtime::testing::FreePort();
  Quorled q(
      {"--driver-memory", "96MiB", "--metrics-address", "127.0.0.1:" + std::to_string(metrics)},
      registry.Overrides());
  ASSERT_TRUE(q.WaitReady()) << q.Log();
  auto client = q.Client();
  ASSERT_EQ(Parse(*client, "hungry", "alloc 8").status(), pb::OK) << q.Log();
  pb::ParseResponse resp = Parse(*client, "hungry", "alloc 512");
  EXPECT_EQ(resp.status(), pb::FATAL);
  ASSERT_EQ(resp.errors_size(), 1) << q.Log();
  EXPECT_EQ(resp.errors(0), "the driver ran out of memory (limit 96MiB)");
  for (int i = 0; i < 3; ++i) {
    resp = Parse(*client, "hungry", "fine");
    EXPECT_EQ(resp.status(), pb::OK) << (resp.errors_size() ? resp.errors(0) : "") << q.Log();
  }
  EXPECT_NE(HttpGet(metrics, "/metrics")
                .find("quorled_instance_out_of_memory_total{language=\"hungry\"} 1"),
            std::string::npos);
  EXPECT_NE(q.Log().find("drivers run with memory limit 96MiB, task limit 256, network none"),
            std::string::npos)
      << q.Log();
}

TEST(QuorledStartup, MessageSize2047Starts) {
  Quorled q({"--grpc-max-message-size", "2047"}, "");
  ASSERT_TRUE(q.WaitReady()) << q.Log();
}

TEST(QuorledShutdown, SigintStopsDriversAndRemovesTheSockets) {
  DriverRegistry registry;
  registry.Push("stop");
  Quorled q({}, registry.Overrides());
  ASSERT_TRUE(q.WaitReady()) << q.Log();
  auto client = q.Client();
  ASSERT_EQ(Parse(*client, "stop", "x").status(), pb::OK) << q.Log();
  auto control = q.Control();
  std::vector<int64_t> pids;
  for (const auto& i : Instances(*control))
    pids.insert(pids.end(), i.processes().begin(), i.processes().end());
  ASSERT_FALSE(pids.empty());

  kill(q.Pid(), SIGINT);
  kill(q.Pid(), SIGINT);  // A second signal during shutdown changes nothing.
  ASSERT_TRUE(q.WaitExit(std::chrono::seconds(30)));
  EXPECT_EQ(q.ExitStatus(), 0) << q.Log();
  EXPECT_EQ(q.Count("signal received interrupt"), 1u) << q.Log();
  EXPECT_EQ(q.Count("stopping server"), 1u);
  EXPECT_FALSE(fs::exists(q.ControlSocket()));
  EXPECT_FALSE(fs::exists(q.ParseSocket()));
  for (int64_t pid : pids) {
    EXPECT_NE(kill(static_cast<pid_t>(pid), 0), 0) << "driver " << pid << " outlived the daemon";
  }
}

// A daemon killed outright takes its drivers with it: every process of every instance ends
// without anybody's help. It leaves its instances' directories, container state and cgroups
// behind; the next daemon on the storage removes them before it serves, and keeps the installed
// images.
TEST(QuorledStartup, AKilledDaemonsDriversEndAndItsLeftoversAreRemoved) {
  DriverRegistry registry;
  registry.Push("left");
  registry.Push("right");
  Quorled killed({}, registry.Overrides());
  ASSERT_TRUE(killed.WaitReady()) << killed.Log();
  // Two pools, each with an instance of its own.
  ASSERT_EQ(Parse(*killed.Client(), "left", "x").status(), pb::OK) << killed.Log();
  ASSERT_EQ(Parse(*killed.Client(), "right", "x").status(), pb::OK) << killed.Log();
  runtime::testing::ProcessWatch drivers;
  std::set<std::string> ids;
  for (const auto& i : Instances(*killed.Control())) {
    ids.insert(i.id());
    for (int64_t pid : i.processes()) {
      ASSERT_TRUE(drivers.Add(static_cast<pid_t>(pid))) << "driver " << pid << " of " << i.id();
    }
  }
  ASSERT_GE(ids.size(), 2u);
  ASSERT_GE(drivers.size(), ids.size());
  ASSERT_FALSE(drivers.AllEnd(std::chrono::milliseconds(0)));
  kill(killed.Pid(), SIGKILL);
  ASSERT_TRUE(killed.WaitExit(std::chrono::seconds(10)));
  if (!drivers.AllEnd(std::chrono::seconds(10))) {
    ADD_FAILURE() << "a driver outlived its daemon";
    drivers.Kill();
  }
  const std::string storage = killed.Storage();
  // The cgroup directories of an instance, in whichever layout this machine has.
  auto cgroups = [](const std::string& id) {
    std::vector<std::string> out;
    for (const char* dir : {"/sys/fs/cgroup/memory/", "/sys/fs/cgroup/pids/", "/sys/fs/cgroup/"}) {
      if (fs::exists(std::string(dir) + "system/quorle/" + id)) {
        out.push_back(std::string(dir) + "system/quorle/" + id);
      }
    }
    return out;
  };
  for (const std::string& id : ids) {
    ASSERT_TRUE(fs::exists(storage + "/tmp/" + id));
    EXPECT_FALSE(cgroups(id).empty()) << "the killed daemon left no cgroup of " << id;
  }

  Quorled next({"--storage", storage}, registry.Overrides());
  ASSERT_TRUE(next.WaitReady()) << next.Log();
  for (const std::string& id : ids) {
    EXPECT_FALSE(fs::exists(storage + "/tmp/" + id)) << id;
    EXPECT_FALSE(fs::exists(storage + "/containers/" + id)) << id;
    EXPECT_EQ(cgroups(id), std::vector<std::string>{}) << id;
  }
  EXPECT_TRUE(fs::is_empty(storage + "/tmp"));
  EXPECT_NE(next.Log().find("entries an earlier run left in the storage"), std::string::npos)
      << next.Log();
  ASSERT_EQ(Parse(*next.Client(), "left", "again").status(), pb::OK) << next.Log();
  EXPECT_EQ(next.Count("new driver installed"), 1u);
}

TEST(QuorledEngine, InstallsFromTheDockerEngine) {
  runtime::testing::Engine engine;
  engine.Load(DriverLayout(), "latest", "quorle/python-driver:latest");
  Quorled q({"--transport", "docker-daemon"}, "");
  ASSERT_TRUE(q.WaitReady()) << q.Log();
  auto client = q.Client();
  pb::ParseResponse resp = Parse(*client, "python", "from engine");
  EXPECT_EQ(resp.status(), pb::OK) << (resp.errors_size() ? resp.errors(0) : "") << q.Log();
  EXPECT_NE(q.Log().find("new driver installed: \\\"quorle/python-driver:latest\\\""),
            std::string::npos)
      << q.Log();
}

}  // namespace
}  // namespace quorle::quorled

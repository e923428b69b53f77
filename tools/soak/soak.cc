/*
 * Puts a freshly started daemon under parse load while other threads kill its drivers, send broken
 * and oversized messages, fill its pools and stop its image registry, then checks that it recovers
 * and exits cleanly. A good run goes through Setup, Warm, Load, Recover, Shutdown and Finish; Warm
 * takes the baseline from which the later memory and descriptor bounds are built. The threads
 * share a tally of counts and failures, a stopper that ends their loops, and what has been seen of
 * the daemon, under seen_mu_. Where both locks are held, seen_mu_ is taken before the tally's.
 */
#include "tools/soak/soak.h"

#include <grpcpp/grpcpp.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <random>
#include <set>
#include <sstream>
#include <thread>

#include "base/format/ascii.h"
#include "base/format/format.h"
#include "base/mutex.h"
#include "base/thread_annotations.h"
#include "cli/quorled/testing/quorled_process.h"
#include "daemon/pool.h"
#include "runtime/testing/fixtures.h"
#include "sdk/protocol/protocol.h"
#include "tools/soak/proc_stats.h"

namespace quorle::soak {
namespace {

namespace fs = std::filesystem;
namespace pb = ::quorle::sdk::v1::protocol;
namespace ctl = ::quorle::server::daemon::protocol;
using Clock = std::chrono::steady_clock;
using format::Sprintf;
using quorled::testing::Quorled;
using std::chrono::milliseconds;

// These are asked for from the start, unlike the spares that Setup adds. All get the same driver
// image under different names. The oversized cases index entries 1 and 2, so the list needs at
// least three.
const std::vector<std::string> kLanguages = {"alpha", "beta", "gamma"};
// Largest message the daemon is started to accept; the oversized ones are just above it.
constexpr int kMaxMessageMib = 16;
// What an oversized driver answer is: above the 4 MiB the daemon accepts from drivers.
constexpr int kBigAnswer = (kMaxMessageMib + 1) << 20;

// Trusts the registry's CA the way Docker does, for as long as the soak runs.
class TrustedRegistry {
 public:
  explicit TrustedRegistry(const runtime::testing::Registry& registry)
      : dir_("/etc/docker/certs.d/" + registry.Host()) {
    // The directory must exist before the copy, which then puts the contents of the registry's own
    // certificate directory into it. Writing under /etc/docker needs the rights to do so; a
    // failure throws and ends the set-up.
    fs::create_directories(dir_);
    fs::copy(registry.CertsDir() + "/" + registry.Host(), dir_,
             fs::copy_options::overwrite_existing | fs::copy_options::recursive);
  }
  ~TrustedRegistry() {
    // The error code overload keeps a failed removal from throwing out of the destructor.
    std::error_code ec;
    fs::remove_all(dir_, ec);
  }
  // A copy would remove the directory when it is destroyed, while the original still relies on it.
  TrustedRegistry(const TrustedRegistry&) = delete;
  TrustedRegistry& operator=(const TrustedRegistry&) = delete;

 private:
  std::string dir_;
};

// Counters and failures shared by every thread of the run.
class Tally {
 public:
  void Status(const std::string& status) {
    base::MutexLock lock(mu_);
    ++summary_.by_status[status];
  }
  void Fatal(const std::string& text) {
    // Group by the kind of failure: the text up to its first ":", and for RPC failures the
    // gRPC code as well ("rpc error: code = Unavailable").
    size_t cut = text.find(':');
    // The prefix is 18 characters long, so the search starts at the code's name and cuts after it:
    // "rpc error: code = Unavailable desc = x" gives "rpc error: code = Unavailable". Without
    // this, the first ":" would reduce every such error to "rpc error". If nothing is found, `cut`
    // is npos and the limit of 48 characters applies.
    if (text.rfind("rpc error: code = ", 0) == 0) cut = text.find(' ', 18);
    std::string key = text.substr(0, std::min<size_t>(cut, 48));
    base::MutexLock lock(mu_);
    if (text.rfind("timeout, all drivers are busy", 0) == 0) ++summary_.pool_timeouts;
    ++summary_.fatal_texts[key];
  }
  // Failures are grouped by their exact text, so a check that may fail many times should keep
  // changing figures out of its message. Otherwise each occurrence becomes a line of its own in
  // the summary.
  void Fail(const std::string& what) {
    base::MutexLock lock(mu_);
    ++failures_[what];
  }
  // `f` runs with mu_ held, so it must not call other methods of the tally or take seen_mu_.
  template <typename F>
  void With(F f) {
    base::MutexLock lock(mu_);
    f(summary_);
  }
  // Adds to a counter kept outside the tally that is only changed through this call.
  void Add(int64_t* counter, int64_t n = 1) {
    base::MutexLock lock(mu_);
    *counter += n;
  }
  // Meant to be called once, at the end: failures_ is not emptied, so a second call would append
  // the same failures to the summary again.
  Summary Take() {
    base::MutexLock lock(mu_);
    for (const auto& [what, n] : failures_) {
      summary_.failures.push_back(n > 1 ? Sprintf("%s (%d times)", what, n) : what);
    }
    return summary_;
  }

 private:
  base::Mutex mu_;
  Summary summary_ GUARDED_BY(mu_);
  std::map<std::string, int64_t> failures_ GUARDED_BY(mu_);
};

// Sleeps until `stop` is set or `d` has passed; returns false once stopping.
class Stopper {
 public:
  bool Wait(Clock::duration d) {
    base::MutexLock lock(mu_);
    // The predicate is tested under the lock, so a stop that came before the wait is noticed at
    // once, and an early wake-up does not cut the interval short.
    return !lock.WaitFor(cv_, d, [this]() REQUIRES(mu_) { return stop_; });
  }
  void Stop() {
    {
      // The flag changes under the lock so that a waiter cannot test it, miss the change and then
      // sleep through the notification.
      base::MutexLock lock(mu_);
      stop_ = true;
    }
    cv_.notify_all();
  }
  bool Stopping() {
    base::MutexLock lock(mu_);
    return stop_;
  }

 private:
  base::Mutex mu_;
  std::condition_variable cv_;
  bool stop_ GUARDED_BY(mu_) = false;
};

// What a request asks of the test driver, and what it may answer.
struct Work {
  // The kind says which answers Call accepts, while the content is what makes the driver act. The
  // two can differ on purpose: OversizedAnswer pairs "big" content with kFatal.
  enum Kind { kPlain, kSleep, kError, kFatal, kBig, kNative, kExit, kEmpty } kind = kPlain;
  std::string content;
  milliseconds own{0};  // the driver's own time
};

// Of 100 rolls, 55 are plain, 20 sleep, 5 each are error, fatal and big, and 7 are native. Roll 97
// becomes an exit one time in four; the rest of it, with 98 and 99, gives empty content, 2.75 % in
// all. The random numbers in the content let Call notice an answer that belongs to another
// request.
Work PickWork(std::mt19937_64& rng) {
  int roll = static_cast<int>(rng() % 100);
  Work w;
  if (roll < 55) {
    w.kind = Work::kPlain;
    int lines = 1 + static_cast<int>(rng() % 6);
    for (int i = 0; i < lines; ++i) w.content += Sprintf("line %d of %d\n", i, rng() % 100000);
  } else if (roll < 75) {
    w.kind = Work::kSleep;
    w.own = milliseconds(1 + rng() % 100);
    w.content = Sprintf("sleep %d\n", w.own.count());
  } else if (roll < 80) {
    w.kind = Work::kError;
    w.content = "error\n";
  } else if (roll < 85) {
    w.kind = Work::kFatal;
    w.content = "fatal\n";
  } else if (roll < 90) {
    w.kind = Work::kBig;
    w.content = "big 100000\n";
  } else if (roll < 97) {
    w.kind = Work::kNative;
    w.content = Sprintf("native %d\n", rng() % 100000);
  } else if (roll < 98 && rng() % 4 == 0) {
    // One request in 400 makes its driver exit; the chaos kills the rest.
    w.kind = Work::kExit;
    w.content = "exit\n";
  } else {
    w.kind = Work::kEmpty;
  }
  return w;
}

// The answer's status as the proto names it ("OK", "ERROR", "FATAL"), "Status(9)" for a value
// without a name.
std::string StatusName(pb::Status s) {
  if (!pb::Status_IsValid(s)) return ::quorle::protocol::StatusString(s);
  return format::Upper(::quorle::protocol::StatusString(s));
}

// The lines of `content`, as the test driver builds its tree from them.
std::vector<std::string> Lines(const std::string& content) {
  // A final newline adds no empty line, but an empty line in the middle is kept: "a\n\nb\n" gives
  // "a", "" and "b". Empty content gives no lines, so callers that take element 0 must pass some
  // text.
  std::vector<std::string> lines;
  size_t at = 0;
  while (at < content.size()) {
    size_t end = content.find('\n', at);
    if (end == std::string::npos) end = content.size();
    lines.push_back(content.substr(at, end - at));
    at = end + 1;
  }
  return lines;
}

// One run from start to end. It is used once: Go starts everything, and Finish tears it down and
// collects the result.
class Run_ {
 public:
  explicit Run_(const Options& o) : o_(o) {}

  Summary Go() {
    const auto begin = Clock::now();
    try {
      Setup();
    } catch (const std::exception& e) {
      tally_.Fail(std::string("set-up: ") + e.what());
      return Finish(begin);
    }
    // Setup leaves daemon_ null when the daemon does not become ready, which skips both steps. A
    // failed warm-up skips just the load; the daemon is still shut down and checked for leftovers.
    if (daemon_ && Warm()) Load();
    if (daemon_) Shutdown();
    return Finish(begin);
  }

 private:
  Summary Finish(Clock::time_point begin) {
    // The teardown reverses the order of creation, so the daemon goes before the certificates and
    // the registry it pulls from. After an early failure some of these are still null, and
    // resetting them does nothing.
    daemon_.reset();
    trust_.reset();
    registry_.reset();
    Summary s = tally_.Take();
    s.seconds = std::chrono::duration<double>(Clock::now() - begin).count();
    return s;
  }

  void Log(const std::string& line) {
    if (o_.verbose) std::fprintf(stderr, "soak: %s\n", line.c_str());
  }

  // Registry, images and daemon.
  void Setup() {
    registry_ = std::make_unique<runtime::testing::Registry>(false);
    const std::string& layout = quorled::testing::DriverLayout();
    // One spare for each restart that fits into the load, plus one, held between 1 and 6. A
    // duration of five restart intervals gives 5 + 1 = 6, and one shorter than a single interval
    // gives 0 + 1 = 1. Once the spares are used up, Restarts just stops and starts the registry.
    const int spare =
        static_cast<int>(std::clamp<int64_t>(o_.duration / o_.restart_every + 1, 1, 6));
    for (int i = 1; i <= spare; ++i) spares_.push_back(Sprintf("late%d", i));
    std::string overrides;
    for (const auto& lang : kLanguages) {
      registry_->Push(layout, "latest", "quorle/" + lang + "-driver:latest", true);
    }
    for (const auto& lang : spares_) {
      registry_->Push(layout, "latest", "quorle/" + lang + "-driver:latest", true);
    }
    for (const auto& lang : kLanguages) overrides += Override(lang);
    for (const auto& lang : spares_) overrides += Override(lang);
    // The certificates are in place before the daemon starts, so its first pull can already rely
    // on them.
    trust_ = std::make_unique<TrustedRegistry>(*registry_);
    daemon_ = std::make_unique<Quorled>(
        std::vector<std::string>{"--log-level", "info", "--grpc-max-message-size",
                                 std::to_string(kMaxMessageMib)},
        overrides);
    if (!daemon_->WaitReady()) {
      tally_.Fail("quorled did not start: " + Tail(daemon_->Log()));
      daemon_.reset();
      return;
    }
    // The paths and the PID are kept here because Shutdown still needs them once the daemon has
    // exited.
    storage_ = daemon_->Storage();
    home_ = fs::path(storage_).parent_path().string();
    pid_ = daemon_->Pid();
    if (auto id = Identify(pid_)) daemon_id_ = *id;
  }

  std::string Override(const std::string& lang) {
    return lang + "=docker://" + registry_->Host() + "/quorle/" + lang + "-driver:latest;";
  }

  static std::string Tail(const std::string& log) {
    return log.size() > 4000 ? log.substr(log.size() - 4000) : log;
  }

  std::unique_ptr<rpc::Client> Client() {
    // The client takes up to 64 MiB, well above the 17 MiB asked for by OversizedAnswer, so a
    // refusal for size does not come from this side.
    auto conn = rpc::Dial("unix", daemon_->ParseSocket(), {.max_receive_message_size = 64 << 20});
    if (!conn) return nullptr;
    return std::make_unique<rpc::Client>(*conn);
  }

  // One parse call with its deadline, checked and counted. Returns whether it was answered OK.
  bool Call(const rpc::Client& stub, const std::string& language, const Work& w,
            milliseconds deadline = milliseconds(0)) {
    // A positive `deadline` means that the caller wants the call to be cut off. Such a call skips
    // the checks on its answer and is not counted by status. Otherwise the deadline follows from
    // the driver's own time and the slack, and running out of it is a failure.
    const bool cancel = deadline.count() > 0;
    if (!cancel) deadline = Deadline(w.own, o_.slack);
    grpc::ClientContext ctx;
    ctx.set_deadline(std::chrono::system_clock::now() + deadline);
    grpc::Status status;
    pb::Status answer = pb::OK;
    std::vector<std::string> errors;
    bool tree_ok = true;
    tally_.Add(&requests_);
    if (w.kind == Work::kNative) {
      pb::NativeParseRequest req;
      req.set_language(language);
      req.set_content(w.content);
      pb::NativeParseResponse resp;
      status = stub.Call(quorle::protocol::kNativeParse, &ctx, req, &resp);
      answer = resp.status();
      errors.assign(resp.errors().begin(), resp.errors().end());
      if (status.ok() && answer == pb::OK) {
        // The native answer is JSON text, so the check looks for the first line as a token:
        // content "native 42\n" must give "token":"native 42" somewhere in it, with no space after
        // the colon.
        tree_ok = resp.ast().find("\"token\":\"" + Lines(w.content)[0] + "\"") != std::string::npos;
      }
    } else {
      pb::ParseRequest req;
      req.set_language(language);
      req.set_content(w.content);
      pb::ParseResponse resp;
      status = stub.Call(quorle::protocol::kParse, &ctx, req, &resp);
      answer = resp.status();
      errors.assign(resp.errors().begin(), resp.errors().end());
      if (status.ok() && answer == pb::OK) tree_ok = TreeMatches(resp, language, w);
    }
    if (cancel) {
      // The deadline was meant to run out first; any ending is fine but a crash of the call.
      if (status.error_code() == grpc::StatusCode::DEADLINE_EXCEEDED) {
        tally_.Add(&cancels_);
      } else if (!status.ok()) {
        tally_.Fail("cancelled call ended with " + status.error_message());
      }
      return status.ok() && answer == pb::OK;
    }
    if (!status.ok()) {
      if (status.error_code() == grpc::StatusCode::DEADLINE_EXCEEDED) {
        tally_.Fail(
            Sprintf("no answer within %dms (%q)", deadline.count(), w.content.substr(0, 20)));
      } else {
        tally_.Fail("call failed: " + status.error_message());
      }
      // An RPC failure is counted under its numeric code, for example "rpc 14" for UNAVAILABLE,
      // apart from the statuses that the daemon itself answers with.
      tally_.Status("rpc " + std::to_string(status.error_code()));
      return false;
    }
    tally_.Status(StatusName(answer));
    if (answer != pb::OK) {
      if (errors.empty() || errors[0].empty()) {
        tally_.Fail(StatusName(answer) + " answer without an error text");
      }
      if (answer == pb::FATAL && !errors.empty()) tally_.Fatal(errors[0]);
    }
    // What the content asked for decides which answers are right.
    switch (w.kind) {
      // FATAL passes here as well as ERROR, since the driver may be killed, or none may be free,
      // before the content is acted on.
      case Work::kError:
        if (answer == pb::OK) tally_.Fail("\"error\" content answered OK");
        break;
      case Work::kFatal:
      case Work::kExit:
        if (answer != pb::FATAL)
          tally_.Fail("\"fatal\" or \"exit\" content answered " + StatusName(answer));
        break;
      // FATAL is not a failure for these kinds: the killed drivers, the full pools and the stopped
      // registry all make it a legitimate answer. ERROR is one, because nothing in the content
      // asks for it. tree_ok can be false only after an OK answer, so it does not punish a FATAL.
      default:
        if (answer == pb::ERROR) tally_.Fail("plain content answered ERROR");
        if (!tree_ok) tally_.Fail("an answer that does not belong to its request");
    }
    return answer == pb::OK;
  }

  // Empty content must come back with no tree at all, which is why it is tested before the root is
  // read. For big content the token's length is enough. For the rest the root must name the
  // language asked for and have one child per line, in order, so that a mix-up between drivers or
  // requests shows.
  static bool TreeMatches(const pb::ParseResponse& resp, const std::string& language,
                          const Work& w) {
    if (w.kind == Work::kEmpty) return !resp.has_uast();
    const auto& root = resp.uast();
    auto lang = root.properties().find("language");
    if (lang == root.properties().end() || lang->second != language) return false;
    if (w.kind == Work::kBig) return root.token().size() == 100000;
    std::vector<std::string> lines = Lines(w.content);
    if (root.children_size() != static_cast<int>(lines.size())) return false;
    for (size_t i = 0; i < lines.size(); ++i) {
      if (root.children(static_cast<int>(i)).token() != lines[i]) return false;
    }
    return true;
  }

  std::vector<ctl::DriverInstanceState> Instances() {
    // Dials anew on each call, so no control connection stays open between calls to add to the
    // daemon's descriptors. On failure it records the reason and returns an empty list, which
    // callers cannot tell from a daemon without instances.
    auto conn = rpc::Dial("unix", daemon_->ControlSocket());
    if (!conn) {
      tally_.Fail("control dial: " + conn.error().Text());
      return {};
    }
    const rpc::Client stub(*conn);
    grpc::ClientContext ctx;
    ctx.set_deadline(std::chrono::system_clock::now() + Deadline(milliseconds(0), o_.slack));
    ctl::DriverInstanceStatesResponse resp;
    grpc::Status status = stub.Call(quorle::control::kDriverInstanceStates, &ctx, {}, &resp);
    if (!status.ok()) {
      tally_.Fail("control call: " + status.error_message());
      return {};
    }
    return {resp.state().begin(), resp.state().end()};
  }

  int64_t RunningInstances() {
    int64_t n = 0;
    for (const auto& i : Instances()) n += i.status() == ctl::RUNNING;
    return n;
  }

  // Every language answers once; then the baseline figures are taken.
  bool Warm() {
    auto stub = Client();
    if (!stub) {
      tally_.Fail("cannot dial the parse socket");
      return false;
    }
    // Asking for each language first makes the baseline include drivers that are already installed
    // and started, so their cost does not count as growth later.
    for (const auto& lang : kLanguages) {
      Work w{Work::kPlain, "warm up\n", milliseconds(0)};
      if (!Call(*stub, lang, w)) {
        tally_.Fail("warm-up request for " + lang + " failed: " + Tail(daemon_->Log()));
        return false;
      }
    }
    // Let the connections settle before the baseline.
    std::this_thread::sleep_for(std::chrono::seconds(1));
    // `stub` is still open here, so the baseline includes one client connection.
    auto s = Sample(pid_);
    if (!s) {
      tally_.Fail("cannot read the daemon's /proc entries");
      return false;
    }
    warm_ = *s;
    warm_instances_ = RunningInstances();
    return true;
  }

  void Load() {
    // The pools may hold up to one instance per CPU for each language ever asked for.
    const int64_t cpus = daemon::DefaultMaxInstancesPerDriver();
    const int64_t pools = static_cast<int64_t>(kLanguages.size() + spares_.size());
    rss_bound_kib_ = warm_.rss_kib + o_.rss_growth_mib * 1024;
    // Without a set limit, the allowance is one descriptor per client, 32 spare and 4 for each
    // instance the pools may hold. With 8 clients, 3 languages, 3 spares and 4 instances per pool
    // that is 8 + 32 + 4 × 6 × 4 = 136 above the warm figure.
    fd_bound_ = warm_.fds + (o_.fd_growth > 0 ? o_.fd_growth : o_.clients + 32 + 4 * pools * cpus);
    tally_.With([&](Summary& s) {
      s.rss_warm_kib = warm_.rss_kib;
      s.fds_warm = warm_.fds;
      s.rss_bound_kib = rss_bound_kib_;
      s.fds_bound = fd_bound_;
    });

    std::vector<std::thread> threads;
    threads.emplace_back([this] { Sampler(); });
    for (int i = 0; i < o_.clients; ++i) threads.emplace_back([this, i] { ClientLoop(i); });
    threads.emplace_back([this] { Killer(); });
    threads.emplace_back([this] { Bursts(); });
    threads.emplace_back([this] { Malformed(); });
    threads.emplace_back([this] { Restarts(); });
    // This thread sleeps through the load and then stops the others. Each loop finishes the round
    // it is in before it looks at the stopper, so the joins can take as long as a whole burst or a
    // registry restart.
    load_stop_.Wait(o_.duration);
    load_stop_.Stop();
    for (auto& t : threads) t.join();
    int64_t peak;
    {
      // The peak is copied out first so that seen_mu_ is not taken inside With, which would
      // reverse the order of the two locks.
      base::MutexLock lock(seen_mu_);
      peak = instances_peak_;
    }
    tally_.With([&](Summary& s) {
      // The count is taken before Recover. It includes the warm-up requests but not the recovery
      // ones, although the answers to those are still counted by status.
      s.requests = requests_;
      s.client_cancels = cancels_;
      s.instances_peak = peak;
    });
    Recover();
  }

  void ClientLoop(int index) {
    // A fixed seed per client makes each one go through the same choices in every run, though not
    // with the same timing.
    std::mt19937_64 rng(1000 + index);
    auto stub = Client();
    if (!stub) {
      tally_.Fail("a client cannot dial the parse socket");
      return;
    }
    while (!load_stop_.Stopping()) {
      Work w = PickWork(rng);
      const std::string& lang = kLanguages[rng() % kLanguages.size()];
      Call(*stub, lang, w);
      // Counts the exits asked for, whatever the answer was; the request may have failed before it
      // reached a driver.
      if (w.kind == Work::kExit) tally_.Add(&driver_exits_);
    }
  }

  // Every 250 ms: memory, descriptors, descendants and mounts.
  void Sampler() {
    int64_t n = 0;
    // The body runs before the first wait, so even a very short load gets one sample.
    do {
      auto s = Sample(pid_);
      if (!s) {
        tally_.Fail("the daemon vanished during the run");
        return;
      }
      ++n;
      tally_.With([&](Summary& sum) {
        sum.rss_peak_kib = std::max(sum.rss_peak_kib, s->rss_kib);
        sum.fds_peak = std::max(sum.fds_peak, s->fds);
        sum.samples = n;
      });
      if (s->rss_kib > rss_bound_kib_) {
        // The text names the bound and not the reading, so repeated breaches merge into one line
        // with a count.
        tally_.Fail(Sprintf("RSS above the bound of %d KiB", rss_bound_kib_));
      }
      if (s->fds > fd_bound_) tally_.Fail(Sprintf("descriptors above the bound of %d", fd_bound_));
      // Walking the process tree costs more than the two readings, so it is done on every fourth
      // sample, about once a second. The start time is stored with the PID so that Shutdown does
      // not mistake a later process with the same PID for a leftover.
      if (n % 4 == 0) {
        base::MutexLock lock(seen_mu_);
        for (const auto& p : Descendants(pid_)) seen_.insert({p.pid, p.start});
      }
    } while (load_stop_.Wait(milliseconds(250)));
  }

  // Kills a random running driver with SIGKILL.
  void Killer() {
    std::mt19937_64 rng(7);
    while (load_stop_.Wait(o_.kill_every)) {
      auto instances = Instances();
      int64_t running = 0;
      std::vector<pid_t> targets;
      for (const auto& i : instances) {
        // An instance that is not running or lists no process gives nothing to kill, and it is
        // left out of the peak too. The IDs gathered here let DriversById find drivers after the
        // daemon has gone.
        if (i.status() != ctl::RUNNING || i.processes().empty()) continue;
        ++running;
        targets.push_back(static_cast<pid_t>(i.processes(0)));
        base::MutexLock lock(seen_mu_);
        ids_.insert(i.id());
      }
      {
        base::MutexLock lock(seen_mu_);
        instances_peak_ = std::max(instances_peak_, running);
      }
      if (targets.empty()) continue;
      pid_t victim = targets[rng() % targets.size()];
      if (kill(victim, SIGKILL) == 0) tally_.Add(&kills_);
    }
  }

  // More sleepers than a pool can hold at once, each longer than the pool's time-out: the
  // requests behind them must be refused in time, not hang.
  void Bursts() {
    int round = 0;
    while (load_stop_.Wait(o_.burst_every)) {
      const std::string& lang = kLanguages[round++ % kLanguages.size()];
      // With 4 instances per pool this starts 6 sleepers, so at least the excess must queue. Each
      // sleeps 1 s longer than the pool's time-out, so a waiting request can reach that time-out
      // before an instance is free. Call accepts the FATAL answer that follows, and the tally
      // counts it as a pool time-out.
      const int n = static_cast<int>(daemon::DefaultMaxInstancesPerDriver()) + 2;
      const milliseconds own =
          std::chrono::duration_cast<milliseconds>(kPoolTimeout) + milliseconds(1000);
      std::vector<std::thread> sleepers;
      for (int i = 0; i < n; ++i) {
        sleepers.emplace_back([&, i] {
          auto stub = Client();
          if (!stub) return tally_.Fail("a burst client cannot dial");
          Work w{Work::kSleep, Sprintf("sleep %d\n", own.count()), own};
          if (i == 0) {
            // One caller gives up long before the driver is done.
            Call(*stub, lang, w, milliseconds(200));
          } else {
            auto start = Clock::now();
            bool ok = Call(*stub, lang, w);
            Log(Sprintf("burst on %s: %s after %.1f s", lang, ok ? "OK" : "not OK",
                        std::chrono::duration<double>(Clock::now() - start).count()));
          }
        });
      }
      // The sleepers hold references to locals of this round, so they must be joined before it
      // ends. The next interval starts only after that, so bursts do not overlap.
      for (auto& t : sleepers) t.join();
    }
  }

  // Malformed and oversized messages, in turn.
  void Malformed() {
    std::mt19937_64 rng(11);
    int round = 0;
    while (load_stop_.Wait(o_.malformed_every)) {
      switch (round++ % 5) {
        case 0:
          GarbageMessage(rng);
          break;
        case 1:
          GarbageStream(rng);
          break;
        case 2:
          InvalidUtf8();
          break;
        case 3:
          OversizedRequest();
          break;
        case 4:
          OversizedAnswer();
          break;
      }
    }
  }

  std::string RandomBytes(std::mt19937_64& rng, size_t n) {
    std::string s(n, '\0');
    for (char& c : s) c = static_cast<char>(rng());
    return s;
  }

  // A gRPC call whose payload is not a protobuf message: refused with a status, in time.
  void GarbageMessage(std::mt19937_64& rng) {
    tally_.Add(&malformed_);
    auto conn = rpc::Dial("unix", daemon_->ParseSocket());
    if (!conn) return tally_.Fail("malformed: dial: " + conn.error().Text());
    const rpc::Client stub(*conn);
    grpc::ClientContext ctx;
    ctx.set_deadline(std::chrono::system_clock::now() + Deadline(milliseconds(0), o_.slack));
    // A field 3 whose length runs past the end of the message, then random bytes.
    std::string payload = "\x1a\x7f" + RandomBytes(rng, 40);
    // 0x1a is (3 << 3) | 2, a length-delimited field 3, and 0x7f promises 127 bytes where 40
    // follow. The message is therefore broken whatever the random bytes are.
    grpc::Slice slice(payload);
    grpc::ByteBuffer req(&slice, 1);
    grpc::ByteBuffer resp;
    // CallBytes sends the buffer as it is; the typed call would serialize a message and could not
    // produce this payload.
    grpc::Status status = stub.CallBytes(quorle::protocol::kParse.path, &ctx, req, &resp);
    if (status.error_code() == grpc::StatusCode::DEADLINE_EXCEEDED) {
      tally_.Fail("malformed message: no answer in time");
    } else if (status.ok()) {
      tally_.Fail("malformed message: answered OK");
    } else {
      tally_.Status("refused (malformed)");
    }
  }

  // Random bytes straight on the socket, not even HTTP/2: the daemon must drop the connection.
  void GarbageStream(std::mt19937_64& rng) {
    tally_.Add(&malformed_);
    int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return tally_.Fail("garbage: socket");
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::string path = daemon_->ParseSocket();
    std::snprintf(addr.sun_path, sizeof addr.sun_path, "%s", path.c_str());
    if (connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
      close(fd);
      return tally_.Fail("garbage: connect: " + std::string(strerror(errno)));
    }
    std::string junk = RandomBytes(rng, 4096);
    // The result does not matter, as the daemon may close before it has read everything; the
    // verdict comes from the read side. MSG_NOSIGNAL keeps a closed peer from ending the soak with
    // SIGPIPE.
    [[maybe_unused]] ssize_t w = send(fd, junk.data(), junk.size(), MSG_NOSIGNAL);
    // Read until the daemon closes; give it the usual time.
    auto until = Clock::now() + Deadline(milliseconds(0), o_.slack);
    bool closed = false;
    char buf[4096];
    while (!closed && Clock::now() < until) {
      pollfd p{fd, POLLIN, 0};
      int left =
          static_cast<int>(std::chrono::duration_cast<milliseconds>(until - Clock::now()).count());
      // The time may run out between the loop's test and this line. A negative time-out would make
      // poll wait without limit, so the wait is at least 1 ms.
      if (poll(&p, 1, std::max(left, 1)) <= 0) continue;
      ssize_t n = read(fd, buf, sizeof buf);
      // Bytes the daemon sends before closing are read and thrown away. End of file (0) and an
      // error such as a reset (-1) both count as closed.
      closed = n <= 0;
    }
    close(fd);
    if (!closed) {
      tally_.Fail("garbage on the socket: connection kept open");
    } else {
      tally_.Status("dropped (garbage)");
    }
  }

  // Content that is not UTF-8 in a proto3 string field.
  void InvalidUtf8() {
    tally_.Add(&malformed_);
    auto stub = Client();
    if (!stub) return tally_.Fail("invalid UTF-8: cannot dial");
    // 0xff and 0xfe never occur in UTF-8, and 0xc3 opens a two-byte sequence that 0x28 cannot
    // continue. The request does not go through Call, which would record a refusal as a failure,
    // while here a refusal and an answer are both fine if they come in time.
    Work w{Work::kNative, "\xff\xfe bad \xc3\x28\n", milliseconds(0)};
    grpc::ClientContext ctx;
    ctx.set_deadline(std::chrono::system_clock::now() + Deadline(milliseconds(0), o_.slack));
    pb::ParseRequest req;
    req.set_language(kLanguages[0]);
    req.set_content(w.content);
    pb::ParseResponse resp;
    tally_.Add(&requests_);
    grpc::Status status = stub->Call(quorle::protocol::kParse, &ctx, req, &resp);
    if (status.error_code() == grpc::StatusCode::DEADLINE_EXCEEDED) {
      return tally_.Fail("invalid UTF-8: no answer in time");
    }
    if (!status.ok()) return tally_.Status("refused (invalid UTF-8)");
    tally_.Status(StatusName(resp.status()));
    if (resp.status() != pb::OK && (resp.errors_size() == 0 || resp.errors(0).empty())) {
      tally_.Fail("invalid UTF-8: failure without an error text");
    }
    if (resp.status() == pb::FATAL && resp.errors_size()) tally_.Fatal(resp.errors(0));
  }

  // A request above the daemon's message limit: refused by the RPC layer, in time.
  void OversizedRequest() {
    tally_.Add(&oversized_);
    auto stub = Client();
    if (!stub) return tally_.Fail("oversized: cannot dial");
    pb::ParseRequest req;
    req.set_language(kLanguages[1]);
    // The content alone is 1024 bytes above the 16 MiB limit, so the message exceeds it whatever
    // the other fields add. No answer but RESOURCE_EXHAUSTED passes.
    req.set_content(std::string((kMaxMessageMib << 20) + 1024, 'y'));
    grpc::ClientContext ctx;
    ctx.set_deadline(std::chrono::system_clock::now() + Deadline(milliseconds(0), o_.slack));
    pb::ParseResponse resp;
    grpc::Status status = stub->Call(quorle::protocol::kParse, &ctx, req, &resp);
    if (status.error_code() == grpc::StatusCode::RESOURCE_EXHAUSTED) {
      tally_.Status("refused (oversized)");
    } else if (status.error_code() == grpc::StatusCode::DEADLINE_EXCEEDED) {
      tally_.Fail("oversized request: no answer in time");
    } else {
      tally_.Fail("oversized request: answered " +
                  (status.ok() ? StatusName(resp.status()) : status.error_message()));
    }
  }

  // A driver answer above what the daemon takes from drivers: FATAL with a text, in time.
  void OversizedAnswer() {
    tally_.Add(&oversized_);
    auto stub = Client();
    if (!stub) return tally_.Fail("oversized answer: cannot dial");
    // Asks for 17 × 1048576 = 17825792 bytes, while the "big 100000" of the normal load stays far
    // below the limit. The RPC itself must succeed, with the failure reported inside the answer.
    Work w{Work::kFatal, Sprintf("big %d\n", kBigAnswer), milliseconds(0)};
    tally_.Add(&requests_);
    grpc::ClientContext ctx;
    ctx.set_deadline(std::chrono::system_clock::now() + Deadline(milliseconds(0), o_.slack));
    pb::ParseRequest req;
    req.set_language(kLanguages[2]);
    req.set_content(w.content);
    pb::ParseResponse resp;
    grpc::Status status = stub->Call(quorle::protocol::kParse, &ctx, req, &resp);
    if (!status.ok())
      return tally_.Fail("oversized answer: call failed: " + status.error_message());
    tally_.Status(StatusName(resp.status()));
    if (resp.status() != pb::FATAL || resp.errors_size() == 0 || resp.errors(0).empty()) {
      tally_.Fail("oversized answer: not FATAL with a text");
    } else {
      tally_.Fatal(resp.errors(0));
    }
  }

  // Stops the registry around the first install of a spare language, then starts it again:
  // requests meanwhile fail with a text, and after the restart the language installs.
  void Restarts() {
    size_t next = 0;
    while (load_stop_.Wait(o_.restart_every)) {
      auto stub = Client();
      if (!stub) return tally_.Fail("restarts: cannot dial");
      if (next < spares_.size()) {
        const std::string lang = spares_[next++];
        Work w{Work::kPlain, "first\n", milliseconds(0)};
        // The first request installs; the registry goes away while it may be under way.
        std::thread first([&] {
          auto s = Client();
          if (s) Call(*s, lang, w);
        });
        // `next` is already one ahead, so the pause is 90 ms for the first spare, 130 ms for the
        // second and so on. The registry thus goes away at a different point of each install.
        std::this_thread::sleep_for(milliseconds(50 + next * 40));
        registry_->Stop();
        // Joined before the registry returns, so the first request has to end, one way or the
        // other, without its help.
        first.join();
        Call(*stub, lang, w);  // installed already, or failing with a text
        try {
          registry_->Start();
        } catch (const std::exception& e) {
          return tally_.Fail(std::string("registry restart: ") + e.what());
        }
        tally_.Add(&restarts_);
        // With the registry back, an earlier failed install must not stick: this request has to be
        // answered OK.
        if (!Call(*stub, lang, w)) tally_.Fail("language " + lang + " not served after restart");
        base::MutexLock lock(seen_mu_);
        // Recover asks for these languages again. One whose registry did not come back is not
        // added, since the method has returned by then.
        served_.push_back(lang);
      } else {
        registry_->Stop();
        try {
          registry_->Start();
        } catch (const std::exception& e) {
          return tally_.Fail(std::string("registry restart: ") + e.what());
        }
        tally_.Add(&restarts_);
      }
    }
  }

  // After the chaos every language answers OK, within the usual deadline.
  void Recover() {
    auto stub = Client();
    if (!stub) return tally_.Fail("recovery: cannot dial");
    std::vector<std::string> langs = kLanguages;
    {
      base::MutexLock lock(seen_mu_);
      langs.insert(langs.end(), served_.begin(), served_.end());
    }
    for (const auto& lang : langs) {
      Work w{Work::kPlain, "recovered\nafter the chaos\n", milliseconds(0)};
      if (!Call(*stub, lang, w)) tally_.Fail("language " + lang + " did not recover");
    }
    // Closes this last connection, so that the daemon can release its descriptor before the count
    // below.
    stub.reset();
    // With no client connected and the pools idle, the descriptors are back near the baseline.
    std::this_thread::sleep_for(std::chrono::seconds(2));
    int64_t instances = RunningInstances();
    auto s = Sample(pid_);
    if (!s) return tally_.Fail("the daemon vanished after the run");
    // Drivers started since the warm-up may still run and hold descriptors, so each extra instance
    // allows 4 more. With 40 descriptors and 3 instances at the warm-up and 8 instances now, the
    // bound is 40 + 16 + 4 × 5 = 76. Fewer instances than before do not lower it.
    int64_t bound = warm_.fds + 16 + 4 * std::max<int64_t>(0, instances - warm_instances_);
    tally_.With([&](Summary& sum) {
      sum.rss_end_kib = s->rss_kib;
      sum.fds_end = s->fds;
      sum.fds_end_bound = bound;
    });
    if (s->fds > bound) {
      std::string kinds;
      for (const auto& [kind, n] : DescriptorKinds(pid_)) kinds += Sprintf(" %s×%d", kind, n);
      tally_.Fail(Sprintf("descriptors after the run: %d, more than %d:%s", s->fds, bound, kinds));
    }
  }

  // SIGTERM, exit 0, and nothing left behind.
  void Shutdown() {
    {
      // The last look has to come before SIGTERM: afterwards the control socket no longer answers,
      // and orphaned drivers have another parent, so they could not be traced to the daemon.
      // Instances runs under this lock, so it must not take seen_mu_ itself.
      base::MutexLock lock(seen_mu_);
      for (const auto& p : Descendants(pid_)) seen_.insert({p.pid, p.start});
      for (const auto& i : Instances()) ids_.insert(i.id());
    }
    const auto start = Clock::now();
    kill(pid_, SIGTERM);
    bool exited = daemon_->WaitExit(std::chrono::seconds(60));
    double took = std::chrono::duration<double>(Clock::now() - start).count();
    // The status is -1 when the daemon did not exit in time, so the summary does not show 0 for
    // it.
    int status = exited ? daemon_->ExitStatus() : -1;
    if (!exited) tally_.Fail("quorled did not exit within 60 s of SIGTERM");
    if (exited && status != 0) {
      tally_.Fail(Sprintf("quorled exited with %d: %s", status, Tail(daemon_->Log())));
    }
    int64_t drivers = 0;
    {
      // The two searches complement each other: seen_ knows the descendants the samples caught,
      // whatever their command, and DriversById finds drivers that lived between samples but whose
      // instance ID is known.
      base::MutexLock lock(seen_mu_);
      for (const auto& [pid, start_time] : seen_) {
        if (Alive({pid, start_time})) ++drivers;
      }
      drivers += DriversById();
    }
    auto mounts = MountsUnder(storage_);
    auto sockets = SocketsUnder(home_);
    if (drivers) tally_.Fail(Sprintf("%d processes of the daemon outlived it", drivers));
    if (!mounts.empty()) tally_.Fail("mounts left under the storage: " + mounts[0]);
    if (!sockets.empty()) tally_.Fail("sockets left bound: " + sockets[0]);
    // A socket file stays on disk after its socket is closed unless someone unlinks it, so the
    // search for bound sockets above would not find it.
    for (const auto& path : {daemon_->ParseSocket(), daemon_->ControlSocket()}) {
      if (fs::exists(path)) tally_.Fail("socket file left: " + path);
    }
    tally_.With([&](Summary& s) {
      s.exit_status = status;
      s.shutdown_seconds = took;
      s.drivers_left = drivers;
      s.mounts_left = static_cast<int64_t>(mounts.size());
      s.sockets_left = static_cast<int64_t>(sockets.size());
      s.kills = kills_;
      s.driver_exits = driver_exits_;
      s.malformed = malformed_;
      s.oversized = oversized_;
      s.registry_restarts = restarts_;
    });
  }

  // Driver processes anywhere on the machine that carry an instance ID of this daemon in their
  // command line (their --log-fields).
  int64_t DriversById() REQUIRES(seen_mu_) {
    if (ids_.empty()) return 0;
    int64_t n = 0;
    std::error_code ec;
    for (auto it = fs::directory_iterator("/proc", ec); !ec && it != fs::directory_iterator();
         it.increment(ec)) {
      // The arguments in cmdline are separated by NUL bytes, so the file is read whole into a
      // string and searched as such. A process that has gone or cannot be read gives an empty
      // string, which the path test skips.
      std::ifstream in(it->path() / "cmdline", std::ios::binary);
      std::string cmd((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
      if (cmd.rfind("/opt/driver/bin/driver", 0) != 0) continue;
      for (const auto& id : ids_) {
        if (cmd.find(id) != std::string::npos) {
          ++n;
          // One matching ID is enough; going on could count the same process twice.
          break;
        }
      }
    }
    return n;
  }

  const Options o_;
  Tally tally_;
  Stopper load_stop_;
  std::unique_ptr<runtime::testing::Registry> registry_;
  std::unique_ptr<TrustedRegistry> trust_;
  std::unique_ptr<Quorled> daemon_;
  std::vector<std::string> spares_;
  std::string storage_, home_;
  pid_t pid_ = -1;
  ProcessId daemon_id_;
  ProcessSample warm_;
  int64_t warm_instances_ = 0;
  // Written in Load before the threads start and not changed afterwards, so the sampler reads them
  // without a lock.
  int64_t rss_bound_kib_ = 0, fd_bound_ = 0;

  // Counters, changed through the tally's lock.
  int64_t requests_ = 0, cancels_ = 0, kills_ = 0, driver_exits_ = 0, malformed_ = 0,
          oversized_ = 0, restarts_ = 0;

  base::Mutex seen_mu_;
  // Pairs of PID and start time. ProcessId defines equality but no order, which a set needs.
  std::set<std::pair<pid_t, uint64_t>> seen_ GUARDED_BY(seen_mu_);
  std::set<std::string> ids_ GUARDED_BY(seen_mu_);
  std::vector<std::string> served_ GUARDED_BY(seen_mu_);
  int64_t instances_peak_ GUARDED_BY(seen_mu_) = 0;
};

std::string Mib(int64_t kib) { return Sprintf("%.1f MiB", kib / 1024.0); }

}  // namespace

std::string Summary::Text(const Options& o) const {
  std::ostringstream out;
  auto line = [&](const std::string& label, const std::string& value) {
    out << Sprintf("%-18s %s\n", label, value);
  };
  line("run", Sprintf("%.0f s in all; load %d s, %d clients, %d languages", seconds,
                      o.duration.count(), o.clients, kLanguages.size()));
  line("requests", std::to_string(requests));
  std::string statuses;
  for (const auto& [status, n] : by_status) statuses += Sprintf("%s %d, ", status, n);
  // Each entry ends in ", ", so the last two characters are dropped; an empty list has nothing to
  // cut and prints "none".
  line("answers", statuses.empty() ? "none" : statuses.substr(0, statuses.size() - 2));
  for (const auto& [text, n] : fatal_texts) line("  FATAL", Sprintf("%d × %q", n, text));
  line("chaos", Sprintf("%d SIGKILLs, %d driver exits asked for, %d pool time-outs, "
                        "%d client cancels, %d malformed, %d oversized, %d registry restarts",
                        kills, driver_exits, pool_timeouts, client_cancels, malformed, oversized,
                        registry_restarts));
  line("memory (RSS)",
       Sprintf("warm %s, peak %s, after the run %s; bound %s (warm + %d MiB)", Mib(rss_warm_kib),
               Mib(rss_peak_kib), Mib(rss_end_kib), Mib(rss_bound_kib), o.rss_growth_mib));
  line("descriptors",
       Sprintf("warm %d, peak %d (bound %d), after the run %d (bound %d); "
               "%d samples, up to %d instances running",
               fds_warm, fds_peak, fds_bound, fds_end, fds_end_bound, samples, instances_peak));
  line("shutdown", Sprintf("exit status %d after %.1f s; left behind: %d driver processes, "
                           "%d mounts, %d sockets",
                           exit_status, shutdown_seconds, drivers_left, mounts_left, sockets_left));
  for (const auto& f : failures) line("FAILED", f);
  // The verdict rests on the recorded failures alone, so a new check must call Fail to affect it;
  // figures in the summary do not.
  line("result", failures.empty() ? "PASS" : "FAIL");
  return out.str();
}

Summary Run(const Options& options) { return Run_(options).Go(); }

}  // namespace quorle::soak

/*
 * Parses a list of files on worker threads and writes each report as soon as it is ready, so
 * output follows completion order, not list order. RunBatch builds a Run, whose workers claim
 * files through a shared atomic index, read them, settle the language and call the client.
 * Counting and writing happen under one mutex, shared with an optional thread that draws a status
 * line. Go joins the workers before it closes the counts, and the status thread before it returns
 * the summary.
 */
#include "cli/quorle/batch.h"

#include <google/protobuf/util/json_util.h>

#include <chrono>
#include <condition_variable>
#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>
#include <thread>

#include "base/format/format.h"
#include "base/mutex.h"
#include "cli/quorle/native_tree.h"
#include "lanqo/lanqo.h"

namespace quorle::cli {
namespace {

using Clock = std::chrono::steady_clock;

errors::Result<std::string> ReadAll(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return errors::Fail(errors::Error::Errno(errno, "open " + path));
  std::ostringstream s;
  s << in.rdbuf();
  if (in.bad()) return errors::Fail(errors::Error::Errno(errno, "read " + path));
  return s.str();
}

// The shared state of a run: the next file to start, the counts, and the output.
class Run {
 public:
  Run(Client& client, const std::vector<FileEntry>& files, const BatchOptions& options,
      std::FILE* out, std::FILE* err, const std::atomic<bool>& stop)
      : client_(client), files_(files), options_(options), out_(out), err_(err), stop_(stop) {
    // No other thread uses the object yet, so the guarded summary can be filled in without the
    // lock.
    summary_.total = files.size();
    summary_.counts_matches = static_cast<bool>(options.reporter);
  }

  Summary Go() {
    const auto start = Clock::now();
    std::thread progress;
    if (options_.progress) progress = std::thread([this, start] { Progress(start); });
    {
      // The jthreads join at the closing brace of this block, so claimed files are counted before
      // the totals below are taken.
      std::vector<std::jthread> workers;
      // Never more workers than files, and never fewer than one: 8 jobs for 3 files give 3, and an
      // empty list gives one worker that returns at once.
      const int jobs = std::max(1, std::min<int>(options_.jobs, static_cast<int>(files_.size())));
      for (int i = 0; i < jobs; ++i) workers.emplace_back([this] { Work(); });
    }
    Summary summary;
    {
      base::MutexLock lock(mu_);
      // Set under mu_ before the signal, so the status thread either sees it in its predicate or
      // is already waiting and gets woken.
      finished_ = true;
      summary_.seconds = std::chrono::duration<double>(Clock::now() - start).count();
      summary_.not_started = summary_.total - summary_.Done();
      // Judged by the files left over, not by stop_: a stop request that leaves none over does not
      // mark the run as interrupted.
      summary_.interrupted = summary_.not_started > 0;
      summary = summary_;
    }
    wake_.notify_all();
    if (progress.joinable()) progress.join();
    std::fflush(out_);
    return summary;
  }

 private:
  void Work() {
    for (;;) {
      // Looked at only before a claim, so a stop request does not cut short a file that a worker
      // has already taken.
      if (stop_.load()) return;
      size_t i = next_.fetch_add(1);
      if (i >= files_.size()) return;
      One(files_[i]);
    }
  }

  void One(const FileEntry& file) {
    auto content = ReadAll(file.path);
    Outcome outcome;
    std::string language = options_.language;
    if (!content) {
      outcome.status = "failed";
      outcome.errors.push_back(content.error().Text());
    } else if (file.walked && lanqo::IsBinary(*content)) {
      // Only entries marked walked are dropped as binary, and they get no report; a binary file
      // without that mark is still parsed.
      base::MutexLock lock(mu_);
      ++summary_.skipped;
      return;
    } else {
      if (language.empty()) language = PoolKey(lanqo::GetLanguage(file.path, *content));
      outcome = client_.Parse(file.path, language, *content, options_.native);
    }
    Report report;
    if (options_.reporter) {
      // Runs without mu_, so several workers can be in the reporter at once; it must guard any
      // state it shares.
      report = options_.reporter(file, language, outcome);
    } else {
      report.text = ParseLine(file, language, outcome, options_.native, options_.tree);
    }

    base::MutexLock lock(mu_);
    if (outcome.status == "ok") {
      ++summary_.ok;
    } else if (outcome.status == "error") {
      ++summary_.error;
    } else if (outcome.status == "fatal") {
      ++summary_.fatal;
    } else {
      // Takes in files that could not be read, as well as any status not named above.
      ++summary_.failed;
    }
    summary_.matches += report.matches;
    // Wipes the status line so that the report does not run into it on a shared terminal. Clearing
    // drawn_ spares later reports the erase until Progress draws again.
    if (drawn_) {
      std::fputs("\r\033[K", err_);
      drawn_ = false;
    }
    // Each line goes out whole as soon as it is known, so a reader downstream sees progress.
    std::fwrite(report.text.data(), 1, report.text.size(), out_);
    std::fflush(out_);
  }

  // Redraws the status line a few times a second until the run ends, then clears it.
  void Progress(Clock::time_point start) {
    // Held through the whole loop except while WaitFor sleeps, which is when workers get to count
    // and write.
    base::MutexLock lock(mu_);
    for (;;) {
      if (lock.WaitFor(wake_, std::chrono::milliseconds(250),
                       [this]() REQUIRES(mu_) { return finished_; })) {
        if (drawn_) std::fputs("\r\033[K", err_);
        std::fflush(err_);
        return;
      }
      const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
      const size_t done = summary_.Done();
      const double rate = seconds > 0 ? static_cast<double>(done) / seconds : 0;
      const size_t errors = summary_.error + summary_.fatal + summary_.failed;
      std::string left = "?";
      // With 40 of 100 files done in 20 s the rate is 2 files/s, so the 60 left show as 30s. Until
      // a file is done the rate is 0 and the question mark stays.
      if (rate > 0) left = ShortDuration(static_cast<double>(summary_.total - done) / rate);
      std::string text =
          format::Sprintf("\r\033[K%d/%d files, %.1f files/s, %d errors, %s left%s", done,
                          summary_.total, rate, errors, left, stop_.load() ? " (stopping)" : "");
      std::fputs(text.c_str(), err_);
      std::fflush(err_);
      drawn_ = true;
    }
  }

  Client& client_;
  const std::vector<FileEntry>& files_;
  const BatchOptions& options_;
  std::FILE* out_;
  std::FILE* err_;
  const std::atomic<bool>& stop_;
  std::atomic<size_t> next_{0};

  base::Mutex mu_;                // also held for every write to out_ and err_ while the run goes
  std::condition_variable wake_;  // signalled when the run has finished
  Summary summary_ GUARDED_BY(mu_);
  bool finished_ GUARDED_BY(mu_) = false;
  bool drawn_ GUARDED_BY(mu_) = false;  // a status line is on the terminal
};

}  // namespace

std::string ParseLine(const FileEntry& file, const std::string& language, const Outcome& outcome,
                      bool native, bool tree) {
  nlohmann::ordered_json line;
  line["path"] = file.path;
  line["language"] = language;
  line["status"] = outcome.status;
  line["errors"] = outcome.errors;
  line["attempts"] = outcome.attempts;
  line["elapsed_ms"] = static_cast<double>(outcome.elapsed_ns) / 1e6;
  // Paths and error texts may hold bytes that are not UTF-8; the replace handler substitutes them,
  // where the default one would throw.
  std::string text = line.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
  if (tree) {
    std::string json;
    if (native && IsCompactTree(outcome.native) && nlohmann::json::accept(outcome.native)) {
      // JSON already: the line holds the tree itself, not a string of it.
      text.insert(text.size() - 1, ",\"native\":" + outcome.native);
    } else if (native) {
      // Anything else becomes an escaped JSON string, which keeps the line valid whatever the
      // native text holds.
      json = nlohmann::json(outcome.native)
                 .dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
      text.insert(text.size() - 1, ",\"native\":" + json);
    } else if (outcome.uast) {
      google::protobuf::util::JsonPrintOptions options;
      if (google::protobuf::util::MessageToJsonString(*outcome.uast, &json, options).ok()) {
        text.insert(text.size() - 1, ",\"uast\":" + json);
      }
    }
  }
  return text + "\n";
}

std::string Summary::Line() const {
  const double rate = seconds > 0 ? static_cast<double>(Done()) / seconds : 0;
  std::string line = format::Sprintf(
      "%d files in %.1fs (%.1f files/s): %d ok, %d error, %d fatal, %d failed, %d binary skipped",
      total, seconds, rate, ok, error, fatal, failed, skipped);
  if (counts_matches) line += format::Sprintf(", %d matches", matches);
  if (interrupted) line += format::Sprintf(", interrupted: %d not started", not_started);
  return line;
}

std::string ShortDuration(double seconds) {
  // Rounds before the unit is chosen, so 59.6 gives 1m00s rather than 60s; 3725 gives 1h02m05s.
  auto s = static_cast<int64_t>(seconds + 0.5);
  if (s < 60) return format::Sprintf("%ds", s);
  if (s < 3600) return format::Sprintf("%dm%02ds", s / 60, s % 60);
  return format::Sprintf("%dh%02dm%02ds", s / 3600, (s / 60) % 60, s % 60);
}

Summary RunBatch(Client& client, const std::vector<FileEntry>& files, const BatchOptions& options,
                 std::FILE* out, std::FILE* err, const std::atomic<bool>& stop) {
  Run run(client, files, options, out, err, stop);
  return run.Go();
}

}  // namespace quorle::cli

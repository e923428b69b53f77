// Batch parsing: many files through the daemon, `jobs` requests at a time.
//
// Each file is read, its language taken from --language or detected here (the same detection and
// pool key as quorled's, so the line can say which language was used), and sent; binary files
// found by walking a directory are skipped. What is written for a file is up to the run's
// `Report` (`quorle query` writes its matches); by default, one JSON object per file is written
// to `out` as soon as its answer is in, in completion order:
//
//   {"path":"src/a.py","language":"python","status":"ok","errors":[],"attempts":1,
//    "elapsed_ms":1.25,"uast":{...}}
//
// "status" is "ok", "error" or "fatal" (the daemon's answer) or "failed" (the file could not be
// read or the call failed after its retries); "uast" (or "native" for NativeParse: the tree itself
// when the driver answers the tree-sitter drivers' compact JSON, otherwise the driver's native
// tree text as a string) is present only when the tree is asked for. While `progress` is set a
// status line is redrawn on `err` (files done of total, files per second, errors so far, time
// left); a summary line ends every run.
//
// Stopping: once `stop` is set no further file is started, the requests in flight are awaited and
// written, and the run ends as interrupted.
#pragma once

#include <atomic>
#include <cstdio>
#include <functional>
#include <string>
#include <vector>

#include "cli/quorle/client.h"
#include "cli/quorle/walk.h"

namespace quorle::cli {

// What is written for one file: whole lines, each ended by a newline, and how many query matches
// they hold.
struct Report {
  std::string text;
  size_t matches = 0;
};

// Makes the report of one file from its answer (the outcome's tree may be taken). Called from
// several threads at once.
using Reporter =
    std::function<Report(const FileEntry& file, const std::string& language, Outcome& outcome)>;

struct BatchOptions {
  int jobs = 8;
  std::string language;
  bool native = false;
  bool tree = false;
  bool progress = false;
  // Empty: the parse line above. Set: its reports, and the summary counts their matches.
  Reporter reporter;
};

// The parse line of a file (see above), with the tree when `tree` is set.
std::string ParseLine(const FileEntry& file, const std::string& language, const Outcome& outcome,
                      bool native, bool tree);

struct Summary {
  size_t total = 0;
  size_t ok = 0, error = 0, fatal = 0, failed = 0, skipped = 0;
  // Matches of a run with a reporter; not counted otherwise.
  bool counts_matches = false;
  size_t matches = 0;
  // Files not started because the run was stopped.
  size_t not_started = 0;
  bool interrupted = false;
  double seconds = 0;

  size_t Done() const { return ok + error + fatal + failed + skipped; }
  // "12 files in 1.5s (8.0 files/s): 10 ok, 1 error, 1 fatal, 0 failed, 0 binary skipped",
  // then ", 40 matches" when they are counted, and ", interrupted: 3 not started" when stopped.
  std::string Line() const;
};

// Runs the batch; `out` and `err` are written from several threads, under one lock.
Summary RunBatch(Client& client, const std::vector<FileEntry>& files, const BatchOptions& options,
                 std::FILE* out, std::FILE* err, const std::atomic<bool>& stop);

// "1h2m3s", "4m05s", "7s": a whole-second duration for the progress line.
std::string ShortDuration(double seconds);

}  // namespace quorle::cli

// The process logger and its configuration.
//
// All of quorle's log output goes through one process-wide structured logger writing to standard
// error, one whole record per line, in a text form (full timestamps, colours always on) or a JSON
// form ("time", "level", "msg" and one member per field). Components log through `Process()`, or
// through a logger that carries fixed fields (`Process().With({{"language", "go"}})`).
//
// Loggers are safe to use from several threads. `LoggerFactory::Apply` configures the process
// logger and runs once at start-up, before any other thread exists; afterwards the process
// logger's configuration is only read.
#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/format/format.h"
#include "errors/error.h"

namespace quorle::server {

// Levels, most severe first; a logger at a level writes that level and every more severe one.
enum class Level { Panic = 0, Fatal = 1, Error = 2, Warning = 3, Info = 4, Debug = 5 };

// Parses a level name in any mix of cases: "panic", "fatal", "error", "warn" or "warning",
// "info", "debug". Fails with `not a valid log level: "<name>"` otherwise.
errors::Result<Level> ParseLevel(std::string_view name);
// "panic", "fatal", "error", "warning", "info" or "debug".
std::string_view LevelName(Level level);

enum class Format { Text, Json };

// Structured fields of a record, in the order they were added.
using Fields = std::vector<std::pair<std::string, nlohmann::json>>;

// A logger: a sink with a level, a form and fixed fields. Records are written whole.
class Logger {
 public:
  virtual ~Logger() = default;

  // Writes one record at `level` with the logger's fields and `extra` (extra wins on a clash).
  virtual void Log(Level level, std::string message, const Fields& extra = {}) = 0;
  // Whether a record at `level` would be written.
  virtual bool Enabled(Level level) const = 0;
  // A logger writing to the same sink, at the same level and form, with `fields` added.
  virtual std::shared_ptr<Logger> With(Fields fields) = 0;

  virtual Level level() const = 0;
  virtual Format format() const = 0;

  template <typename... Args>
  void Debugf(std::string_view f, const Args&... args) {
    if (Enabled(Level::Debug)) Log(Level::Debug, format::Sprintf(f, args...));
  }
  template <typename... Args>
  void Infof(std::string_view f, const Args&... args) {
    if (Enabled(Level::Info)) Log(Level::Info, format::Sprintf(f, args...));
  }
  template <typename... Args>
  void Warningf(std::string_view f, const Args&... args) {
    if (Enabled(Level::Warning)) Log(Level::Warning, format::Sprintf(f, args...));
  }
  template <typename... Args>
  void Errorf(std::string_view f, const Args&... args) {
    if (Enabled(Level::Error)) Log(Level::Error, format::Sprintf(f, args...));
  }
  // Writes the record, then ends the process with exit status 1.
  template <typename... Args>
  [[noreturn]] void Fatalf(std::string_view f, const Args&... args) {
    Log(Level::Fatal, format::Sprintf(f, args...));
    ExitFatal();
  }

 private:
  [[noreturn]] static void ExitFatal();
};

// The process logger: level info, text form, standard error, until `LoggerFactory::Apply`.
Logger& Process();

// The three logging settings quorled takes from its options and passes on to every driver.
struct LoggerFactory {
  // A level name (see ParseLevel).
  std::string level;
  // Extra fields as the text of a JSON object, or empty.
  std::string fields;
  // "text" or "json", compared exactly.
  std::string format;

  // Configures the process logger with level, then format; fields is not used. A refused format
  // leaves the new level in force. Fails with the level's parse error or
  // `unknown logger format: "<format>"`.
  errors::Error Apply() const;

  // A new logger writing to standard error, separate from the process logger, configured with
  // level, format and fields. Fails as Apply does, or with the JSON decoder's error when fields is
  // not a JSON object.
  errors::Result<std::shared_ptr<Logger>> New() const;
};

// Where a logger's records go: one call per record, the line with its newline.
using LogWriter = std::function<void(std::string_view line)>;

// A logger writing to `writer` instead of standard error, for tests and tools.
std::shared_ptr<Logger> NewLoggerTo(LogWriter writer, server::Level level, server::Format format);

// Points the process logger at `writer` (nullptr: back to standard error). For tests only.
void SetProcessWriterForTesting(LogWriter writer);

}  // namespace quorle::server

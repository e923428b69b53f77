/*
 * Turns log calls into finished lines and passes them to a writer. A record is filtered by level,
 * its fields are merged with later keys replacing earlier ones, it is rendered as coloured text or
 * JSON, and it goes out under the logger's mutex. With hands back a light child that holds its own
 * fields and forwards to the root logger, so a later change of level, form or writer reaches
 * children that already exist. The process logger is one such root, created on first use and
 * reconfigured in place by Apply, while New and NewLoggerTo build independent ones.
 */
#include "sdk/server/logger.h"

#include <spdlog/sinks/stdout_sinks.h>

#include <chrono>
#include <cstdlib>
#include <ctime>

#include "base/mutex.h"

namespace quorle::server {
namespace {

// Indexed by the numeric value of Level, and ParseLevel casts an index back to a Level, so the
// order must match the enum.
constexpr std::string_view kLevelNames[] = {"panic", "fatal", "error", "warning", "info", "debug"};

// The stderr sink is shared by every logger of the process so that records from different
// loggers never interleave within a line.
LogWriter StderrWriter() {
  static auto sink = std::make_shared<spdlog::sinks::stderr_sink_mt>();
  return [](std::string_view line) {
    // The sink ends every record with its own newline.
    if (!line.empty() && line.back() == '\n') line.remove_suffix(1);
    spdlog::details::log_msg msg(spdlog::source_loc{}, "", spdlog::level::info,
                                 spdlog::string_view_t(line.data(), line.size()));
    // The pattern is cut down to the bare payload because the line already carries its own time
    // and level. The flag is shared by every writer returned here, and the pattern is set before
    // the first record is logged.
    static std::once_flag once;
    std::call_once(once, [] { sink->set_pattern("%v"); });
    sink->log(msg);
  };
}

// Local time to the second, followed by the zone offset: strftime's "+0200" is split after three
// characters into "+02:00", and "+0000" becomes "Z".
std::string Timestamp() {
  auto now = std::chrono::system_clock::now();
  std::time_t secs = std::chrono::system_clock::to_time_t(now);
  std::tm tm;
  localtime_r(&secs, &tm);
  char buf[64];
  std::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%S", &tm);
  char zone[8];
  std::strftime(zone, sizeof zone, "%z", &tm);
  std::string z = zone;
  if (z == "+0000") {
    z = "Z";
  } else if (z.size() == 5) {
    z = z.substr(0, 3) + ":" + z.substr(3);
  }
  return std::string(buf) + z;
}

// Text values are quoted when they would not read back as one word.
std::string TextValue(const nlohmann::json& v) {
  // Values other than strings appear as compact JSON, so the number 3 and the string "3" both
  // print as 3.
  if (!v.is_string()) return v.dump();
  const std::string& s = v.get_ref<const std::string&>();
  // An empty string is quoted too, since otherwise nothing would follow the equals sign. "1.5ms"
  // passes as it is, while "x y" gets quotes because of the space.
  bool plain = !s.empty();
  // unsigned char keeps isalnum's argument in its valid range and lets the c >= 0x80 test accept
  // UTF-8 bytes without quoting.
  for (unsigned char c : s) {
    if (!(std::isalnum(c) || c == '-' || c == '.' || c == '_' || c == '/' || c == '@' || c == '^' ||
          c == '+' || c == ':' || c >= 0x80)) {
      plain = false;
      break;
    }
  }
  return plain ? s : format::Quote(s);
}

// The root logger, which owns the writer. Instances must be held by a shared_ptr, as With calls
// shared_from_this to keep the root alive for its children.
class StructuredLogger : public Logger, public std::enable_shared_from_this<StructuredLogger> {
 public:
  StructuredLogger(LogWriter writer, Level level, Format format, Fields fields)
      : writer_(std::move(writer)), level_(level), format_(format), fields_(std::move(fields)) {}

  void Log(Level level, std::string message, const Fields& extra) override {
    if (!Enabled(level)) return;
    // Merges into a copy, keeping a key's first position but its last value: fields {app: x} with
    // extra {id: 1, app: y} give app=y, id=1. Duplicates inside extra are settled the same way,
    // which ChildLogger relies on.
    Fields all = fields_;
    for (const auto& [k, v] : extra) {
      bool replaced = false;
      for (auto& [ak, av] : all) {
        if (ak == k) {
          av = v;
          replaced = true;
        }
      }
      if (!replaced) all.emplace_back(k, v);
    }
    std::string line =
        format() == Format::Json ? Json(level, message, all) : Text(level, message, all);
    line += '\n';
    // The line is already rendered, so the lock covers just the writer call and formatting does
    // not hold up other threads.
    base::MutexLock lock(mu_);
    writer_(line);
  }

  bool Enabled(Level level) const override {
    // Lower numbers are more severe: at Info (4) a Warning (3) passes and a Debug (5) does not.
    return static_cast<int>(level) <= static_cast<int>(this->level());
  }

  std::shared_ptr<Logger> With(Fields fields) override {
    auto child = std::make_shared<ChildLogger>(shared_from_this(), std::move(fields));
    return child;
  }

  // Relaxed order is enough because each setting stands alone and no other data is published
  // through it.
  Level level() const override { return level_.load(std::memory_order_relaxed); }
  Format format() const override { return format_.load(std::memory_order_relaxed); }
  void SetLevel(Level level) { level_.store(level, std::memory_order_relaxed); }
  void SetFormat(Format format) { format_.store(format, std::memory_order_relaxed); }
  void SetWriter(LogWriter writer) {
    base::MutexLock lock(mu_);
    writer_ = std::move(writer);
  }

 private:
  // A view of a parent logger with more fields; follows the parent's level and form.
  class ChildLogger : public Logger {
   public:
    ChildLogger(std::shared_ptr<StructuredLogger> parent, Fields fields)
        : parent_(std::move(parent)), fields_(std::move(fields)) {}
    void Log(Level level, std::string message, const Fields& extra) override {
      if (extra.empty()) return parent_->Log(level, std::move(message), fields_);
      Fields all = fields_;
      // Plain concatenation may leave a key in the list twice; extra comes last, so the parent's
      // merge lets it win.
      all.insert(all.end(), extra.begin(), extra.end());
      parent_->Log(level, std::move(message), all);
    }
    bool Enabled(Level level) const override { return parent_->Enabled(level); }
    std::shared_ptr<Logger> With(Fields fields) override {
      Fields all = fields_;
      all.insert(all.end(), fields.begin(), fields.end());
      // Attaches to the root, not to this child, so a chain of With calls stays one hop deep at
      // the cost of copying the fields.
      return std::make_shared<ChildLogger>(parent_, std::move(all));
    }
    Level level() const override { return parent_->level(); }
    Format format() const override { return parent_->format(); }

   private:
    std::shared_ptr<StructuredLogger> parent_;
    Fields fields_;
  };

  static std::string Json(Level level, const std::string& message, const Fields& fields) {
    nlohmann::ordered_json obj;
    obj["time"] = Timestamp();
    obj["level"] = LevelName(level);
    obj["msg"] = message;
    for (const auto& [k, v] : fields) {
      // A field must not overwrite the record's own members, so a field "msg" is written as
      // "fields.msg".
      std::string key = (k == "time" || k == "msg" || k == "level") ? "fields." + k : k;
      obj[key] = v;
    }
    // Indent -1 keeps the record on a single line. The replace handler substitutes U+FFFD for
    // invalid UTF-8, where the default one would throw out of the log call.
    return obj.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
  }

  static std::string Text(Level level, const std::string& message, const Fields& fields) {
    // Both tables are indexed by Level, so they need one entry per level in enum order.
    static constexpr const char* kColors[] = {"31", "31", "31", "33", "36", "37"};
    static constexpr const char* kShort[] = {"PANI", "FATA", "ERRO", "WARN", "INFO", "DEBU"};
    const int i = static_cast<int>(level);
    const char* color = kColors[i];
    std::string line =
        std::string("\x1b[") + color + "m" + kShort[i] + "\x1b[0m[" + Timestamp() + "] " + message;
    for (const auto& [k, v] : fields) {
      line += std::string(" \x1b[") + color + "m" + k + "\x1b[0m=" + TextValue(v);
    }
    return line;
  }

  base::Mutex mu_;  // also orders whole records on the writer
  LogWriter writer_ GUARDED_BY(mu_);
  std::atomic<Level> level_;
  std::atomic<Format> format_;
  const Fields fields_;
};

std::shared_ptr<StructuredLogger>& ProcessLogger() {
  // The pointer is not reassigned, so references from Process and children from With stay attached
  // while the settings change.
  static auto logger =
      std::make_shared<StructuredLogger>(StderrWriter(), Level::Info, Format::Text, Fields{});
  return logger;
}

errors::Result<Format> ParseFormat(const std::string& name) {
  if (name == "json") return Format::Json;
  if (name == "text") return Format::Text;
  return errors::Fail(errors::Error::Plain(format::Sprintf("unknown logger format: %q", name)));
}

}  // namespace

errors::Result<Level> ParseLevel(std::string_view name) {
  std::string lower;
  for (char c : name) lower += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  // The table holds only "warning", so the short form is matched separately.
  if (lower == "warn") return Level::Warning;
  for (size_t i = 0; i < std::size(kLevelNames); ++i) {
    if (lower == kLevelNames[i]) return static_cast<Level>(i);
  }
  return errors::Fail(errors::Error::Plain(format::Sprintf("not a valid log level: %q", name)));
}

std::string_view LevelName(Level level) {
  int i = static_cast<int>(level);
  return i >= 0 && i < static_cast<int>(std::size(kLevelNames)) ? kLevelNames[i] : "unknown";
}

// Fatalf gets here even if its record was filtered out: a logger at Panic (0) drops Fatal (1), yet
// the process still exits.
void Logger::ExitFatal() { std::exit(1); }

Logger& Process() { return *ProcessLogger(); }

void SetProcessWriterForTesting(LogWriter writer) {
  ProcessLogger()->SetWriter(writer ? std::move(writer) : StderrWriter());
}

errors::Error LoggerFactory::Apply() const {
  auto parsed_level = ParseLevel(level);
  // A refused level returns before anything is stored, leaving the process logger as it was.
  if (!parsed_level) return parsed_level.error();
  ProcessLogger()->SetLevel(*parsed_level);
  auto form = ParseFormat(format);
  if (!form) return form.error();
  ProcessLogger()->SetFormat(*form);
  return {};
}

errors::Result<std::shared_ptr<Logger>> LoggerFactory::New() const {
  auto parsed_level = ParseLevel(level);
  if (!parsed_level) return errors::Fail(parsed_level.error());
  auto form = ParseFormat(format);
  if (!form) return errors::Fail(form.error());
  server::Fields parsed_fields;
  // Empty text means no fields and skips the parser, which would reject it.
  if (!fields.empty()) {
    nlohmann::ordered_json obj;
    try {
      obj = nlohmann::ordered_json::parse(fields);
    } catch (const nlohmann::json::exception& e) {
      return errors::Fail(errors::Error::Plain(std::string("invalid log fields: ") + e.what()));
    }
    if (!obj.is_object()) {
      return errors::Fail(errors::Error::Plain(
          quorle::format::Sprintf("invalid log fields: %s is not a JSON object", fields)));
    }
    // Top-level fields keep the order of the JSON text; converting to plain json sorts the keys of
    // nested objects.
    for (auto& [k, v] : obj.items()) parsed_fields.emplace_back(k, nlohmann::json(v));
  }
  return std::shared_ptr<Logger>(std::make_shared<StructuredLogger>(
      StderrWriter(), *parsed_level, *form, std::move(parsed_fields)));
}

std::shared_ptr<Logger> NewLoggerTo(LogWriter writer, server::Level level, server::Format format) {
  return std::make_shared<StructuredLogger>(std::move(writer), level, format, Fields{});
}

}  // namespace quorle::server

/*
 * Checks level parsing, the process logger's configuration and field handling by capturing the
 * written lines and, for JSON, parsing them back. An Error is true on failure, so ASSERT_FALSE
 * around Apply means it succeeded, whereas a Result is true when it holds a value. The process
 * logger is shared by the whole test binary, so the test that changes it ends by putting back the
 * stderr writer, info level and text form.
 */
#include "sdk/server/logger.h"

#include <gtest/gtest.h>

#include <mutex>

namespace quorle::server {
namespace {

// Collects the lines a logger writes.
struct Capture {
  std::mutex mu;
  std::vector<std::string> lines;
  // The returned writer keeps a pointer to this Capture, which must outlive logging through it.
  // The line is copied because the view is only good during the call.
  LogWriter Writer() {
    return [this](std::string_view line) {
      std::lock_guard lock(mu);
      lines.emplace_back(line);
    };
  }
};

TEST(ParseLevel, AcceptedNames) {
  struct Case {
    const char* name;
    Level want;
  } cases[] = {{"panic", Level::Panic},  {"FATAL", Level::Fatal},     {"Error", Level::Error},
               {"WARN", Level::Warning}, {"warning", Level::Warning}, {"info", Level::Info},
               {"dEbUg", Level::Debug}};
  for (const auto& c : cases) {
    auto level = ParseLevel(c.name);
    ASSERT_TRUE(level) << c.name;
    EXPECT_EQ(*level, c.want) << c.name;
  }
  // Names must match in full: "warnings" is not taken as "warning", and an empty name is refused
  // instead of falling back to a default.
  for (const char* bad : {"verbose", "", "trace", "warnings"}) {
    auto level = ParseLevel(bad);
    ASSERT_FALSE(level) << bad;
    EXPECT_EQ(level.error().Text(), format::Sprintf("not a valid log level: %q", bad));
  }
  EXPECT_EQ(LevelName(Level::Warning), "warning");
}

TEST(LoggerFactory, ApplyConfiguresTheProcessLogger) {
  Capture capture;
  SetProcessWriterForTesting(capture.Writer());

  ASSERT_FALSE((LoggerFactory{"debug", "", "json"}.Apply()));
  EXPECT_EQ(Process().level(), Level::Debug);
  Process().Debugf("pool %s started with %d instances", "go", 1);
  // The "msg" field clashes with a built-in member, so it must show up under a prefixed key and
  // leave the message itself intact.
  Process().With({{"language", "go"}, {"msg", "clash"}})->Infof("hello");
  ASSERT_EQ(capture.lines.size(), 2u);
  auto first = nlohmann::json::parse(capture.lines[0]);
  EXPECT_EQ(first["level"], "debug");
  EXPECT_EQ(first["msg"], "pool go started with 1 instances");
  EXPECT_TRUE(first.contains("time"));
  auto second = nlohmann::json::parse(capture.lines[1]);
  EXPECT_EQ(second["language"], "go");
  EXPECT_EQ(second["fields.msg"], "clash");
  EXPECT_EQ(second["msg"], "hello");
  EXPECT_EQ(capture.lines[1].back(), '\n');

  // A refused format leaves the new level in force.
  auto err = LoggerFactory{"WARN", "", "xml"}.Apply();
  ASSERT_TRUE(err);
  EXPECT_EQ(err.Text(), "unknown logger format: \"xml\"");
  EXPECT_EQ(Process().level(), Level::Warning);
  EXPECT_EQ(Process().format(), Format::Json);
  // Info is stored here although the call fails on the format; the next call fails on the level
  // and changes nothing.
  EXPECT_TRUE((LoggerFactory{"info", "", "JSON"}.Apply())) << "format names are compared exactly";
  EXPECT_TRUE((LoggerFactory{"verbose", "", "text"}.Apply()));

  ASSERT_FALSE((LoggerFactory{"info", "[1]", "text"}.Apply())) << "Apply never reads the fields";
  capture.lines.clear();
  // The level is info again, so this record must not reach the writer and only the warning is
  // counted.
  Process().Debugf("hidden");
  Process().With({{"elapsed", "1.5ms"}, {"n", 3}})->Warningf("shown %q", "x y");
  ASSERT_EQ(capture.lines.size(), 1u);
  const std::string& line = capture.lines[0];
  EXPECT_NE(line.find("\x1b["), std::string::npos) << "colours are always on";
  EXPECT_NE(line.find("WARN"), std::string::npos);
  EXPECT_NE(line.find("shown \"x y\""), std::string::npos) << line;
  // The searched text starts at the equals sign because a colour reset sits between it and the
  // key. Neither value needs quotes.
  EXPECT_NE(line.find("=1.5ms"), std::string::npos) << line;
  EXPECT_NE(line.find("=3"), std::string::npos) << line;
  // A full timestamp: date and time of day.
  EXPECT_TRUE(std::isdigit(line[line.find('[', 5) + 1])) << line;
  EXPECT_NE(line.find('T'), std::string::npos);

  // Must happen before capture goes out of scope, since the installed writer points into it.
  SetProcessWriterForTesting(nullptr);
  ASSERT_FALSE((LoggerFactory{"info", "", "text"}.Apply()));
}

TEST(LoggerFactory, NewAddsFieldsAndRefusesNonObjects) {
  auto logger = LoggerFactory{"debug", R"({"app":"quorle"})", "json"}.New();
  ASSERT_TRUE(logger);
  EXPECT_EQ((*logger)->level(), Level::Debug);
  EXPECT_EQ(Process().level(), Level::Info) << "New must not touch the process logger";

  struct Case {
    const char* fields;
    // Only a prefix is compared because, for the broken JSON, the parser's own message follows it.
    const char* want_prefix;
  } bad[] = {{"[1]", "invalid log fields: [1] is not a JSON object"},
             {"{", "invalid log fields: "},
             {"3", "invalid log fields: 3 is not a JSON object"}};
  for (const auto& c : bad) {
    auto l = LoggerFactory{"info", c.fields, "json"}.New();
    ASSERT_FALSE(l) << c.fields;
    // With start position 0, rfind can match only at the beginning, so a result of 0 means the
    // text starts with the prefix.
    EXPECT_EQ(l.error().Text().rfind(c.want_prefix, 0), 0u) << l.error().Text();
  }
  EXPECT_FALSE((LoggerFactory{"nope", "", "json"}.New()));
  EXPECT_FALSE((LoggerFactory{"info", "", "yaml"}.New()));
}

TEST(Logger, FieldsRideOnEveryRecordOfANewLogger) {
  Capture capture;
  auto logger = NewLoggerTo(capture.Writer(), Level::Info, Format::Json);
  auto with_app = logger->With({{"app", "x"}});
  with_app->Infof("one");
  // This logger is a child made from another child, so both "app" and "id" must arrive in the
  // record.
  with_app->With({{"id", "01h"}})->Errorf("two %s", errors::Error::Plain("boom"));
  // The child asks its parent for the level, and info drops this record, which leaves two lines.
  with_app->Debugf("dropped");
  ASSERT_EQ(capture.lines.size(), 2u);
  auto two = nlohmann::json::parse(capture.lines[1]);
  EXPECT_EQ(two["app"], "x");
  EXPECT_EQ(two["id"], "01h");
  EXPECT_EQ(two["msg"], "two boom");
  EXPECT_EQ(two["level"], "error");
}

}  // namespace
}  // namespace quorle::server

/*
 * Checks the manifest record against its TOML text in both directions. The record built by full()
 * is encoded and compared with the exact expected text, then sent through Encode and Decode and
 * compared as a whole, so writer and reader are held to the same form. A table of small documents
 * covers what the reader accepts and how each refusal begins. Load is run on real paths in a
 * temporary directory, since its errors come from the file system.
 */
#include "sdk/manifest/manifest.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>

namespace quorle::manifest {
namespace {

using namespace std::chrono;

Manifest full() {
  Manifest m;
  m.language = "python";
  m.version = "1.2.0";
  // The half second makes the writer print a fraction; 500 ms comes out as ".5", without trailing
  // zeros.
  m.build = BuildTime(sys_days(2019y / 3 / 1)) + 10h + 20min + 30s + 500ms;
  m.status = "beta";
  m.information_loss = {"formatting", "comments"};
  // The quotes, the newline and the tab each need an escape in TOML, so both the layout test and
  // the round trip go through escaping.
  m.documentation = {"A \"python\" driver\nwith two lines", "none\tat all"};
  m.runtime = {"alpine", {"2.7", "3.6"}, "12.2"};
  return m;
}

TEST(ManifestTest, EncodeLayout) {
  std::ostringstream out;
  // An Error converts to true when it holds a failure, so ASSERT_FALSE here demands success.
  ASSERT_FALSE(full().Encode(out));
  EXPECT_EQ(out.str(),
            "language = \"python\"\n"
            "version = \"1.2.0\"\n"
            "build = 2019-03-01T10:20:30.5Z\n"
            "status = \"beta\"\n"
            "loss = [\"formatting\", \"comments\"]\n"
            "\n[documentation]\n"
            "  description = \"A \\\"python\\\" driver\\nwith two lines\"\n"
            "  caveats = \"none\\tat all\"\n"
            "\n[runtime]\n"
            "  os = \"alpine\"\n"
            "  native_version = [\"2.7\", \"3.6\"]\n"
            "  toolchain_version = \"12.2\"\n");

  // Empty version, texts and absent build are left out; the tables stay.
  std::ostringstream bare;
  ASSERT_FALSE(Manifest{}.Encode(bare));
  EXPECT_EQ(bare.str(),
            "language = \"\"\nstatus = \"\"\nloss = []\n\n[documentation]\n\n[runtime]\n"
            "  os = \"\"\n  native_version = []\n  toolchain_version = \"\"\n");
}

TEST(ManifestTest, RoundTrip) {
  // The default record covers the left-out keys: its empty version and absent build are not
  // written, and must still compare equal after reading.
  for (const Manifest& m : {full(), Manifest{}}) {
    std::stringstream buf;
    ASSERT_FALSE(m.Encode(buf));
    Manifest back;
    auto err = back.Decode(buf);
    ASSERT_FALSE(err) << err.Text() << "\n" << buf.str();
    EXPECT_EQ(back, m) << buf.str();
  }
}

TEST(ManifestTest, Decode) {
  struct Case {
    std::string toml;
    std::string error;  // the error text begins with it; empty for success
    // Called only for rows that expect success, which is why failing rows may pass nullptr. A
    // success row needs a function, as calling an empty std::function throws.
    std::function<void(const Manifest&)> check;
  };
  // Offsets are converted to UTC, so 12:00 at +02:00 is expected as 10:00, while a date-time
  // without an offset counts as UTC and stays 12:00.
  const std::vector<Case> cases = {
      {"language = \"go\"\nstatus = \"alpha\"\n", "",
       [](const Manifest& m) {
         EXPECT_EQ(m.language, "go");
         EXPECT_EQ(m.documentation, DocumentationTable{});
         EXPECT_FALSE(m.build);
       }},
      {"build = 2019-03-01T12:00:00+02:00\n", "",
       [](const Manifest& m) { EXPECT_EQ(m.build, BuildTime(sys_days(2019y / 3 / 1)) + 10h); }},
      {"build = 2019-03-01T12:00:00\nbuild_extra = 1\n[unknown]\nx = 1\n", "",
       [](const Manifest& m) { EXPECT_EQ(m.build, BuildTime(sys_days(2019y / 3 / 1)) + 12h); }},
      {"language = 7\n", "manifest: language: expected a string", nullptr},
      {"loss = \"all\"\n", "manifest: loss: expected an array of strings", nullptr},
      {"loss = [1]\n", "manifest: loss: expected an array of strings", nullptr},
      {"runtime = 1\n", "manifest: runtime: expected a table", nullptr},
      {"[runtime]\nnative_version = [2.7]\n",
       "manifest: runtime.native_version: expected an array of strings", nullptr},
      {"build = \"yesterday\"\n", "manifest: build: expected a date-time", nullptr},
      // Years a nanosecond clock cannot hold are refused, not wrapped around.
      {"build = 0019-01-28T16:49:06Z\n",
       "manifest: build: expected a date-time between years 1678 and 2261", nullptr},
      {"build = 9999-12-31\n", "manifest: build: expected a date-time between years 1678 and 2261",
       nullptr},
      {"build = 1678-01-01T00:00:00+23:59\n", "",
       [](const Manifest& m) {
         // The year limit applies to the date as written, not to the UTC instant: midnight at
         // +23:59 is 1677-12-31T00:01Z, a year below the limit, and is still accepted.
         EXPECT_EQ(m.build, BuildTime(sys_days(1678y / 1 / 1)) - 23h - 59min);
       }},
      {"build = 2261-12-31T23:59:59-23:59\n", "",
       [](const Manifest& m) {
         // The same at the upper end: 23:59:59 plus the 23:59 offset is 47:58:59 after the start
         // of the day, which falls on 2262-01-01 in UTC.
         EXPECT_EQ(m.build, BuildTime(sys_days(2261y / 12 / 31)) + 47h + 58min + 59s);
       }},
      {"language = \"go\n", "manifest: line 1", nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.toml);
    std::istringstream in(c.toml);
    // Each case needs a fresh record, because Decode leaves members it doesn't set alone and
    // values would carry over from the previous row.
    Manifest m;
    auto err = m.Decode(in);
    if (c.error.empty()) {
      ASSERT_FALSE(err) << err.Text();
      c.check(m);
    } else {
      EXPECT_TRUE(err.Text().starts_with(c.error)) << err.Text();
    }
  }
}

TEST(ManifestTest, Load) {
  char tmpl[] = "/tmp/quorle-manifest-XXXXXX";
  // mkdtemp writes the chosen name over the X's, so the template must be a writable array and
  // `dir` can be made only afterwards.
  ASSERT_NE(mkdtemp(tmpl), nullptr);
  const std::filesystem::path dir = tmpl;
  // The temporary stream is closed at the end of this statement, so the text is on file before
  // Load opens it.
  std::ofstream(dir / "manifest.toml") << "language = \"ruby\"\n[runtime]\nos = \"debian\"\n";
  auto m = Load((dir / "manifest.toml").string());
  // Unlike an Error, a Result is true when it holds a value.
  ASSERT_TRUE(m) << m.error().Text();
  EXPECT_EQ(m->language, "ruby");
  EXPECT_EQ(AsImage(m->runtime.os), "debian:jessie-slim");

  auto missing = Load((dir / "nothing.toml").string());
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().Code(), ENOENT);
  // A directory is no manifest.
  auto isdir = Load(dir.string());
  ASSERT_FALSE(isdir);
  // On Linux a directory can be opened for reading and fails only when read, so this covers an
  // error after a successful open.
  EXPECT_EQ(isdir.error().Code(), EISDIR);
  std::filesystem::remove_all(dir);
}

TEST(ManifestTest, AsImageAndVersions) {
  const std::vector<std::pair<std::string, std::string>> images = {{"alpine", "alpine:3.6"},
                                                                   {"debian", "debian:jessie-slim"},
                                                                   {"Alpine", ""},
                                                                   {"ubuntu", ""},
                                                                   {"", ""}};
  for (const auto& [os, image] : images) EXPECT_EQ(AsImage(os), image) << os;
  EXPECT_EQ(Versions{}.String(), "");
  // The extra parentheses keep the preprocessor from splitting the macro's arguments at the comma
  // inside the braces.
  EXPECT_EQ((Versions{"2.7", "3.6"}).String(), "2.7:3.6");
  EXPECT_EQ((Versions{"3.6"}).String(), "3.6");
}

}  // namespace
}  // namespace quorle::manifest

/*
 * Tests how sample files are picked out of a package. The package cases build an archive in
 * memory, write it to a temporary directory, run SelectMembers with a list of rows, and compare
 * the returned counts and the whole output tree with the expected ones. Because the whole tree is
 * compared, an unexpected file fails a case just as a missing one does. IsHeaderSample and
 * SafeMemberPath are called directly, through tables of inputs and expected answers.
 */
#include "lanqo/corpus/members.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "sdk/testing/temp_dir.h"
#include "utils/tar_fixture.h"

namespace quorle::lanqo::corpus {
namespace {

namespace fs = std::filesystem;
using utils::testing::TarBuilder;

// A Debian package around `data`: an ar archive with the members dpkg-deb writes.
std::string DebianPackage(const std::string& data, const std::string& data_name) {
  struct archive* a = archive_write_new();
  archive_write_set_format_ar_svr4(a);
  std::string out;
  // The lambda captures nothing, so it converts to the plain function pointer libarchive takes,
  // and `out` reaches it as `self`. Returning n reports the whole block as consumed.
  archive_write_open(
      a, &out, nullptr,
      [](struct archive*, void* self, const void* buf, size_t n) -> la_ssize_t {
        static_cast<std::string*>(self)->append(static_cast<const char*>(buf), n);
        return static_cast<la_ssize_t>(n);
      },
      nullptr);
  // TarBuilder(true) with nothing added stands in for the control archive. The data member's name
  // comes from the caller, so a test can also build a package without a usable data member.
  const std::vector<std::pair<std::string, std::string>> members = {
      {"debian-binary", "2.0\n"}, {"control.tar.gz", TarBuilder(true).Build()}, {data_name, data}};
  for (const auto& [name, content] : members) {
    struct archive_entry* e = archive_entry_new();
    archive_entry_set_pathname(e, name.c_str());
    archive_entry_set_filetype(e, AE_IFREG);
    archive_entry_set_perm(e, 0644);
    // An ar header precedes the content and holds its size, so the size must be set before
    // archive_write_header.
    archive_entry_set_size(e, static_cast<la_int64_t>(content.size()));
    archive_write_header(a, e);
    archive_write_data(a, content.data(), content.size());
    archive_entry_free(e);
  }
  // Closing flushes what libarchive still buffers, so `out` is complete only after this call.
  archive_write_close(a);
  archive_write_free(a);
  return out;
}

void WriteFile(const std::string& path, const std::string& content) {
  std::ofstream(path, std::ios::binary) << content;
}

// Every regular file below `dir`, by path relative to it, with its content; anything else is
// listed with the content "(not a regular file)".
std::map<std::string, std::string> Tree(const fs::path& dir) {
  std::map<std::string, std::string> tree;
  for (const auto& e : fs::recursive_directory_iterator(dir)) {
    // Directories get no entry, so a comparison of trees does not notice an empty one.
    if (e.is_directory()) continue;
    const std::string rel = fs::relative(e.path(), dir).string();
    // is_regular_file follows symbolic links and accepts a link to a regular file, so the link
    // itself needs the second test.
    if (!e.is_regular_file() || e.is_symlink()) {
      tree[rel] = "(not a regular file)";
      continue;
    }
    std::ifstream in(e.path(), std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    tree[rel] = text.str();
  }
  return tree;
}

// The default of 300 bytes is large enough to be selected, while 255 is too small. The letter
// shows in a comparison which member the content came from.
std::string Sample(char c, size_t n = 300) { return std::string(n, c); }

// The members of the package every case reads: regular files in no particular order, files too
// small and too large, a header of no language (it does not count towards a limit), and members
// that must never be written.
std::string PackageData(bool gzip) {
  // The guard-only header has 12 + 12 + 300 + 7 = 331 bytes, so it is not too small and its
  // content is what rules it out. edge.h sits exactly on the lower bound and is kept; huge.h is
  // one byte over the upper bound and is dropped.
  return TarBuilder(gzip)
      .Dir("./usr")
      .File("./usr/include/0-guard-only.h", "#ifndef G_H\n#define G_H\n" + Sample(' ') + "#endif\n")
      .File("./usr/include/b.h", Sample('b'))
      .File("./usr/include/a.h", Sample('a'))
      .File("./usr/include/sub/c.h", Sample('c'))
      .File("./usr/include/d.c", Sample('d'))
      .File("./usr/include/tiny.h", Sample('t', 255))
      .File("./usr/include/huge.h", Sample('h', kMaxSampleBytes + 1))
      .File("./usr/include/edge.h", Sample('e', kMinSampleBytes))
      .File("./usr/include/odd name$.h", Sample('o'))
      .File("usr/include/../../escape.h", Sample('x'))
      .File("/usr/include/absolute.h", Sample('x'))
      .Symlink("./usr/include/link.h", "/etc/passwd")
      .Hardlink("./usr/include/hard.h", "./usr/include/a.h")
      .Fifo("./usr/include/fifo.h")
      .File("./usr/share/doc/README", Sample('r'))
      .Build();
}

TEST(SelectMembersTest, TakesTheFirstMatchingFilesInByteOrderWithinTheSizeBounds) {
  struct Case {
    std::string name;
    std::string package;  // file content
  };
  // The three forms wrap the same members, so a single set of expected counts and files holds for
  // them all.
  const std::vector<Case> forms = {
      {"debian package, gzipped data", DebianPackage(PackageData(true), "data.tar.gz")},
      {"debian package, plain data", DebianPackage(PackageData(false), "data.tar")},
      {"npm tarball", PackageData(true)},
  };
  for (const Case& form : forms) {
    SCOPED_TRACE(form.name);
    testutil::TempDir dir;
    WriteFile(dir / "package", form.package);
    const fs::path out = dir / "out";
    // The first two rows share a pattern, so one member can go to several destinations: a.h lands
    // under both first-three and all-headers.
    const std::vector<MemberRow> rows = {
        {"usr/include/*.h", 3, "C", out / "first-three"},
        {"usr/include/*.h", 100, "C", out / "all-headers"},
        {"usr/include/*.c", 5, "C", out / "c"},
        {"usr/lib/*", 5, "C", out / "none"},
    };
    auto written = SelectMembers(dir / "package", rows);
    ASSERT_TRUE(written) << written.error().Text();
    // Counts follow the order of the rows. With limit 3 the header pattern takes a.h, b.h and
    // edge.h; 0-guard-only.h sorts before them but uses up no place. With limit 100 it also takes
    // odd name$.h and sub/c.h, five in all, so `*` matches across a slash. A pattern without
    // matches gives 0, not an error.
    EXPECT_EQ(*written, (std::vector<int>{3, 5, 1, 0}));
    const std::map<std::string, std::string> want = {
        {"first-three/usr/include/a.h", Sample('a')},
        {"first-three/usr/include/b.h", Sample('b')},
        {"first-three/usr/include/edge.h", Sample('e', kMinSampleBytes)},
        {"all-headers/usr/include/a.h", Sample('a')},
        {"all-headers/usr/include/b.h", Sample('b')},
        {"all-headers/usr/include/edge.h", Sample('e', kMinSampleBytes)},
        {"all-headers/usr/include/odd_name_.h", Sample('o')},
        {"all-headers/usr/include/sub/c.h", Sample('c')},
        {"c/usr/include/d.c", Sample('d')},
    };
    // A link or fifo that had been created would show up here as an extra entry. In odd_name_.h
    // the space and the dollar sign have each become an underscore.
    EXPECT_EQ(Tree(out), want);
    // Nothing was written beside the destinations, whatever the members' names said.
    std::vector<std::string> top;
    for (const auto& e : fs::directory_iterator(dir.path())) {
      top.push_back(e.path().filename().string());
    }
    // directory_iterator returns entries in no specified order, so they are sorted before the
    // comparison.
    std::sort(top.begin(), top.end());
    EXPECT_EQ(top, (std::vector<std::string>{"out", "package"}));
  }
}

// A spread row takes as many files as a first row, not the first ones, and the same ones
// whatever the order of the members in the archive.
TEST(SelectMembersTest, SpreadRowsTakeTheSameFilesSpreadOverThePackageInAnyMemberOrder) {
  // Gives twenty names in byte order, usr/src/a0 to usr/src/d4. The "folders" are only the letter
  // in the file name, not real directories.
  std::vector<std::string> names;
  for (const char* dir : {"a", "b", "c", "d"}) {
    for (int i = 0; i < 5; ++i) names.push_back("usr/src/" + std::string(dir) + std::to_string(i));
  }
  std::vector<std::map<std::string, std::string>> taken;
  for (const bool reversed : {false, true}) {
    SCOPED_TRACE(reversed ? "members in reverse order" : "members in byte order");
    TarBuilder tar(true);
    for (size_t i = 0; i < names.size(); ++i) {
      // In the reversed pass i = 0 picks names[19], usr/src/d4, and i = 19 picks usr/src/a0.
      const std::string& name = reversed ? names[names.size() - 1 - i] : names[i];
      tar.File("./" + name, Sample(name.back()));
    }
    testutil::TempDir dir;
    WriteFile(dir / "package", tar.Build());
    const fs::path out = dir / "out";
    const std::vector<MemberRow> rows = {
        {"usr/src/*", 5, "C", out / "spread", true},
        {"usr/src/*", 5, "C", out / "first"},
    };
    auto written = SelectMembers(dir / "package", rows);
    ASSERT_TRUE(written) << written.error().Text();
    EXPECT_EQ(*written, (std::vector<int>{5, 5}));
    const auto spread = Tree(out / "spread");
    EXPECT_EQ(spread.size(), 5u);
    EXPECT_NE(spread, Tree(out / "first"));
    std::set<char> folders;
    // The character at index 8, just after "usr/src/", is the letter: usr/src/c3 gives c. The
    // first five names all have the letter a, so a second letter shows that the choice reached
    // further into the package.
    for (const auto& [path, content] : spread) folders.insert(path[std::string("usr/src/").size()]);
    EXPECT_GT(folders.size(), 1u) << "all taken from one folder";
    taken.push_back(spread);
  }
  // A failed ASSERT leaves the test early, so both passes have added their entry by now.
  EXPECT_EQ(taken[0], taken[1]);
}

TEST(SelectMembersTest, RefusesWhatIsNoPackage) {
  testutil::TempDir dir;
  WriteFile(dir / "text", "not an archive at all, just some words\n");
  // This is a well-formed ar archive, but its third member does not have the name of a data
  // archive.
  WriteFile(dir / "no-data.deb", DebianPackage("", "control.tar.xz.extra"));
  for (const std::string name : {"text", "no-data.deb", "missing"}) {
    SCOPED_TRACE(name);
    // The pattern `*` would accept any name, so an empty result cannot be put down to the row.
    auto written = SelectMembers(dir / name, {{"*", 1, "C", dir / "out"}});
    ASSERT_FALSE(written);
    EXPECT_TRUE(ErrBadPackage.Is(written.error())) << written.error().Text();
    // A refused package must not even leave the destination directory behind.
    EXPECT_FALSE(fs::exists(dir / "out"));
  }
}

TEST(IsHeaderSampleTest, HeadersOfNoLanguageAndCxxHeadersOfCRowsAreNoSamples) {
  struct Case {
    std::string path, language, content;
    bool sample;
  };
  // Looks full but declares nothing: `int not_code(void);` is inside a comment, `int
  // continued(void);` belongs to the X_H macro through the backslash, and the extern "C" braces
  // enclose no declaration.
  const std::string guard_only =
      "/* Copyright (c) the authors.\n * int not_code(void); */\n"
      "#ifndef X_H\n#define X_H \\\n  int continued(void);\n"
      "#ifdef __cplusplus\nextern \"C\" {\n#endif\n"
      "// namespace in a comment\n#define EXPORT __attribute__((visibility(\"default\")))\n"
      "#ifdef __cplusplus\n}\n#endif\n#endif  /* X_H */\n";
  // Holds C++ only where a C compiler does not read it.
  const std::string cxx_section =
      "#ifdef __cplusplus\n#if HAVE_STD\n#include <ostream>\n#endif\n"
      "std::ostream& operator<<(std::ostream&, const mpz_t);\nnamespace gmp {}\n#endif\n";
  // `class_of` contains a C++ keyword only as part of a longer identifier, which must not make the
  // header C++.
  const std::string c_header = "#pragma once\nstruct point { int x, y; };\nint class_of(int);\n";
  // For C rows, C++ words count only where a C compiler would read them as code: `class` as a
  // field name, `class X {` in a comment and `std::` in a string all pass. The inner #endif of
  // cxx_section must not end the __cplusplus section, or the `std::` after it would count. `class
  // B {};` after the last #endif does count. cxx_section alone is no sample, because nothing is
  // left for C.
  const std::vector<Case> cases = {
      {"usr/include/x.h", "C", guard_only, false},
      {"usr/include/x.h", "C++", guard_only, false},
      {"usr/include/x.h", "Objective-C", guard_only, false},
      {"usr/include/x.c", "C", guard_only, true},  // only headers are held to the rules
      {"usr/include/x.h", "C", c_header, true},
      {"usr/include/x.h", "C++", c_header, true},
      {"usr/include/x.h", "C", "struct s { int class; };  /* class X { */\n", true},
      {"usr/include/x.h", "C", "const char* s = \"std::string\";\n", true},
      {"usr/include/x.h", "C", "namespace ncurses {\nint f();\n}\n", false},
      {"usr/include/x.h", "C", "class NCursesWindow : public Base {};\n", false},
      {"usr/include/x.h", "C", "template <typename T> T max(T, T);\n", false},
      {"usr/include/x.h", "C", "int f() { return std::abs(1); }\n", false},
      {"usr/include/x.h", "C++", "namespace n {\nint f();\n}\n", true},
      // C++ sections of a C header, nested conditions included, and what follows them.
      {"usr/include/x.h", "C", cxx_section + "int after(void);\n", true},
      {"usr/include/x.h", "C", cxx_section, false},
      {"usr/include/x.h", "C",
       "#if defined(__cplusplus)\nclass A;\n#else\nstruct A { int x; };\n#endif\n", true},
      {"usr/include/x.h", "C",
       "#if __cplusplus >= 201103L\nint f();\n#else\nint g(void);\n#endif\nclass B {};\n", false},
      {"usr/include/x.h", "Objective-C", "@interface A : NSObject\n@end\n", true},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(IsHeaderSample(c.path, c.language, c.content), c.sample)
        << c.path << " (" << c.language << "): " << c.content;
  }
}

TEST(SafeMemberPathTest, KeepsPlainNamesAndRefusesClimbing) {
  // One leading "./" is dropped, but a "." component further in is refused. Replacement works byte
  // by byte: the dollar sign and the two bytes of the UTF-8 letter give the three underscores in
  // usr/odd_name___.h. Refused paths give an empty string.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"usr/include/a.h", "usr/include/a.h"},
      {"./usr/a.h", "usr/a.h"},
      {"usr/odd name$\xc3\xa9.h", "usr/odd_name___.h"},
      {"usr/a-b_c.d", "usr/a-b_c.d"},
      {"../a.h", ""},
      {"usr/../a.h", ""},
      {"usr/./a.h", ""},
      {"usr//a.h", ""},
      {"/usr/a.h", ""},
      {"usr/", ""},
      {"", ""},
  };
  for (const auto& [path, want] : cases) EXPECT_EQ(SafeMemberPath(path), want) << path;
}

}  // namespace
}  // namespace quorle::lanqo::corpus

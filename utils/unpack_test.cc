/*
 * Builds small tar layers in memory, unpacks them into a temporary directory and compares the
 * resulting tree, or the error text, with what is expected. Most of the cases run through the
 * fixture, which keeps the destination beside a directory no layer may reach, so a test can check
 * both what was written and that nothing escaped. Several layers are applied by unpacking
 * repeatedly into the same destination, while table-driven tests empty it before each case.
 * UnpackImage is driven through an in-memory image whose layer list can be altered after
 * construction to provoke failures. Many error texts are compared word for word, so rewording a
 * message means changing it here too.
 */
#include "utils/unpack.h"

#include <gtest/gtest.h>
#include <openssl/sha.h>
#include <sys/stat.h>

#include <filesystem>
#include <functional>
#include <map>

#include "sdk/testing/temp_dir.h"
#include "utils/root_dir.h"
#include "utils/tar_fixture.h"

namespace quorle::utils {
namespace {

namespace fs = std::filesystem;
using testing::ReadFile;
using testing::TarBuilder;
using testutil::TempDir;

// A sandbox: <tmp>/dest is the destination; <tmp>/outside holds a file that no layer may reach.
class UnpackTest : public ::testing::Test {
 protected:
  // The umask belongs to the whole process. Fixing it at 022 makes expected modes, such as 0755
  // for parents that no entry names, independent of the shell that starts the tests.
  void SetUp() override {
    ::umask(022);
    fs::create_directory(dest());
    fs::create_directory(outside());
    std::ofstream(outside() / "secret") << "host";
  }

  fs::path dest() const { return tmp_ / "dest"; }
  fs::path outside() const { return tmp_ / "outside"; }

  // Everything in the sandbox outside the destination must be as SetUp left it.
  void ExpectOutsideUntouched() {
    std::vector<std::string> names;
    // The iterator doesn't descend into directory symlinks by default, so a link inside the
    // destination that points outside isn't walked a second time.
    for (const auto& e : fs::recursive_directory_iterator(tmp_.path())) {
      auto rel = e.path().lexically_relative(tmp_.path()).string();
      // This is a plain prefix test, so a sibling such as "dest2" is skipped too and needs a check
      // of its own. Anything else a test creates beside the two directories makes the comparison
      // below fail.
      if (!rel.starts_with("dest")) names.push_back(rel);
    }
    // Directory iteration has no specified order.
    std::sort(names.begin(), names.end());
    EXPECT_EQ(names, (std::vector<std::string>{"outside", "outside/secret"}));
    EXPECT_EQ(ReadFile(outside() / "secret"), "host");
    // A hard link made from inside the destination would change neither the names nor the content
    // out here; it would only raise this count to 2.
    EXPECT_EQ(fs::hard_link_count(outside() / "secret"), 1u);
  }

  // Applies one plain layer on top of whatever the destination already holds; calling it again
  // stacks another layer. The reader only views `tar`, so a temporary archive passed in is fine:
  // it lives until the call returns. The returned error tests true on failure, hence ASSERT_FALSE
  // for success.
  errors::Error Apply(const std::string& tar) {
    MemoryReader r(tar);
    return Untar(dest().string(), r);
  }

  TempDir tmp_;
};

TEST(CleanPathTest, Cases) {
  // A ".." cancels the name before it; with none left it is kept in a relative path and dropped at
  // the root. In "a/../../x" the first ".." removes "a" and the second stays, giving "../x", while
  // "/../x" becomes "/x". The surviving leading ".." is what shows that a relative name climbs
  // out.
  const std::map<std::string, std::string> cases = {
      {"", "."},
      {".", "."},
      {"a/b/", "a/b"},
      {"a//b", "a/b"},
      {"./a/./b", "a/b"},
      {"a/../b", "b"},
      {"a/../../x", "../x"},
      {"../x", "../x"},
      {"/../x", "/x"},
      {"/", "/"},
      {"//a", "/a"},
      {"a/..", "."},
      {"../../a", "../../a"},
      {"/etc/x", "/etc/x"},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(CleanPath(in), want) << in;
}

// A layer's digest names a file of the storage and is sent to registries: nothing but the one
// form passes.
TEST(IsSha256DigestTest, Forms) {
  const std::string hex(64, 'a');
  // The refused forms probe one property each: 63 and 65 digits, an upper-case digit, a letter
  // just past "f", another or upper-case algorithm name, no prefix. The "/." case has the right
  // length (62 + 2 = 64), so a length check alone would let path characters through.
  const std::pair<std::string, bool> cases[] = {
      {"sha256:" + hex, true},
      {"sha256:0123456789abcdef" + std::string(48, '0'), true},
      {"sha256:" + std::string(63, 'a'), false},
      {"sha256:" + hex + "a", false},
      {"sha256:" + std::string(63, 'a') + "A", false},
      {"sha256:" + std::string(63, 'a') + "g", false},
      {"sha256:" + std::string(62, 'a') + "/.", false},
      {"sha512:" + hex, false},
      {"SHA256:" + hex, false},
      {hex, false},
      {"", false},
  };
  for (const auto& [digest, ok] : cases) EXPECT_EQ(IsSha256Digest(digest), ok) << digest;
}

TEST(GetLayerUnpackerTest, ByTransport) {
  EXPECT_EQ(*GetLayerUnpacker("docker"), &UntarGzip);
  EXPECT_EQ(*GetLayerUnpacker("docker-daemon"), &Untar);
  // "docker-archive" begins with a supported name and "Docker" differs from one only in case, so
  // neither prefix matching nor case folding passes.
  for (const char* t : {"oci", "dir", "docker-archive", "ostree", "Docker", ""}) {
    auto u = GetLayerUnpacker(t);
    ASSERT_FALSE(u) << t;
    EXPECT_EQ(u.error().Text(), std::string("unsupported transport: ") + t);
    EXPECT_TRUE(ErrUnsupportedTransport.Is(u.error()));
  }
}

TEST_F(UnpackTest, WritesFilesDirectoriesAndLinks) {
  // No entry names "usr/bin" or "etc", so unpacking has to create these parents itself before it
  // can write the files.
  auto tar = TarBuilder()
                 .Dir("usr/", 0755)
                 .File("usr/bin/tool", "#!/bin/sh\n", 04755)
                 .File("/etc/hosts", "127.0.0.1 localhost\n", 0600)
                 .Symlink("usr/lib64", "/usr/lib")
                 .Symlink("bin", "usr/bin")
                 .Hardlink("usr/bin/tool2", "usr/bin/tool")
                 .Build();
  ASSERT_FALSE(Apply(tar));
  EXPECT_EQ(ReadFile(dest() / "usr/bin/tool"), "#!/bin/sh\n");
  // On Linux a write by an unprivileged process clears the set-user-ID bit, so the bit survives
  // only if the mode is applied after the content.
  EXPECT_EQ(fs::status(dest() / "usr/bin/tool").permissions(),
            fs::perms(0755) | fs::perms::set_uid);
  // A leading "/" is dropped: the file lands in the destination's own etc.
  EXPECT_EQ(ReadFile(dest() / "etc/hosts"), "127.0.0.1 localhost\n");
  EXPECT_EQ(fs::status(dest() / "etc/hosts").permissions(), fs::perms(0600));
  // "etc" exists only as the parent of "etc/hosts" and must not inherit that file's 0600, which
  // would make the directory unusable.
  EXPECT_EQ(fs::status(dest() / "etc").permissions(), fs::perms(0755));
  // Absolute link targets are stored as written.
  EXPECT_EQ(fs::read_symlink(dest() / "usr/lib64"), "/usr/lib");
  EXPECT_EQ(fs::read_symlink(dest() / "bin"), "usr/bin");
  // Compares device and inode, so a second file with equal content would not pass.
  EXPECT_TRUE(fs::equivalent(dest() / "usr/bin/tool", dest() / "usr/bin/tool2"));
  ExpectOutsideUntouched();
}

// Entries that try to reach outside the destination. Each is refused with its message, or kept
// inside; either way nothing outside changes.
TEST_F(UnpackTest, HostileEntriesStayInside) {
  const std::string out = outside().string();
  // One archive and its outcome. The paths in `expected` are checked whether or not an error is
  // expected.
  struct Case {
    std::string name;
    std::function<void(TarBuilder&)> build;
    std::string error;                  // expected text; empty for success
    // These are joined to dest() and must be relative: joining an absolute path would discard the
    // left side and test the host's path instead.
    std::vector<std::string> expected;  // paths that must exist in dest afterwards
  };
  const std::string d = dest().string();
  // An absolute link resolves with the destination as root. If the sandbox were /tmp/t, "l" ->
  // /tmp/t/outside would send "l/x" to /tmp/t/dest/tmp/t/outside/x, hence out.substr(1). In the
  // chain, "b" is the root and ".." from there stays at the root, so "c/escaped" lands at
  // "escaped". The hard link through "l" fails because nothing has created that inner directory.
  // After the ".wh." prefix, ".wh..." names ".." and ".wh.." names ".", which are both refused.
  // "a" and "./a" clean to the same path and therefore count as duplicates.
  const std::vector<Case> cases = {
      {"dotdot",
       [](TarBuilder& t) { t.File("../x", "bad"); },
       "\"../x\" is outside of \"" + d + "\"",
       {}},
      {"dotdot in the middle",
       [](TarBuilder& t) { t.File("a/../../x", "bad"); },
       "\"../x\" is outside of \"" + d + "\"",
       {}},
      {"dotdot directory",
       [](TarBuilder& t) { t.Dir("../outside/"); },
       "\"../outside\" is outside of \"" + d + "\"",
       {}},
      {"absolute name", [](TarBuilder& t) { t.File("/etc/x", "ok"); }, "", {"etc/x"}},
      {"symlink climbing out",
       [](TarBuilder& t) { t.Symlink("l", "../../../../etc"); },
       "invalid symlink \"" + d + "/l\" -> \"../../../../etc\"",
       {}},
      {"nested symlink climbing out",
       [](TarBuilder& t) { t.Symlink("a/b/l", "../../../x"); },
       "invalid symlink \"" + d + "/a/b/l\" -> \"../../../x\"",
       {}},
      {"file through a symlink to an outside directory",
       [out](TarBuilder& t) { t.Symlink("l", out).File("l/x", "inside"); },
       "",
       {"l", out.substr(1) + "/x"}},
      {"file through a symlink over an existing outside file",
       [out](TarBuilder& t) { t.Symlink("l", out).File("l/secret", "inside"); },
       "",
       {out.substr(1) + "/secret"}},
      {"directory through a symlink",
       [out](TarBuilder& t) { t.Symlink("l", out).Dir("l/newdir/"); },
       "",
       {out.substr(1) + "/newdir"}},
      {"symlink chain climbing above the root",
       [](TarBuilder& t) { t.Symlink("b", "/").Symlink("c", "b/..").File("c/escaped", "x"); },
       "",
       {"escaped"}},
      {"hardlink out",
       [](TarBuilder& t) { t.Hardlink("h", "../outside/secret"); },
       "invalid hardlink \"" + (fs::path(d).parent_path() / "outside/secret").string() +
           "\" -> \"../outside/secret\"",
       {}},
      {"hardlink through a symlink",
       [out](TarBuilder& t) { t.Symlink("l", out).Hardlink("h", "l/secret"); },
       "open " + d + "/l: no such file or directory",
       {}},
      {"hardlink to itself",
       [](TarBuilder& t) { t.Hardlink("a", "a"); },
       "invalid hardlink \"" + d + "/a\" -> \"a\"",
       {}},
      {"hardlink to the destination",
       [](TarBuilder& t) { t.Hardlink("h", "."); },
       "invalid hardlink \"" + d + "\" -> \".\"",
       {}},
      {"whiteout naming dotdot",
       [](TarBuilder& t) { t.File(".wh...", ""); },
       "invalid whiteout \".wh...\"",
       {}},
      {"nested whiteout naming dotdot",
       [](TarBuilder& t) { t.File("a/.wh...", ""); },
       "invalid whiteout \"a/.wh...\"",
       {}},
      {"whiteout naming dot",
       [](TarBuilder& t) { t.File("a/.wh..", ""); },
       "invalid whiteout \"a/.wh..\"",
       {}},
      {"whiteout through a symlink",
       [out](TarBuilder& t) { t.Symlink("l", out).File("l/.wh.secret", ""); },
       "",
       {"l"}},
      {"duplicate entry",
       [](TarBuilder& t) { t.File("a", "1").File("./a", "2"); },
       "duplicate entry for " + d + "/a",
       {}},
      {"duplicate directory",
       [](TarBuilder& t) { t.Dir("a/").Dir("a"); },
       "duplicate entry for " + d + "/a",
       {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Start empty: a link "l" left by an earlier case would redirect the next case's entries.
    fs::remove_all(dest());
    fs::create_directory(dest());
    TarBuilder t;
    c.build(t);
    auto err = Apply(t.Build());
    if (c.error.empty()) {
      EXPECT_FALSE(err) << err.Text();
    } else {
      EXPECT_EQ(err.Text(), c.error);
    }
    // symlink_status looks at the link itself. std::filesystem follows an absolute link from the
    // host's root, unlike the unpacker, so a plain exists() on "l" would test the outside
    // directory.
    for (const auto& p : c.expected) EXPECT_TRUE(fs::exists(fs::symlink_status(dest() / p))) << p;
    ExpectOutsideUntouched();
  }
}

TEST_F(UnpackTest, OuterDirectoryWithSharedPrefixIsOutside) {
  // "dest2" begins with "dest" but is not inside it.
  auto err = Apply(TarBuilder().File("../dest2/x", "bad").Build());
  EXPECT_EQ(err.Text(), "\"../dest2/x\" is outside of \"" + dest().string() + "\"");
  EXPECT_FALSE(fs::exists(tmp_ / "dest2"));
}

TEST_F(UnpackTest, LaterLayersReplaceAndDelete) {
  // The base layer. Each name is the target of one rule that the second layer exercises, except
  // "hl2", which is there to show what happens to the other name of a rewritten file.
  ASSERT_FALSE(Apply(TarBuilder()
                         .File("f", "a long first version")
                         .File("gone", "x")
                         .File("dir/a", "a")
                         .File("dir/sub/b", "b")
                         .File("keep/a", "a")
                         .File("opaque/old", "old")
                         .File("opaque/sub/old", "old")
                         .File("link", "was a file")
                         .File("hl1", "shared")
                         .Hardlink("hl2", "hl1")
                         .Build()));
  // Whiteouts remove a file and a whole non-empty directory, and one for a missing name must
  // succeed quietly. "opaque/sub" exists below and is written to again here, so hiding its old
  // content must not take "fresh" with it.
  ASSERT_FALSE(Apply(TarBuilder()
                         .File("f", "short")
                         .File(".wh.gone", "")
                         .File(".wh.dir", "")
                         .File("keep/.wh.missing", "")
                         .File("opaque/.wh..wh..opq", "")
                         .File("opaque/new", "new")
                         .File("opaque/sub2/new", "new")
                         .File("opaque/sub/fresh", "new")
                         .Symlink("link", "f")
                         .File("hl1", "rewritten")
                         .Build()));
  // The new content is shorter than the old. Overwriting without truncation would leave "shortg
  // first version".
  EXPECT_EQ(ReadFile(dest() / "f"), "short");
  EXPECT_FALSE(fs::exists(dest() / "gone"));
  EXPECT_FALSE(fs::exists(dest() / "dir"));
  // A whiteout is an instruction and must not appear as a file.
  EXPECT_FALSE(fs::exists(dest() / ".wh.gone"));
  EXPECT_TRUE(fs::exists(dest() / "keep/a"));
  EXPECT_FALSE(fs::exists(dest() / "keep/.wh.missing"));
  // The opaque directory keeps only what the second layer wrote.
  std::vector<std::string> opaque;
  for (const auto& e : fs::recursive_directory_iterator(dest() / "opaque")) {
    opaque.push_back(e.path().lexically_relative(dest() / "opaque").string());
  }
  std::sort(opaque.begin(), opaque.end());
  // "sub" is listed because "sub/fresh" needs it; "old" and "sub/old" from the first layer must be
  // gone.
  EXPECT_EQ(opaque, (std::vector<std::string>{"new", "sub", "sub/fresh", "sub2", "sub2/new"}));
  EXPECT_EQ(fs::read_symlink(dest() / "link"), "f");
  // A file rewritten by a later layer is a new file: its old hard link keeps the old content.
  EXPECT_EQ(ReadFile(dest() / "hl1"), "rewritten");
  EXPECT_EQ(ReadFile(dest() / "hl2"), "shared");
}

TEST_F(UnpackTest, LaterLayerReplacesAndLinksOverEarlierEntries) {
  const std::string out = outside().string();
  // Sets up links to follow and names to replace. "etc" will be met as a parent directory,
  // "pointer" as the last component of a path.
  ASSERT_FALSE(Apply(TarBuilder()
                         .Symlink("etc", out)
                         .Symlink("pointer", out + "/secret")
                         .File("a", "a")
                         .File("b", "old b")
                         .Dir("emptydir/")
                         .Build()));
  // A link in the middle of a path is followed, but one at the end is replaced. The hard link's
  // target "a" comes from the earlier layer, so targets need not be in the layer being applied.
  ASSERT_FALSE(Apply(TarBuilder()
                         .File("etc/passwd", "root")
                         .File("pointer", "replaces the link")
                         .Hardlink("b", "a")
                         .Symlink("emptydir", "a")
                         .Build()));
  EXPECT_EQ(ReadFile(dest() / out.substr(1) / "passwd"), "root");
  // Checked separately because ReadFile alone can't tell a replaced link from one that was written
  // through.
  EXPECT_FALSE(fs::is_symlink(dest() / "pointer"));
  EXPECT_EQ(ReadFile(dest() / "pointer"), "replaces the link");
  EXPECT_TRUE(fs::equivalent(dest() / "a", dest() / "b"));
  // An empty directory gives way to a link; the next test covers one that isn't empty.
  EXPECT_EQ(fs::read_symlink(dest() / "emptydir"), "a");
  ExpectOutsideUntouched();
}

TEST_F(UnpackTest, SymlinkOverNonEmptyDirectoryFails) {
  ASSERT_FALSE(Apply(TarBuilder().File("d/x", "x").Build()));
  auto err = Apply(TarBuilder().Symlink("d", "elsewhere").Build());
  // The refusal must also leave the directory's content in place, so replacement may not fall back
  // to recursive deletion.
  EXPECT_EQ(err.Text(), "remove " + dest().string() + "/d: directory not empty");
  EXPECT_TRUE(fs::exists(dest() / "d/x"));
}

TEST_F(UnpackTest, DirectoryTimesAndModes) {
  const time_t mtime = 1234567890;
  // The order matters: creating "d/x" and "d/e" updates the modification time of "d", and "d/e/y"
  // does so for "d/e". Times applied as each directory entry is read would be lost again.
  ASSERT_FALSE(Apply(TarBuilder()
                         .Dir("d/", 0750, mtime)
                         .File("d/x", "x")
                         .Dir("d/e/", 0700, mtime + 1)
                         .File("d/e/y", "y")
                         .Dir("implicit/deep/", 0755, mtime)
                         .Build()));
  struct stat st;
  ASSERT_EQ(::stat((dest() / "d").c_str(), &st), 0);
  EXPECT_EQ(st.st_mtime, mtime);
  // The mask drops the file-type bits of st_mode and keeps the permission and special bits.
  EXPECT_EQ(st.st_mode & 07777, 0750u);
  ASSERT_EQ(::stat((dest() / "d/e").c_str(), &st), 0);
  EXPECT_EQ(st.st_mtime, mtime + 1);
  EXPECT_EQ(st.st_mode & 07777, 0700u);
  ASSERT_EQ(::stat((dest() / "implicit").c_str(), &st), 0);
  // "implicit" has no entry of its own, so it gets the default mode for created parents.
  EXPECT_EQ(st.st_mode & 07777, 0755u);
  // An existing directory keeps its mode when a later layer names it again.
  ASSERT_FALSE(Apply(TarBuilder().Dir("d/", 0777, mtime + 5).Build()));
  ASSERT_EQ(::stat((dest() / "d").c_str(), &st), 0);
  // The two attributes differ on purpose: the mode stays 0750 although the entry says 0777, while
  // the time does move to the new entry's.
  EXPECT_EQ(st.st_mode & 07777, 0750u);
  EXPECT_EQ(st.st_mtime, mtime + 5);
}

TEST_F(UnpackTest, DevicesAndFifosAreSkipped) {
  // Creating a character device needs privileges, so skipping is what lets an ordinary user unpack
  // such a layer. The file after the skipped entries shows that the stream continues in step.
  ASSERT_FALSE(Apply(TarBuilder().CharDevice("dev/null").Fifo("run/fifo").File("f", "f").Build()));
  EXPECT_FALSE(fs::exists(dest() / "dev/null"));
  EXPECT_FALSE(fs::exists(dest() / "run/fifo"));
  // The parent directory is still made although its only entry is skipped.
  EXPECT_TRUE(fs::is_directory(dest() / "dev"));
  EXPECT_EQ(ReadFile(dest() / "f"), "f");
}

// A pax global extended header ('g') block in front of an ordinary archive.
std::string GlobalHeader() {
  // A pax record starts with its own total length in decimal: 2 digits, a space, 13 characters of
  // "comment=hello" and the newline make 17. Changing the text means recounting.
  std::string record = "17 comment=hello\n";
  std::string h(512, '\0');
  // Overwrites bytes in place, so the block stays 512 bytes long and the zeros around each value
  // serve as its terminators.
  auto put = [&](size_t off, const std::string& v) { h.replace(off, v.size(), v); };
  put(0, "pax_global_header");
  put(100, "0000644");
  put(108, "0000000");
  put(116, "0000000");
  char size[12];
  // Tar numbers are octal text: 17 bytes become "00000000021", 11 digits plus the NUL that fills
  // the buffer.
  snprintf(size, sizeof size, "%011o", static_cast<unsigned>(record.size()));
  put(124, size);
  put(136, "00000000000");
  h[156] = 'g';
  // The explicit length keeps the NUL, which is part of the magic field.
  put(257, std::string("ustar\0", 6));
  put(263, "00");
  // The checksum is taken with its own eight bytes counted as spaces, so this must come after
  // every other field is set.
  std::fill(h.begin() + 148, h.begin() + 156, ' ');
  unsigned sum = 0;
  for (unsigned char c : h) sum += c;
  char chk[8];
  snprintf(chk, sizeof chk, "%06o", sum);
  // Six octal digits always suffice, since 512 * 255 = 130560 is 377000 in octal. They and a NUL
  // fill seven bytes; the eighth keeps its space.
  h.replace(148, 7, std::string(chk, 6) + '\0');
  std::string body = record;
  // Content is padded to a whole block, though the header's size field counts just the 17 bytes.
  body.resize(512, '\0');
  return h + body;
}

TEST_F(UnpackTest, GlobalHeaderIsSkipped) {
  // If the global header's body were not skipped as well, it would be taken for the header of "a"
  // and the unpack would fail.
  auto tar = GlobalHeader() + TarBuilder().File("a", "a").File("b/c", "c").Build();
  ASSERT_FALSE(Apply(tar));
  EXPECT_EQ(ReadFile(dest() / "a"), "a");
  EXPECT_EQ(ReadFile(dest() / "b/c"), "c");
}

// Delivers its data normally, then reports an error where a MemoryReader would report the end of
// the stream.
class FailingReader : public ByteReader {
 public:
  explicit FailingReader(std::string data) : data_(std::move(data)), inner_(data_) {}
  errors::Result<size_t> Read(void* buffer, size_t size) override {
    auto n = inner_.Read(buffer, size);
    if (n && *n == 0) return errors::Fail(errors::Error::Plain("connection reset"));
    return n;
  }

 private:
  // Must be declared before `inner_`: members are initialised in this order, and `inner_` views
  // this string.
  std::string data_;
  MemoryReader inner_;
};

TEST_F(UnpackTest, DamagedStreams) {
  std::string content(200000, 'x');
  // 7919 leaves 15 when divided by 26, so the letters run a, p, e, ... and pass through all 26
  // before repeating. Lost or shifted bytes show up when the content is compared.
  for (size_t i = 0; i < content.size(); ++i) content[i] = static_cast<char>('a' + (i * 7919) % 26);
  const std::string gz = TarBuilder(true).File("big", content).File("after", "a").Build();
  const std::string plain = TarBuilder().File("big", content).File("after", "a").Build();
  std::string corrupt = gz;
  // XOR with a non-zero value changes each of the 64 bytes, whatever it was.
  for (size_t i = gz.size() / 2; i < gz.size() / 2 + 64; ++i) corrupt[i] ^= 0x5a;

  struct Case {
    std::string name;
    std::string data;
    bool gzip;
    // The error text begins with one of these: a damaged stream is noticed while reading either
    // an entry's header or its content, depending on where the damage lies.
    std::vector<std::string> prefixes;
  };
  const std::vector<std::string> damaged = {"unable to copy: ", "error advancing tar stream: "};
  // Truncating the plain archive at 600 bytes leaves the 512-byte header of "big" intact and 88
  // bytes of its content, so the failure must come from copying, not from reading a header.
  const std::vector<Case> cases = {
      {"not gzip", plain, true, {"error creating gzip reader: gzip: invalid header"}},
      {"empty gzip stream", "", true, {"error creating gzip reader: unexpected end of stream"}},
      {"truncated gzip", gz.substr(0, gz.size() / 2), true, damaged},
      {"corrupted gzip", corrupt, true, damaged},
      {"truncated tar", plain.substr(0, 600), false, {"unable to copy: "}},
      {"tar garbage", std::string(1024, 'z'), false, {"error advancing tar stream: "}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(dest());
    fs::create_directory(dest());
    MemoryReader r(c.data);
    auto err = c.gzip ? UntarGzip(dest().string(), r) : Untar(dest().string(), r);
    ASSERT_TRUE(err);
    EXPECT_TRUE(std::any_of(c.prefixes.begin(), c.prefixes.end(), [&](const std::string& p) {
      return err.Text().starts_with(p);
    })) << err.Text();
    // "after" lies behind the damage; finding it would mean that unpacking went on past the error.
    EXPECT_FALSE(fs::exists(dest() / "after"));
  }

  // A refused entry ends the unpack while the decoder still has data to give: it is stopped, and
  // the caller gets the refusal.
  {
    fs::remove_all(dest());
    fs::create_directory(dest());
    std::string noise(4 << 20, '\0');
    for (size_t i = 0; i < noise.size(); ++i) noise[i] = static_cast<char>((i * 2654435761u) >> 7);
    // The refused entry has to come first; with "big" in front, the decoder would have delivered
    // nearly everything by the time of the refusal.
    const std::string layer = TarBuilder(true).File("../x", "bad").File("big", noise).Build();
    MemoryReader r(layer);
    auto err = UntarGzip(dest().string(), r);
    EXPECT_EQ(err.Text(), "\"../x\" is outside of \"" + dest().string() + "\"");
    ExpectOutsideUntouched();
  }

  // A failing source is reported as itself.
  FailingReader r(gz.substr(0, gz.size() / 2));
  auto err = UntarGzip(dest().string(), r);
  // Searches the whole text because the source's message may be wrapped in one of the unpacker's
  // own.
  EXPECT_NE(err.Text().find("connection reset"), std::string::npos) << err.Text();

  // The intact streams unpack fully.
  for (bool gzip : {true, false}) {
    fs::remove_all(dest());
    fs::create_directory(dest());
    MemoryReader ok(gzip ? gz : plain);
    ASSERT_FALSE(gzip ? UntarGzip(dest().string(), ok) : Untar(dest().string(), ok));
    EXPECT_EQ(ReadFile(dest() / "big"), content);
  }
}

// An image whose layers are held in memory.
class FakeImage : public LayeredImage {
 public:
  FakeImage(std::string transport, std::vector<std::string> blobs)
      : transport_(std::move(transport)), blobs_(std::move(blobs)) {
    // Digests and sizes are taken from the blobs as served, compressed where they are, so an
    // unaltered image passes UnpackImage's checks.
    for (const auto& b : blobs_) {
      unsigned char sum[SHA256_DIGEST_LENGTH];
      SHA256(reinterpret_cast<const unsigned char*>(b.data()), b.size(), sum);
      std::string hex = "sha256:";
      for (unsigned char c : sum) {
        char two[3];
        // The bytes are unsigned, so each prints as exactly two digits; a negative char would
        // widen to eight.
        snprintf(two, sizeof two, "%02x", c);
        hex += two;
      }
      layers_.push_back({hex, static_cast<int64_t>(b.size())});
    }
  }

  std::string TransportName() const override { return transport_; }
  std::vector<LayerInfo> Layers() const override { return layers_; }
  errors::Result<std::unique_ptr<ImageSource>> NewImageSource() const override {
    // Counted before the failure check, so a refused attempt is counted too, and 0 proves that no
    // attempt was made.
    ++sources_opened;
    if (source_error) return errors::Fail(source_error);
    return std::make_unique<Source>(this);
  }

  // Open to tests, which alter digests and sizes or append layers. It must stay at least as long
  // as `blobs_`, because GetBlob reads both by the same index.
  std::vector<LayerInfo> layers_;
  errors::Error source_error;
  // Mutable because opening a source is a const operation on the image.
  mutable int sources_opened = 0;
  mutable int blobs_opened = 0;

 private:
  class Source : public ImageSource {
   public:
    explicit Source(const FakeImage* image) : image_(image) {}
    errors::Result<std::unique_ptr<ByteReader>> GetBlob(const LayerInfo& layer) override {
      ++image_->blobs_opened;
      for (size_t i = 0; i < image_->blobs_.size(); ++i) {
        // Matches against the current, possibly altered, digest. A layer with a falsified digest
        // still gets its blob, so the mismatch is left for UnpackImage to find; an appended layer
        // has no blob and falls through to the error.
        if (image_->layers_[i].digest == layer.digest) {
          return std::make_unique<MemoryReader>(image_->blobs_[i]);
        }
      }
      return errors::Fail(errors::Error::Plain("blob unknown to registry"));
    }

   private:
    // Not owned: the image must outlive its sources and the readers they hand out, which view its
    // blobs.
    const FakeImage* image_;
  };

  std::string transport_;
  std::vector<std::string> blobs_;
};

TEST_F(UnpackTest, UnpackImageAppliesLayersInOrder) {
  for (const std::string transport : {"docker", "docker-daemon"}) {
    SCOPED_TRACE(transport);
    const bool gz = transport == "docker";
    // Applied in reverse, these layers would leave "a" as "base" and "b" present, so both checks
    // below depend on the order.
    FakeImage image(transport, {TarBuilder(gz).File("a", "base").File("b", "base").Build(),
                                TarBuilder(gz).File("a", "top").File(".wh.b", "").Build()});
    // Not created here, since UnpackImage has to make a missing destination itself.
    const fs::path root = tmp_ / ("rootfs-" + transport);
    ASSERT_FALSE(UnpackImage(image, root.string()));
    EXPECT_EQ(ReadFile(root / "a"), "top");
    EXPECT_FALSE(fs::exists(root / "b"));
    // One source serves both layers.
    EXPECT_EQ(image.sources_opened, 1);
  }
}

TEST_F(UnpackTest, UnpackImageFailures) {
  const std::string layer = TarBuilder(true).File("a", "a").Build();
  const fs::path root = tmp_ / "rootfs";
  // One altered image and the failure it must cause. When `kind` is set it is checked instead of
  // the text, which would contain a computed digest or size.
  struct Case {
    std::string name;
    std::function<void(FakeImage&)> change;
    std::string transport;
    std::string error;                   // the error text begins with it
    const errors::Kind* kind = nullptr;  // or the error is of this kind
  };
  // Well-formed, so cases using it get past the check of the digest's form and fail later.
  const std::string blank(64, '0');
  // The size cases shift the declared size by one in each direction, so the blob ends a byte early
  // or runs a byte long. In the last case the digest and size are right, but the transport selects
  // the plain unpacker for a gzip blob, which fails on its first header.
  const std::vector<Case> cases = {
      {"oci transport", [](FakeImage&) {}, "oci", "unsupported transport: oci"},
      {"dir transport", [](FakeImage&) {}, "dir", "unsupported transport: dir"},
      {"source fails", [](FakeImage& i) { i.source_error = errors::Error::Plain("no registry"); },
       "docker", "no registry"},
      {"blob missing",
       [&](FakeImage& i) {
         i.layers_.push_back({"sha256:" + blank, 1});
       },
       "docker", "blob unknown to registry"},
      {"digest mismatch",
       [&](FakeImage& i) {
         i.layers_[0].digest = "sha256:" + blank;
         i.layers_.resize(1);
       },
       "docker", "", &ErrLayerDigestMismatch},
      {"blob shorter than its size", [](FakeImage& i) { i.layers_[0].size += 1; }, "docker", "",
       &ErrLayerSizeMismatch},
      {"blob longer than its size", [](FakeImage& i) { i.layers_[0].size -= 1; }, "docker", "",
       &ErrLayerSizeMismatch},
      {"bad digest", [](FakeImage& i) { i.layers_[0].digest = "md5:abc"; }, "docker",
       "layer md5:abc: unsupported digest"},
      {"layer is not gzip", [](FakeImage&) {}, "docker-daemon", "error advancing tar stream: "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Removed and not recreated, so that the check for unsupported transports can tell that
    // nothing was written.
    fs::remove_all(root);
    FakeImage image(c.transport, {layer});
    c.change(image);
    auto err = UnpackImage(image, root.string());
    ASSERT_TRUE(err);
    if (c.kind != nullptr) {
      EXPECT_TRUE(c.kind->Is(err)) << err.Text();
    } else {
      EXPECT_TRUE(err.Text().starts_with(c.error)) << err.Text();
    }
    if (c.transport != "docker" && c.transport != "docker-daemon") {
      // Refused before anything is opened or written.
      EXPECT_EQ(image.sources_opened, 0);
      EXPECT_FALSE(fs::exists(root));
    }
  }
}

}  // namespace
}  // namespace quorle::utils

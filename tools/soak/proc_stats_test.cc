/*
 * Checks the /proc readers in two ways: the parsing functions get fixed text, and the live ones
 * look at the test process and a child it forks. The fixed texts hold near misses, such as a
 * command name with a parenthesis in it or a directory whose name merely begins like the wanted
 * one. The live test depends on the order of its steps: start the child, kill it, then reap it.
 */
#include "tools/soak/proc_stats.h"

#include <gtest/gtest.h>
#include <unistd.h>

namespace quorle::soak {
namespace {

TEST(ProcStats, RssFromStatus) {
  struct Case {
    std::string status;
    std::optional<int64_t> kib;
  } cases[] = {
      {"Name:\tquorled\nVmPeak:\t  900 kB\nVmRSS:\t   51234 kB\nRssAnon:\t 1 kB\n", 51234},
      {"VmRSS: 7 kB", 7},
      {"Name:\tzombie\nState:\tZ (zombie)\n", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(ParseRssKib(c.status), c.kib) << c.status;
}

TEST(ProcStats, StatFieldsAfterAWeirdName) {
  // A command name with spaces and a ")" must not shift the fields.
  std::string stat =
      "4242 (a b) c)) S 17 4242 4242 0 -1 4194560 100 0 0 0 1 2 0 0 20 0 3 0 987654 1000 10";
  auto parsed = ParseStat(stat);
  ASSERT_TRUE(parsed);
  EXPECT_EQ(parsed->first, 17);
  EXPECT_EQ(parsed->second, 987654u);
  // Just three fields follow the last ")" here, so there is no field 22 and the whole parse must
  // fail rather than return the parent PID alone.
  EXPECT_FALSE(ParseStat("12 (short) S 1 2"));
  EXPECT_FALSE(ParseStat("no parenthesis"));
}

TEST(ProcStats, MountsUnderADirectory) {
  const std::string mountinfo =
      "22 1 8:1 / / rw - ext4 /dev/sda1 rw\n"
      "30 22 0:50 / /work/soak/storage/images/x rw - overlay o rw\n"
      "31 22 0:51 / /work/soak/storage2 rw - tmpfs t rw\n"
      "32 22 0:52 / /work/soak/storage rw - tmpfs t rw\n"
      "33 22 0:53 / /work/soak/storage/a\\040b rw - tmpfs t rw\n";
  // /work/soak/storage2 shares the prefix but is a sibling, so a bare prefix test would wrongly
  // add it. The order is that of the text, and a trailing slash on the directory changes nothing.
  std::vector<std::string> want = {"/work/soak/storage/images/x", "/work/soak/storage",
                                   "/work/soak/storage/a b"};
  EXPECT_EQ(MountPointsUnder(mountinfo, "/work/soak/storage"), want);
  EXPECT_EQ(MountPointsUnder(mountinfo, "/work/soak/storage/"), want);
  EXPECT_TRUE(MountPointsUnder(mountinfo, "/elsewhere").empty());
}

TEST(ProcStats, BoundUnixSocketsUnderADirectory) {
  const std::string net_unix =
      "Num       RefCount Protocol Flags    Type St Inode Path\n"
      "0000000000000000: 00000002 00000000 00010000 0001 01 20001 /run/other.sock\n"
      "0000000000000000: 00000002 00000000 00010000 0001 01 20002 /tmp/soak/parse.sock\n"
      "0000000000000000: 00000003 00000000 00000000 0001 03 20003\n"
      "0000000000000000: 00000002 00000000 00010000 0001 01 20004 @abstract\n"
      "0000000000000000: 00000002 00000000 00010000 0001 01 20005 "
      "/tmp/soak/storage/tmp/x/rpc.sock\n";
  std::vector<std::string> want = {"/tmp/soak/parse.sock", "/tmp/soak/storage/tmp/x/rpc.sock"};
  EXPECT_EQ(UnixSocketsUnder(net_unix, "/tmp/soak"), want);
  EXPECT_TRUE(UnixSocketsUnder(net_unix, "/tmp/so").empty());
}

TEST(ProcStats, LiveReadingsOfAChild) {
  pid_t child = fork();
  if (child == 0) {
    pause();
    _exit(0);
  }
  ASSERT_GT(child, 0);
  auto self = Sample(getpid());
  ASSERT_TRUE(self);
  EXPECT_GT(self->rss_kib, 0);
  EXPECT_GE(self->fds, 3);
  auto id = Identify(child);
  ASSERT_TRUE(id);
  bool found = false;
  for (const auto& d : Descendants(getpid())) found |= d == *id;
  EXPECT_TRUE(found);
  EXPECT_TRUE(Alive(*id));
  // The child is not reaped yet, so it stays in /proc as a zombie. The loop allows up to 200 × 10
  // ms = 2 s for the signal to take effect.
  kill(child, SIGKILL);
  // A zombie no longer counts as alive; a reaped one is gone.
  for (int i = 0; i < 200 && Alive(*id); ++i) usleep(10000);
  EXPECT_FALSE(Alive(*id));
  waitpid(child, nullptr, 0);
  EXPECT_FALSE(Alive(*id));
  EXPECT_FALSE(Alive({id->pid, id->start + 1})) << "a reused PID is another process";
}

}  // namespace
}  // namespace quorle::soak

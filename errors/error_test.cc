#include "errors/error.h"

#include <gtest/gtest.h>

#include <cerrno>

namespace quorle::errors {
namespace {

const Kind kindA = NewKind("outer %s");
const Kind kindB = NewKind("middle %d");
const Kind kindSame = NewKind("outer %s");

TEST(Kind, IsFollowsChainsOfKinds) {
  Error plain = Error::Errno(ENOENT, "open /x");
  Error middle = kindB.Wrap(plain, 2);
  Error outer = kindA.Wrap(middle, "a");

  EXPECT_TRUE(kindA.Is(outer));
  EXPECT_TRUE(kindB.Is(outer));
  EXPECT_TRUE(kindB.Is(middle));
  EXPECT_FALSE(kindA.Is(middle));
  EXPECT_FALSE(kindSame.Is(outer)) << "equal templates must not make equal kinds";
  EXPECT_FALSE(kindA.Is(Error()));
  EXPECT_FALSE(kindA.Is(plain));
  EXPECT_EQ(outer.Text(), "outer a: middle 2: open /x: no such file or directory");
  EXPECT_EQ(outer.Code(), ENOENT);
  EXPECT_EQ(outer.Cause().Text(), middle.Text());
}

TEST(Kind, ChainsStopAtPlainErrors) {
  // A plain error's cause is never followed, so a kind error beneath it is not seen.
  Error inner = kindB.New(1);
  Error outer = kindA.Wrap(Error::Plain("plain"), "x");
  EXPECT_FALSE(kindB.Is(outer));
  EXPECT_TRUE(kindB.Is(inner));
}

TEST(Error, TextForms) {
  EXPECT_EQ(kindA.Wrap(Error::Plain(""), "x").Text(), "outer x: ");
  EXPECT_EQ(kindA.New("y").Text(), "outer y");
  EXPECT_FALSE(Error());
  EXPECT_TRUE(kindA.New("y"));
  Error e = kindA.New("q\"");
  EXPECT_EQ(format::Sprintf("%s|%v|%q|%d", e, e, e, e), "outer q\"|outer q\"|\"outer q\\\"\"|");
  EXPECT_EQ(Error::Errno(EACCES, "mount /proc").Text(), "mount /proc: permission denied");
  EXPECT_EQ(ErrnoText(ENOENT), "no such file or directory");
}

[[gnu::noinline]] Error MakeHere() { return kindA.New("here"); }

TEST(Error, PlusVListsTheStackInnermostFirst) {
  Error e = MakeHere();
  ASSERT_FALSE(e.Stack().Frames().empty());
  std::string text = format::Sprintf("%+v", e);
  ASSERT_EQ(text.rfind("outer here\n\n", 0), 0u) << text;
  // The first frame is the caller of New: MakeHere, in this file.
  std::string first = text.substr(std::string("outer here\n\n").size());
  EXPECT_NE(first.find("MakeHere"), std::string::npos) << text;
  EXPECT_NE(first.find("error_test.cc:"), std::string::npos) << text;
  EXPECT_LT(first.find("MakeHere"), first.find("PlusVListsTheStack")) << text;
}

[[gnu::noinline]] Error Deep(int depth) {
  if (depth == 0) return kindB.New(0);
  Error e = Deep(depth - 1);
  asm volatile("" ::: "memory");  // Keep the recursion from becoming a loop.
  return e;
}

TEST(Error, StackKeepsAtMost32Frames) {
  Error e = Deep(50);
  EXPECT_EQ(e.Stack().Frames().size(), 32u);
  std::string text = format::Sprintf("%+v", e);
  EXPECT_EQ(text.find("StackKeepsAtMost32Frames"), std::string::npos)
      << "the outermost frames must be the ones dropped";
}

}  // namespace
}  // namespace quorle::errors

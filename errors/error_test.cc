/*
 * Tests how errors wrap causes, match kinds, print themselves and carry stacks. The kinds below
 * are shared by the tests and built during static initialization, so an error can exist before
 * main. Stack capture and the frame namer are process-wide state that outlives a test, so tests
 * set what they depend on instead of assuming a default.
 */
#include "errors/error.h"

#include <gtest/gtest.h>

#include <cerrno>

#include "errors/debug_info.h"

namespace quorle::errors {
namespace {

// Must stay above kStackAtStart: objects in one source file are initialized in order of
// definition, and that constant calls kOuter.New.
const Kind kOuter = NewKind("outer %s");
const Kind kMiddle = NewKind("middle %d");
const Kind kSameTemplate = NewKind("outer %s");

// Whether an error made before main (before any test could turn capture on) has a stack.
const bool kStackAtStart = !kOuter.New("early").Stack().Frames().empty();

TEST(Kind, IsFollowsChainsOfKinds) {
  Error plain = Error::Errno(ENOENT, "open /x");
  Error middle = kMiddle.Wrap(plain, 2);
  Error outer = kOuter.Wrap(middle, "a");

  EXPECT_TRUE(kOuter.Is(outer));
  EXPECT_TRUE(kMiddle.Is(outer));
  EXPECT_TRUE(kMiddle.Is(middle));
  EXPECT_FALSE(kOuter.Is(middle));
  EXPECT_FALSE(kSameTemplate.Is(outer)) << "equal templates must not make equal kinds";
  EXPECT_FALSE(kOuter.Is(Error()));
  EXPECT_FALSE(kOuter.Is(plain));
  EXPECT_EQ(outer.Text(), "outer a: middle 2: open /x: no such file or directory");
  // Neither wrap supplies an errno, so the code comes from the innermost error through both.
  EXPECT_EQ(outer.Code(), ENOENT);
  EXPECT_EQ(outer.Cause().Text(), middle.Text());
}

TEST(Kind, APlainErrorEndsTheChain) {
  // An error of kind B whose text alone was carried on (as a peer's message is) is a plain error:
  // the chain ends there, so neither B nor the error's text makes it match B.
  Error inner = kMiddle.New(1);
  Error carried = Error::Plain(inner.Text());
  Error outer = kOuter.Wrap(carried, "x");
  EXPECT_TRUE(kMiddle.Is(inner));
  EXPECT_TRUE(kOuter.Is(outer));
  EXPECT_FALSE(kMiddle.Is(carried));
  EXPECT_FALSE(kMiddle.Is(outer));
  EXPECT_FALSE(outer.Cause().Cause()) << "a plain error has no cause";
  EXPECT_EQ(outer.Text(), "outer x: middle 1");
}

TEST(Error, TextForms) {
  // An empty cause is still a cause, so the separator is printed with nothing after it.
  EXPECT_EQ(kOuter.Wrap(Error::Plain(""), "x").Text(), "outer x: ");
  EXPECT_EQ(kOuter.New("y").Text(), "outer y");
  EXPECT_FALSE(Error());
  EXPECT_TRUE(kOuter.New("y"));
  Error e = kOuter.New("q\"");
  // A verb that does not suit an error, here %d, prints nothing: the expected text ends at the
  // last bar.
  EXPECT_EQ(format::Sprintf("%s|%v|%q|%d", e, e, e, e), "outer q\"|outer q\"|\"outer q\\\"\"|");
  EXPECT_EQ(Error::Errno(EACCES, "mount /proc").Text(), "mount /proc: permission denied");
  EXPECT_EQ(ErrnoText(ENOENT), "no such file or directory");
}

[[gnu::noinline]] Error MakeHere() { return kOuter.New("here"); }

TEST(Error, StacksAreCapturedOnlyWhenAsked) {
  EXPECT_FALSE(kStackAtStart) << "stack capture must be off when the process starts";
  // Set explicitly, because an earlier test may have left capture on.
  CaptureStacks(false);
  Error e = MakeHere();
  EXPECT_TRUE(e.Stack().Frames().empty());
  EXPECT_EQ(format::Sprintf("%+v", e), "outer here\n");
  CaptureStacks(true);
  EXPECT_FALSE(MakeHere().Stack().Frames().empty());
  EXPECT_TRUE(Error::Errno(ENOENT).Stack().Frames().empty()) << "plain errors carry no stack";
}

TEST(Error, WithoutDebugInfoFramesHaveNoPlace) {
  CaptureStacks(true);
  // Null selects the symbol-table namer, which ends each frame with "?:0"; the call returns the
  // namer it replaced.
  FrameNamer before = SetFrameNamer(nullptr);
  Error e = MakeHere();
  std::string text = format::Sprintf("%+v", e);
  // Restored before the first ASSERT, which leaves the test at once on failure and would keep the
  // wrong namer installed.
  SetFrameNamer(before);
  ASSERT_TRUE(text.starts_with("outer here\n")) << text;
  size_t places = 0;
  for (size_t at = text.find("\n\t?:0"); at != std::string::npos;
       at = text.find("\n\t?:0", at + 1)) {
    ++places;
  }
  EXPECT_EQ(places, e.Stack().Frames().size()) << text;
}

TEST(Error, PlusVListsTheStackInnermostFirst) {
  UseDebugInfo();
  Error e = MakeHere();
  ASSERT_FALSE(e.Stack().Frames().empty());
  std::string text = format::Sprintf("%+v", e);
  // The first newline ends the message, the second begins the first frame.
  ASSERT_EQ(text.rfind("outer here\n\n", 0), 0u) << text;
  // The first frame is the caller of New: MakeHere, in this file.
  std::string first = text.substr(std::string("outer here\n\n").size());
  EXPECT_NE(first.find("MakeHere"), std::string::npos) << text;
  EXPECT_NE(first.find("error_test.cc:"), std::string::npos) << text;
  EXPECT_LT(first.find("MakeHere"), first.find("PlusVListsTheStack")) << text;
}

[[gnu::noinline]] Error Deep(int depth) {
  if (depth == 0) return kMiddle.New(0);
  Error e = Deep(depth - 1);
  asm volatile("" ::: "memory");  // Keep the recursion from becoming a loop.
  return e;
}

TEST(Error, StackKeepsAtMost32Frames) {
  UseDebugInfo();
  // Depths 50 down to 0 make 51 Deep frames, so the 32 innermost are used up before the test body
  // is reached.
  Error e = Deep(50);
  EXPECT_EQ(e.Stack().Frames().size(), 32u);
  std::string text = format::Sprintf("%+v", e);
  EXPECT_EQ(text.find("StackKeepsAtMost32Frames"), std::string::npos)
      << "the outermost frames must be the ones dropped";
}

}  // namespace
}  // namespace quorle::errors

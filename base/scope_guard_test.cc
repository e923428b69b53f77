#include "base/scope_guard.h"

#include <gtest/gtest.h>

#include <stdexcept>

namespace quorle::base {
namespace {

// Runs `work` under a guard that counts its clean-ups; `dismiss` says whether `work` dismisses.
int CleanUps(bool fail, bool dismiss) {
  int runs = 0;
  try {
    ScopeGuard guard([&] { ++runs; });
    if (fail) throw std::runtime_error("failed");
    if (dismiss) guard.Dismiss();
  } catch (const std::runtime_error&) {
  }
  return runs;
}

TEST(ScopeGuard, RunsOnceOnEveryExitUnlessDismissed) {
  struct Case {
    const char* name;
    bool fail, dismiss;
    int want;
  };
  const Case cases[] = {
      {"normal exit", false, false, 1},
      {"exception", true, false, 1},
      {"dismissed", false, true, 0},
  };
  for (const auto& c : cases) EXPECT_EQ(CleanUps(c.fail, c.dismiss), c.want) << c.name;
}

}  // namespace
}  // namespace quorle::base

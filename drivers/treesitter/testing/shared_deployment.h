// Test support: one deployment of the twelve drivers (deployment.h) for a whole test program, so
// that several suites share one registry and one quorled. Made by the first suite that asks,
// stopped by a GoogleTest environment when the program's tests end. For tests only: it registers
// that environment when the program starts.
#pragma once

#include <gtest/gtest.h>

#include <memory>

#include "drivers/treesitter/testing/deployment.h"

namespace quorle::drivers::treesitter::testing {

// The pool keys of the twelve drivers.
inline const std::vector<std::string>& DriverKeys() {
  static const std::vector<std::string> keys = {"python", "javascript", "typescript", "go",
                                                "java",   "ruby",       "shell",      "c",
                                                "cpp",    "csharp",     "php",        "rust"};
  return keys;
}

class SharedDeployment : public ::testing::Environment {
 public:
  // The deployment of every driver; made on the first call. Throws as Deployment does.
  static Deployment& Get() {
    if (!deployment_) deployment_ = std::make_unique<Deployment>(DriverKeys());
    return *deployment_;
  }
  void TearDown() override { deployment_.reset(); }

 private:
  static inline std::unique_ptr<Deployment> deployment_;
};

inline ::testing::Environment* const kSharedDeployment =
    ::testing::AddGlobalTestEnvironment(new SharedDeployment);

}  // namespace quorle::drivers::treesitter::testing

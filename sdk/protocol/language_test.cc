#include "sdk/protocol/language.h"

#include <gtest/gtest.h>

#include <string>

namespace quorle::protocol {
namespace {

// A client that names the language itself must reach the pool the daemon would have picked, and
// the key goes into image names: no upper case, spaces, '+' or '#' survive.
TEST(NormalizeLanguageTest, PoolKeys) {
  const std::pair<const char*, const char*> cases[] = {
      {"Python", "python"},
      {"C++", "cpp"},
      {"C#", "csharp"},
      {"F#", "fsharp"},
      {"Emacs Lisp", "emacs-lisp"},
      {"Objective-C++", "objective-cpp"},
      {"go", "go"},
      {"", ""},
      {"Common Lisp", "common-lisp"},
      {"Ren'Py", "ren'py"},
  };
  for (const auto& [name, want] : cases) EXPECT_EQ(NormalizeLanguage(name), want) << name;
}

}  // namespace
}  // namespace quorle::protocol

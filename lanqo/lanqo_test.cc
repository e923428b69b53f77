#include "lanqo/lanqo.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

namespace quorle::lanqo {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;
using ::testing::UnorderedElementsAre;

// `n` newline-terminated lines "line <i>", with line `at` (from 1) replaced by `special`.
std::string Lines(int n, int at, std::string_view special, bool trailing_newline = true) {
  std::string text;
  for (int i = 1; i <= n; ++i) {
    text += i == at ? std::string(special) : "line " + std::to_string(i);
    if (i < n || trailing_newline) text += '\n';
  }
  return text;
}

struct DetectCase {
  std::string name;
  std::string filename;
  std::string content;
  std::string want;
};

TEST(GetLanguageTest, Chain) {
  const std::string nul_at_7999 = std::string(7999, 'a') + '\0';
  const std::string nul_at_8000 = std::string(8000, 'a') + '\0';
  const DetectCase cases[] = {
      // Binary content gets nothing, whatever its name; only the first 8000 bytes are sniffed.
      {"zero byte", "main.py", std::string("print(1)\0\n", 10), ""},
      {"zero byte at 7999", "main.py", nul_at_7999, ""},
      {"zero byte at 8000", "main.py", nul_at_8000, "Python"},
      // File names: the last path element, case-sensitive.
      {"file name", "Makefile", "all:\n", "Makefile"},
      {"file name in a folder", "src/Makefile", "all:\n", "Makefile"},
      {"file name with trailing slash", "src/Makefile/", "all:\n", "Makefile"},
      {"file name case", "MAKEFILE", "all:\n", ""},
      {"file name case, modeline", "MAKEFILE", "# -*- mode: makefile -*-\nall:\n", "Makefile"},
      {"file name case, shebang", "MAKEFILE", "#!/usr/bin/make -f\nall:\n", "Makefile"},
      // Extensions: lower-cased, longest suffix first.
      {"upper-case extension", "Foo.PY", "x = 1\n", "Python"},
      {"no extension", "README", "hello\n", ""},
      {"double extension", "x.blade.php", "{{ $x }}\n", "Blade"},
      {"dot in a folder", "a.b/c.rb", "puts 1\n", "Ruby"},
      // Shebang lines.
      {"env python3", "", "#!/usr/bin/env python3\nprint(1)\n", "Python"},
      {"python2.7", "", "#!/usr/bin/python2.7\nprint 1\n", "Python"},
      {"env alone", "", "#!/usr/bin/env\nprint(1)\n", ""},
      {"venv path", "", "#!/home/u/venv/bin/python\nprint(1)\n", ""},
      {"crlf shebang", "", "#!/bin/bash\r\necho hi\r\n", "Shell"},
      {"sh exec hack", "", "#!/bin/sh\n# a guile script\nexec guile -s $0 \"$@\"\n!#\n", "Scheme"},
      {"sh", "", "#!/bin/sh\necho hi\n", "Shell"},
      {"exec hack after line five", "", "#!/bin/sh\n#\n#\n#\n#\nexec guile -s $0 \"$@\"\n",
       "Shell"},
      // Modelines win over everything else.
      {"emacs mode", "x.py", "# -*- mode: ruby -*-\nputs 1\n", "Ruby"},
      {"emacs bare mode", "x.py", "# -*- ruby -*-\nputs 1\n", "Ruby"},
      {"emacs mode with settings", "x", "/* -*- Mode: C++; tab-width: 2 -*- */\n", "C++"},
      {"emacs unknown mode", "x.py", "# -*- mode: nosuchmode -*-\n", "Python"},
      {"emacs line 7 of 20", "x.py", Lines(20, 7, "# -*- mode: ruby -*-"), "Python"},
      {"emacs line 7 of 9 newlines", "x.py", Lines(9, 7, "# -*- mode: ruby -*-"), "Ruby"},
      {"emacs line 5 of 20", "x.py", Lines(20, 5, "# -*- mode: ruby -*-"), "Ruby"},
      {"emacs line 17 of 20", "x.py", Lines(20, 17, "# -*- mode: ruby -*-"), "Ruby"},
      {"emacs line 16 of 20", "x.py", Lines(20, 16, "# -*- mode: ruby -*-"), "Python"},
      // Without a trailing newline the foot is the last five lines.
      {"emacs line 8 of 12, no final newline", "x.py", Lines(12, 8, "# -*- mode: ruby -*-", false),
       "Ruby"},
      {"emacs line 8 of 12", "x.py", Lines(12, 8, "# -*- mode: ruby -*-"), "Python"},
      {"vim ft", "x", "# vim: ft=python\n", "Python"},
      {"vim set", "x", "/* vim: set filetype=ruby ts=2: */\n", "Ruby"},
      {"vim conflicting", "x", "# vim: set ft=python ts=4 ft=ruby:\n", ""},
      {"vim repeated", "x", "# vim: set ft=ruby ts=4 ft=ruby:\n", "Ruby"},
      {"vim after invalid bytes", "x", "# \xff\xfe vim: ft=python\n", "Python"},
      {"emacs after an invalid byte", "x", "#\xff -*- mode: ruby -*-\n", "Ruby"},
      // Case folds over Unicode: U+017F (long s) matches "s" of "syntax".
      {"vim long s", "x", "# vim: \u017Fyntax=ruby\n", "Ruby"},
      // Empty content: the extension may still decide; the classifier never does.
      {"empty .h", "foo.h", "", ""},
      {"empty .py", "foo.py", "", "Python"},
      {"nothing at all", "", "", ""},
      // A heuristic that names one language decides.
      {"heuristic", "foo.h", "#import <Foundation/Foundation.h>\n", "Objective-C"},
      {"heuristic c++", "foo.h", "std::string s;\n", "C++"},
  };
  for (const DetectCase& c : cases) {
    EXPECT_EQ(GetLanguage(c.filename, c.content), c.want) << c.name;
  }
}

TEST(GetLanguagesTest, UndecidedCandidatesGoToTheClassifier) {
  // ".h" leaves three candidates and its heuristic none of them; the classifier ranks all three.
  EXPECT_THAT(GetLanguages("foo.h", "#include <stdio.h>\nint main(void) { return 0; }\n"),
              UnorderedElementsAre("C", "C++", "Objective-C"));
  // Candidates accumulate over strategies: the interpreter row's two, then ".t"'s four, "Terra"
  // named by both; the ranking holds each language once.
  EXPECT_THAT(GetLanguages("x.t", "#!/usr/bin/env lua\nprint(1)\n"),
              UnorderedElementsAre("Lua", "Terra", "Perl", "Perl 6", "Turing"));
  EXPECT_THAT(GetLanguages("run", "#!/usr/bin/env lua\nprint(1)\n"),
              UnorderedElementsAre("Lua", "Terra"));
  // Candidates are not an answer by themselves.
  EXPECT_THAT(GetLanguages("x.t", ""), IsEmpty());
}

TEST(DefaultStrategiesTest, Order) {
  const Strategy want[] = {GetLanguagesByModeline, GetLanguagesByFilename,
                           GetLanguagesByShebang,  GetLanguagesByExtension,
                           GetLanguagesByContent,  GetLanguagesByClassifier};
  ASSERT_EQ(DefaultStrategies().size(), std::size(want));
  for (size_t i = 0; i < std::size(want); ++i) EXPECT_EQ(DefaultStrategies()[i], want[i]) << i;
}

TEST(ShebangInterpreterTest, Cases) {
  const std::string long_line = "#!/usr/bin/" + std::string(65536 - 12, 'x');
  const struct {
    std::string content;
    std::string want;
  } cases[] = {
      {"", ""},
      {"print(1)\n", ""},
      {" #!/bin/bash\n", ""},
      {"#!/bin/bash", "bash"},
      {"#!/bin/bash -e\n", "bash"},
      {"#! /usr/bin/perl -w\n", "perl"},
      {"#!\t/usr/bin/env  ruby\n", "ruby"},
      {"#!/usr/bin/env\n", ""},
      {"#!\n", ""},
      {"#!/usr/bin/python2.7\n", "python2"},
      {"#!/usr/bin/env python3.6\n", "python3"},
      {"#!/usr/bin/env pythonx.y\n", "pythonx.y"},
      {"#!/home/u/venv/bin/python\n", ""},
      {"#!/home/u/venv/bin/python3 -u\n", "-u"},
      {"#!/bin/sh\nexec tclsh \"$0\" \"$@\"\n", "tclsh"},
      {"#!/bin/sh\nexec tclsh\n", "sh"},
      {"#!sh\n\n\n\nexec wish \"$0\" ${1+\"$@\"}\n", "wish"},
      // The first line and its newline fill the 65,536-byte reader exactly.
      {long_line + "\n", std::string(65536 - 12, 'x')},
      // One byte more, with or without the newline, is no line at all.
      {long_line + "y\n", ""},
      {long_line + "y", ""},
      {"#!/bin/sh\n" + std::string(70000, '#') + "\nexec guile -s $0 $@\n", "sh"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(ShebangInterpreter(c.content), c.want) << c.content.substr(0, 60);
  }
}

TEST(StrategyTest, TableLookups) {
  EXPECT_THAT(GetLanguagesByFilename("/a/b/Dockerfile", "", {}), ElementsAre("Dockerfile"));
  EXPECT_THAT(GetLanguagesByFilename("", "", {}), IsEmpty());
  EXPECT_THAT(GetLanguagesByFilename("/", "", {}), IsEmpty());
  EXPECT_THAT(GetLanguagesByExtension("a/x.H", "", {}), ElementsAre("C", "C++", "Objective-C"));
  // ".tar.gz" is unknown as a whole; ".gz" on its own is no known extension either.
  EXPECT_THAT(GetLanguagesByExtension("x.tar.gz", "", {}), IsEmpty());
  // A dot in the folder name is tried first but finds nothing.
  EXPECT_THAT(GetLanguagesByExtension("lib.d/x.rb", "", {}), ElementsAre("Ruby"));
  EXPECT_THAT(GetLanguagesByShebang("", "#!/usr/bin/env lua\n", {}), ElementsAre("Lua", "Terra"));
  // Only the last extension chooses the heuristic.
  EXPECT_THAT(GetLanguagesByContent("x.h.txt", "#import <Foundation/Foundation.h>\n", {}),
              IsEmpty());
  EXPECT_THAT(GetLanguagesByContent("dir.x/X.H", "#import <Foundation/Foundation.h>\n", {}),
              ElementsAre("Objective-C"));
  EXPECT_THAT(GetLanguagesByContent("x.mod", "nothing telling\n", {}),
              UnorderedElementsAre("Linux Kernel Module", "AMPL"));
  EXPECT_THAT(GetLanguagesByClassifier("", "int x;", {}), IsEmpty());
}

// Records what the chain hands a classifier.
class RecordingClassifier : public Classifier {
 public:
  std::vector<std::string> Classify(std::string_view content,
                                    const CandidateWeights& candidates) const override {
    seen_content = std::string(content);
    seen = candidates;
    return {"answer"};
  }
  mutable std::string seen_content;
  mutable CandidateWeights seen;
};

TEST(GetLanguagesBySpecificClassifierTest, RepeatedCandidatesAddWeight) {
  RecordingClassifier recorder;
  EXPECT_THAT(
      GetLanguagesBySpecificClassifier("text", {"C", "C++", "C", "Objective-C", "C"}, recorder),
      ElementsAre("answer"));
  EXPECT_EQ(recorder.seen_content, "text");
  EXPECT_EQ(recorder.seen, (CandidateWeights{{"C", 3}, {"C++", 1}, {"Objective-C", 1}}));
}

TEST(GetLanguagesTest, ConcurrentCallsAgreeWithSerialOnes) {
  // The first calls build the tables, patterns and classifier; they race here on purpose.
  const std::pair<std::string, std::string> inputs[] = {
      {"foo.h", "#include <stdio.h>\nint main(void) { return 0; }\n"},
      {"x", "# -*- mode: ruby -*-\n"},
      {"run", "#!/usr/bin/env lua\nprint(1)\n"},
      {"a.pl", "use strict;\nmy $x = 1;\n"},
  };
  std::vector<std::vector<Languages>> results(4);
  std::vector<std::thread> threads;
  for (auto& out : results) {
    threads.emplace_back([&out, &inputs] {
      for (int round = 0; round < 20; ++round) {
        for (const auto& [name, content] : inputs) out.push_back(GetLanguages(name, content));
      }
    });
  }
  for (auto& t : threads) t.join();
  for (const auto& out : results) {
    ASSERT_EQ(out.size(), 20 * std::size(inputs));
    for (size_t i = 0; i < out.size(); ++i) {
      const auto& [name, content] = inputs[i % std::size(inputs)];
      EXPECT_EQ(out[i], GetLanguages(name, content)) << name;
    }
  }
}

TEST(GetLanguageByAliasTest, AsTheModelineStrategiesUseIt) {
  const struct {
    std::string alias;
    std::string want;  // "" for not found
  } cases[] = {
      {"cpp,foo", "C++"}, {"C++", "C++"}, {"emacs_lisp", "Emacs Lisp"},
      {"Emacs Lisp", ""}, {" ruby", ""},  {"", ""},
  };
  for (const auto& c : cases) {
    auto got = GetLanguageByAlias(c.alias);
    EXPECT_EQ(got.value_or(""), c.want) << c.alias;
    EXPECT_EQ(got.has_value(), !c.want.empty()) << c.alias;
  }
}

TEST(IsBinaryTest, Cases) {
  EXPECT_FALSE(IsBinary(""));
  EXPECT_FALSE(IsBinary(std::string_view()));  // null data: caught by UBSan before the fix
  EXPECT_FALSE(IsBinary("text\xff\xfe"));
  EXPECT_TRUE(IsBinary(std::string(1, '\0')));
  EXPECT_TRUE(IsBinary(std::string(7999, 'a') + '\0'));
  EXPECT_FALSE(IsBinary(std::string(8000, 'a') + '\0'));
}

}  // namespace
}  // namespace quorle::lanqo

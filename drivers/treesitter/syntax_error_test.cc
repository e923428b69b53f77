// Syntax errors against tree-sitter itself: broken inputs made by mutating our samples (seeded,
// so every run checks the same inputs) are parsed by the driver and by the bare runtime. The
// driver's status must be ERROR exactly when the runtime's root reports an error, with one message
// per ERROR and MISSING node that tree-sitter's own printer shows, and both of the driver's trees
// (the UAST and the native tree) must hold those nodes, in the same order.
#include <gtest/gtest.h>

#include <fstream>
#include <memory>
#include <nlohmann/json.hpp>
#include <random>
#include <sstream>

#include "drivers/treesitter/driver.h"
#include "drivers/treesitter/source.h"
#include "drivers/treesitter/testing/samples.h"

namespace quorle::drivers::treesitter {
namespace {

using testing::GrammarOf;
using testing::QuietLog;
using testing::Sample;
using testing::SampleKeys;

constexpr int kMutantsPerLanguage = 300;

// The ERROR and MISSING nodes of tree-sitter's printed tree, in document order: "ERROR" for
// "(ERROR" and "(UNEXPECTED" (an error leaf), "MISSING <type>" for "(MISSING type)" or
// "(MISSING \"type\")".
std::vector<std::string> PrintedErrors(const std::string& printed) {
  std::vector<std::string> out;
  for (size_t at = printed.find('('); at != std::string::npos; at = printed.find('(', at + 1)) {
    std::string_view rest = std::string_view(printed).substr(at + 1);
    if (rest.starts_with("ERROR") || rest.starts_with("UNEXPECTED ")) {
      out.push_back("ERROR");
    } else if (rest.starts_with("MISSING ")) {
      rest.remove_prefix(8);
      std::string type;
      if (rest.starts_with('"')) {
        size_t close = rest.find("\")", 1);
        type = std::string(rest.substr(1, close - 1));
      } else {
        type = std::string(rest.substr(0, rest.find(')')));
      }
      out.push_back("MISSING " + type);
      at += 8 + type.size();
    }
  }
  return out;
}

// What the bare runtime says of `text`.
struct Reference {
  bool has_error;
  std::vector<std::string> errors;
};

Reference Reparse(const Grammar& grammar, const std::string& text) {
  std::unique_ptr<TSParser, void (*)(TSParser*)> parser(ts_parser_new(), ts_parser_delete);
  ts_parser_set_language(parser.get(), grammar.language());
  std::unique_ptr<TSTree, void (*)(TSTree*)> tree(
      ts_parser_parse_string(parser.get(), nullptr, text.data(), text.size()), ts_tree_delete);
  TSNode root = ts_tree_root_node(tree.get());
  std::unique_ptr<char, void (*)(void*)> printed(ts_node_string(root), free);
  return {ts_node_has_error(root), PrintedErrors(printed.get())};
}

// The ERROR and MISSING nodes of a UAST, in document order.
std::vector<std::string> UastErrors(const uast::Node& root) {
  std::vector<std::string> out;
  std::vector<const uast::Node*> stack = {&root};
  while (!stack.empty()) {
    const uast::Node* n = stack.back();
    stack.pop_back();
    if (n->properties().contains("missing")) {
      out.push_back("MISSING " + n->internal_type());
    } else if (n->internal_type() == "ERROR") {
      out.push_back("ERROR");
    }
    for (int i = n->children_size() - 1; i >= 0; --i) stack.push_back(&n->children(i));
  }
  return out;
}

// The same of a native tree.
std::vector<std::string> NativeErrors(const std::string& json) {
  auto doc = nlohmann::json::parse(json);
  const auto& types = doc["types"];
  std::vector<std::string> out;
  for (const auto& n : doc["nodes"]) {
    const auto& type = types[n[0].get<size_t>()];
    if (n.size() == 8 && n[7].is_null()) {
      out.push_back("MISSING " + type["type"].get<std::string>());
    } else if (type["type"] == "ERROR" && type["named"] == true) {
      out.push_back("ERROR");
    }
  }
  return out;
}

// A piece of `text`: its first line (PHP's "<?php", say) and up to 40 whole lines from a random
// line on (parses are quicker on less).
std::string Window(const std::string& text, std::mt19937& random) {
  std::vector<size_t> starts = {0};
  for (size_t at = text.find('\n'); at != std::string::npos; at = text.find('\n', at + 1)) {
    if (at + 1 < text.size()) starts.push_back(at + 1);
  }
  size_t first = 1 + random() % (starts.size() - 1);
  size_t begin = starts[first];
  size_t end = first + 40 < starts.size() ? starts[first + 40] : text.size();
  return text.substr(0, starts[1]) + text.substr(begin, end - begin);
}

// A broken variant of `text`: one to three edits of the kinds that break code in the wild
// (a deleted or doubled piece, a stray or lost bracket, quote, separator or line break).
std::string Mutate(std::string text, std::mt19937& random) {
  static const std::vector<std::string> kInserts = {
      "(",  ")",    "{",      "}",     "[",        "]",       ";",  ":",  ",", "\n",
      "=",  "\"",   "'",      ".",     "#",        "<",       ">",  "/*", "`", "$",
      "\\", " if ", " else ", " def ", " return ", " class ", "\t", "@",  "->"};
  auto pick = [&](size_t n) { return n == 0 ? size_t{0} : size_t{random() % n}; };
  int edits = 1 + static_cast<int>(random() % 3);
  for (int e = 0; e < edits; ++e) {
    size_t at = pick(text.size() + 1);
    switch (random() % 4) {
      case 0:  // delete a piece
        text.erase(at, 1 + pick(8));
        break;
      case 1:  // insert a token
        text.insert(at, kInserts[pick(kInserts.size())]);
        break;
      case 2: {  // double a piece
        std::string piece = text.substr(at, 1 + pick(12));
        text.insert(at, piece);
        break;
      }
      default: {  // lose the line break at the end of a line
        size_t nl = text.find('\n', at);
        if (nl != std::string::npos) text.erase(nl, 1);
      }
    }
  }
  return text;
}

TEST(SyntaxErrors, MutatedSamplesAgreeWithTreeSitter) {
  for (const std::string& key : SampleKeys()) {
    SCOPED_TRACE(key);
    const Grammar& grammar = GrammarOf(key);
    auto table = RoleTable::Builtin(key);
    ASSERT_TRUE(table) << table.error().Text();
    TreeSitterDriver driver(grammar, **table, "test", "undefined", QuietLog());
    const std::string sample = Sample(key, "sample");
    std::mt19937 random(20240519);
    int broken = 0, checked = 0;
    while (checked < kMutantsPerLanguage) {
      std::string text = Mutate(Window(sample, random), random);
      // The driver refuses text that is not UTF-8 before parsing: a different question.
      if (FirstInvalidUtf8(text) != std::string::npos) continue;
      ++checked;
      Reference want = Reparse(grammar, text);
      broken += want.has_error;

      pb::ParseRequest parse;
      parse.set_content(text);
      pb::ParseResponse got = driver.Parse(parse);
      ASSERT_EQ(got.status(), want.has_error ? pb::ERROR : pb::OK)
          << text << "\n"
          << ::testing::PrintToString(got.errors());
      ASSERT_EQ(static_cast<size_t>(got.errors_size()), want.errors.size())
          << text << "\n"
          << ::testing::PrintToString(got.errors());
      ASSERT_TRUE(got.has_uast());
      ASSERT_EQ(UastErrors(got.uast()), want.errors) << text;

      pb::NativeParseRequest native;
      native.set_content(text);
      pb::NativeParseResponse tree = driver.NativeParse(native);
      ASSERT_EQ(tree.status(), got.status()) << text;
      ASSERT_EQ(NativeErrors(tree.ast()), want.errors) << text;
    }
    // The mutations must mostly break the code, or the test checks little.
    EXPECT_GT(broken, kMutantsPerLanguage / 2);
  }
}

}  // namespace
}  // namespace quorle::drivers::treesitter

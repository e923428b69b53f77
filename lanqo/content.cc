/*
 * Compiles a table of per-extension content rules and applies them to a text to decide or narrow
 * its language. FromDataFile feeds parsed rows to a Loader, which collects the consecutive rows of
 * one extension until its "else" row closes the group, and stops at the first bad row. The
 * finished heuristics are then indexed by extension for Find. A lookup runs the rules of one
 * heuristic in row order: the first that holds names a single language, and if none does the
 * "else" languages are the answer.
 */
#include "lanqo/content.h"

#include <algorithm>
#include <unordered_set>

#include "lanqo/data_file.h"
#include "lanqo/internal/regex/utf8.h"
#include "lanqo/languages.h"

namespace quorle::lanqo {
namespace {

// "C++" -> "CPlusPlus", "C#" -> "CSharp", "Objective-C" -> "ObjectiveC".
std::string Identifier(std::string_view language) {
  // Other characters are dropped, so two languages can share an identifier; the running number in
  // a matcher's name still keeps names distinct within an extension.
  std::string id;
  for (char c : language) {
    if (c == '+') {
      id += "Plus";
    } else if (c == '#') {
      id += "Sharp";
    } else if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) {
      id.push_back(c);
    }
  }
  return id;
}

errors::Error Plain(std::string text) { return errors::Error::Plain(std::move(text)); }

// Builds the heuristics from rows one extension at a time.
class Loader {
 public:
  Loader() = default;

  errors::Error Row(const DataRow& row) {
    if (row.fields.size() < 2) return Plain("an extension and a rule kind expected");
    const std::string_view extension = row.fields[0];
    const std::string_view kind = row.fields[1];
    // Close empties current_, so a new extension arriving while it is still set means the previous
    // group never got its "else" row.
    if (extension != current_) {
      if (!current_.empty()) return Plain(format::Sprintf("%q has no \"else\" line", current_));
      if (extension.size() < 2 || extension.front() != '.' ||
          std::any_of(extension.begin(), extension.end(),
                      [](char c) { return (c >= 'A' && c <= 'Z') || c == ' '; })) {
        return Plain(format::Sprintf("bad extension %q", extension));
      }
      // Find gives one heuristic per extension, so a second group for a closed extension is
      // refused.
      if (done_.contains(extension)) {
        return Plain(format::Sprintf("the lines of %q are not together", extension));
      }
      current_ = extension;
      rules_.clear();
      patterns_ = 0;
    }
    if (kind == "else") return Close(row);
    Heuristic::Rule rule;
    if (kind == "match") {
      rule.test = Heuristic::Test::kAny;
    } else if (kind == "all") {
      rule.test = Heuristic::Test::kAll;
    } else {
      return Plain(format::Sprintf("unknown rule kind %q (match, all or else)", kind));
    }
    // "all" with one pattern would mean the same as "match", so it needs two: at least 5 fields
    // against 4.
    const size_t needed = rule.test == Heuristic::Test::kAll ? 2 : 1;
    if (row.fields.size() < 3 + needed) {
      return Plain(format::Sprintf("a language and at least %d pattern(s) expected", needed));
    }
    std::optional<std::string_view> language = CanonicalName(row.fields[2]);
    if (!language) return ErrUnknownLanguage.New(row.fields[2]);
    rule.language = *language;
    for (size_t i = 3; i < row.fields.size(); ++i) {
      std::string_view quoted = row.fields[i];
      // The size test keeps a lone backtick from counting as both the opening and the closing one.
      if (quoted.size() < 2 || quoted.front() != '`' || quoted.back() != '`') {
        return Plain(format::Sprintf("pattern %q is not between backticks", quoted));
      }
      const std::string_view pattern = quoted.substr(1, quoted.size() - 2);
      auto compiled = regex::Pattern::Compile(pattern, regex::Encoding::kUtf8);
      if (!compiled) return compiled.error();
      // For ".h", a first pattern for C++ is named "h_CPlusPlus_Matcher_0"; the number runs on
      // across all rules of the extension.
      std::string name = format::Sprintf("%s_%s_Matcher_%d", current_.substr(1),
                                         Identifier(rule.language), patterns_++);
      rule.matchers.emplace_back(std::move(name), pattern, std::move(*compiled));
    }
    rules_.push_back(std::move(rule));
    return {};
  }

  // Must follow the last row: rules reach parts_ only through Close, so an unclosed group would
  // otherwise vanish silently.
  errors::Error Finish() {
    if (!current_.empty()) return Plain(format::Sprintf("%q has no \"else\" line", current_));
    return {};
  }

  ContentMatcherTable::Parts Take() { return std::move(parts_); }

 private:
  // An "else" row may name no language, which leaves the fallback empty, and may be the only row
  // of its extension.
  errors::Error Close(const DataRow& row) {
    std::vector<std::string_view> fallback;
    for (size_t i = 2; i < row.fields.size(); ++i) {
      std::optional<std::string_view> language = CanonicalName(row.fields[i]);
      if (!language) return ErrUnknownLanguage.New(row.fields[i]);
      fallback.push_back(*language);
    }
    parts_.push_back(std::make_unique<Heuristic>(current_, std::move(rules_), std::move(fallback)));
    done_.insert(current_);
    current_ = {};
    rules_.clear();
    return {};
  }

  // This view and those in done_ refer to the rows' text, which must outlive the loader.
  std::string_view current_;  // the extension being read, empty between extensions
  std::vector<Heuristic::Rule> rules_;
  int patterns_ = 0;
  std::unordered_set<std::string_view> done_;
  ContentMatcherTable::Parts parts_;
};

}  // namespace

// Needs valid UTF-8, which Languages ensures; the pattern may match anywhere in the content unless
// it is anchored.
bool Matcher::MatchValid(std::string_view content) const {
  return RE2::PartialMatch(re2::StringPiece(content.data(), content.size()), compiled_.re2());
}

LanguageList Heuristic::Languages(std::string_view content) const {
  // Invalid bytes become U+FFFD once, here, rather than in each of up to eight searches.
  std::string cleaned;
  // The replaced text lives outside this block because content views it during the searches below.
  if (!utf8::IsValid(content)) {
    cleaned = utf8::ReplaceInvalid(content);
    content = cleaned;
  }
  auto matches = [&](const Matcher& m) { return m.MatchValid(content); };
  for (const Rule& rule : rules_) {
    const bool holds = rule.test == Test::kAny
                           ? std::any_of(rule.matchers.begin(), rule.matchers.end(), matches)
                           : std::all_of(rule.matchers.begin(), rule.matchers.end(), matches);
    if (holds) return LanguageList(&rule.language, 1);
  }
  return fallback_;
}

errors::Result<ContentMatcherTable> ContentMatcherTable::FromDataFile(
    const base::EmbeddedFile& file) {
  auto rows = ParseDataFile(file);
  if (!rows) return errors::Fail(rows.error());
  Loader loader;
  for (const DataRow& row : *rows) {
    if (errors::Error err = loader.Row(row)) {
      return errors::Fail(ErrBadDataRow.Wrap(err, file.name, row.line));
    }
  }
  if (errors::Error err = loader.Finish()) {
    // No single row is at fault here, so the last one is named.
    return errors::Fail(ErrBadDataRow.Wrap(err, file.name, rows->empty() ? 0 : rows->back().line));
  }
  ContentMatcherTable table;
  table.heuristics_ = loader.Take();
  for (const auto& heuristic : table.heuristics_) {
    // The index holds plain pointers to objects owned by heuristics_; they stay valid when the
    // table is moved, since the heuristics themselves do not move.
    table.index_.emplace(heuristic->extension(), heuristic.get());
  }
  return table;
}

const Heuristic* ContentMatcherTable::Find(std::string_view extension) const {
  auto it = index_.find(extension);
  return it == index_.end() ? nullptr : it->second;
}

const ContentMatcherTable& ContentMatchers() {
  // Initialised once even if several threads call first, and never deleted, so the reference stays
  // valid until the process ends.
  static const ContentMatcherTable* const kTable =
      new ContentMatcherTable(MustLoad(ContentMatcherTable::FromDataFile(data::kHeuristics)));
  return *kTable;
}

}  // namespace quorle::lanqo

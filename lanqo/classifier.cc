#include "lanqo/classifier.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <set>
#include <utility>

#include "lanqo/data/classifier/embedded.h"
#include "lanqo/data_file.h"
#include "lanqo/internal/regex/utf8.h"
#include "lanqo/internal/tokenizer/tokenizer.h"
#include "lanqo/languages.h"
#include "sdk/format/format.h"

namespace quorle::lanqo {
namespace {

constexpr std::string_view kHeader =
    "# Token tables of the lanqo classifier, written by lanqo_train from the corpus.\n"
    "# Do not edit: change the corpus and train again.\n"
    "#   total<TAB>tokens counted in the whole corpus\n"
    "#   L<TAB>language<TAB>ln(share of the sample files)\n"
    "#   <TAB>ln(share of the language's tokens)<TAB>token   (escaped: \\\\ \\t \\n \\r \\xHH)\n";

std::string FormatValue(double v) {
  double rounded = std::round(v * 1e6) / 1e6;
  if (rounded == 0) rounded = 0;  // no "-0.000000"
  return format::Sprintf("%.6f", rounded);
}

void AppendEscaped(std::string& out, std::string_view token) {
  static constexpr char kHex[] = "0123456789abcdef";
  while (!token.empty()) {
    const utf8::Char c = utf8::Decode(token);
    const unsigned char b = static_cast<unsigned char>(token[0]);
    if (b == '\\') {
      out += "\\\\";
    } else if (b == '\t') {
      out += "\\t";
    } else if (b == '\n') {
      out += "\\n";
    } else if (b == '\r') {
      out += "\\r";
    } else if (b < 0x20 || b == 0x7f || (c.rune == utf8::kReplacementChar && c.width == 1)) {
      // Control bytes and bytes that are not UTF-8 keep the file plain, valid text.
      out += "\\x";
      out += kHex[b >> 4];
      out += kHex[b & 15];
    } else {
      out.append(token.substr(0, c.width));
    }
    token.remove_prefix(c.width);
  }
}

int HexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

bool Unescape(std::string_view text, std::string& out) {
  out.clear();
  for (size_t i = 0; i < text.size(); ++i) {
    if (text[i] != '\\') {
      out += text[i];
      continue;
    }
    if (++i == text.size()) return false;
    switch (text[i]) {
      case '\\':
        out += '\\';
        break;
      case 't':
        out += '\t';
        break;
      case 'n':
        out += '\n';
        break;
      case 'r':
        out += '\r';
        break;
      case 'x': {
        if (i + 2 >= text.size()) return false;
        const int hi = HexDigit(text[i + 1]), lo = HexDigit(text[i + 2]);
        if (hi < 0 || lo < 0) return false;
        out += static_cast<char>(hi * 16 + lo);
        i += 2;
        break;
      }
      default:
        return false;
    }
  }
  return true;
}

bool ParseNumber(std::string_view text, double& value) {
  if (text.empty()) return false;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  return ec == std::errc() && end == text.data() + text.size() && std::isfinite(value);
}

class classifier final : public Classifier {
 public:
  explicit classifier(ClassifierTables tables) : tables_(std::move(tables)) {
    // Without training data every token is as likely in every language: only priors count.
    unseen_ = tables_.tokens_total >= 1 ? std::log(1.0 / tables_.tokens_total) : 0.0;
  }

  std::vector<std::string> Classify(std::string_view content,
                                    const CandidateWeights& candidates) const override {
    if (content.empty()) return {};
    std::vector<std::string> languages;
    if (candidates.empty()) {
      for (const auto& [name, prior] : tables_.languages_log_probabilities) {
        languages.push_back(name);
      }
      std::sort(languages.begin(), languages.end());
    } else {
      std::set<std::string, std::less<>> seen;
      for (const auto& [name, weight] : candidates) {
        auto canonical = GetLanguageByAlias(name);
        std::string language = canonical ? std::string(*canonical) : name;
        if (seen.insert(language).second) languages.push_back(std::move(language));
      }
    }

    const std::vector<std::string> tokens = tokenizer::Tokenize(content);
    std::vector<std::pair<double, size_t>> scores;  // score, index into languages
    scores.reserve(languages.size());
    for (size_t i = 0; i < languages.size(); ++i) {
      scores.emplace_back(Score(languages[i], tokens), i);
    }
    std::stable_sort(scores.begin(), scores.end(),
                     [](const auto& a, const auto& b) { return a.first > b.first; });
    std::vector<std::string> ranked;
    ranked.reserve(scores.size());
    for (const auto& [score, i] : scores) ranked.push_back(std::move(languages[i]));
    return ranked;
  }

 private:
  double Score(std::string_view language, const std::vector<std::string>& tokens) const {
    // Summed token by token, in order, so that equal inputs give bit-equal scores.
    double sum = 0;
    auto map = tables_.tokens_log_probabilities.find(language);
    const ClassifierTables::TokenMap* known =
        map == tables_.tokens_log_probabilities.end() ? nullptr : &map->second;
    for (const std::string& token : tokens) {
      if (known == nullptr) {
        sum += unseen_;
        continue;
      }
      auto it = known->find(token);
      sum += it == known->end() ? unseen_ : it->second;
    }
    auto prior = tables_.languages_log_probabilities.find(language);
    if (prior != tables_.languages_log_probabilities.end()) sum += prior->second;
    return sum;
  }

  ClassifierTables tables_;
  double unseen_;
};

}  // namespace

errors::Result<ClassifierTables> ParseClassifierTables(std::string_view text) {
  ClassifierTables tables;
  ClassifierTables::TokenMap* current = nullptr;
  bool have_total = false;
  std::string token;
  int line_number = 0;
  while (!text.empty()) {
    ++line_number;
    const size_t nl = text.find('\n');
    std::string_view line = text.substr(0, nl);
    text.remove_prefix(nl == std::string_view::npos ? text.size() : nl + 1);
    if (line.empty() || line[0] == '#') continue;

    std::vector<std::string_view> fields;
    for (size_t start = 0;;) {
      const size_t tab = line.find('\t', start);
      fields.push_back(line.substr(start, tab == std::string_view::npos ? tab : tab - start));
      if (tab == std::string_view::npos) break;
      start = tab + 1;
    }
    auto bad = [&](std::string_view what) {
      return errors::Fail(ErrBadClassifierTables.New(line_number, what));
    };
    double value = 0;
    if (fields[0] == "total") {
      if (fields.size() != 2 || !ParseNumber(fields[1], value) || value < 0) {
        return bad("want total<TAB>non-negative number");
      }
      if (have_total) return bad("second total row");
      tables.tokens_total = value;
      have_total = true;
    } else if (fields[0] == "L") {
      if (fields.size() != 3 || fields[1].empty() || !ParseNumber(fields[2], value) || value > 0) {
        return bad("want L<TAB>language<TAB>log probability");
      }
      std::string name(fields[1]);
      if (!tables.languages_log_probabilities.emplace(name, value).second) {
        return bad(format::Sprintf("language %q twice", name));
      }
      current = &tables.tokens_log_probabilities[name];
    } else if (fields[0].empty()) {
      if (fields.size() != 3 || !ParseNumber(fields[1], value) || value > 0 ||
          !Unescape(fields[2], token) || token.empty()) {
        return bad("want <TAB>log probability<TAB>token");
      }
      if (current == nullptr) return bad("token before any language");
      if (!current->emplace(token, value).second) {
        return bad(format::Sprintf("token %q twice", token));
      }
    } else {
      return bad(format::Sprintf("unknown row %q", fields[0]));
    }
  }
  if (!tables.languages_log_probabilities.empty() && !have_total) {
    return errors::Fail(ErrBadClassifierTables.New(line_number, "no total row"));
  }
  return tables;
}

std::string EscapeToken(std::string_view token) {
  std::string out;
  AppendEscaped(out, token);
  return out;
}

std::string WriteClassifierTables(const ClassifierTables& tables) {
  std::string out(kHeader);
  out += "total\t";
  out += format::Sprintf("%d", static_cast<int64_t>(std::llround(tables.tokens_total)));
  out += '\n';
  std::vector<std::string_view> languages;
  for (const auto& [name, prior] : tables.languages_log_probabilities) languages.push_back(name);
  std::sort(languages.begin(), languages.end());
  for (std::string_view language : languages) {
    out += "L\t";
    out += language;
    out += '\t';
    out += FormatValue(tables.languages_log_probabilities.find(language)->second);
    out += '\n';
    auto map = tables.tokens_log_probabilities.find(language);
    if (map == tables.tokens_log_probabilities.end()) continue;
    std::vector<std::pair<std::string_view, double>> rows(map->second.begin(), map->second.end());
    std::sort(rows.begin(), rows.end());
    for (const auto& [token, value] : rows) {
      out += '\t';
      out += FormatValue(value);
      out += '\t';
      AppendEscaped(out, token);
      out += '\n';
    }
  }
  return out;
}

std::unique_ptr<Classifier> NewClassifier(ClassifierTables tables) {
  return std::make_unique<classifier>(std::move(tables));
}

const Classifier& DefaultClassifier() {
  // Never destroyed: detection may still run in other threads while the process exits.
  static const Classifier* const instance =
      NewClassifier(MustLoad(ParseClassifierTables(data::ClassifierTablesText()))).release();
  return *instance;
}

}  // namespace quorle::lanqo

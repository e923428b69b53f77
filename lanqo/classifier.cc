#include "lanqo/classifier.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <set>
#include <utility>

#include "base/format/format.h"
#include "lanqo/data/classifier/embedded.h"
#include "lanqo/data_file.h"
#include "lanqo/internal/regex/utf8.h"
#include "lanqo/internal/tokenizer/tokenizer.h"
#include "lanqo/languages.h"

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

// Token -> id, for the tokens of the tables: open addressing over one pool of their bytes. Built
// once; Find may then be called from any number of threads at once.
class Vocabulary {
 public:
  static constexpr uint32_t kNone = 0xFFFFFFFFu;

  // Room for `tokens` distinct tokens; Insert must not be called for more.
  void Reserve(size_t tokens) {
    size_t slots = 16;
    while (slots < 2 * tokens) slots *= 2;
    slots_.assign(slots, Slot{kNone, 0});
    mask_ = slots - 1;
    ends_.reserve(tokens);
  }

  // The id of `token`, added if it is new.
  uint32_t Insert(std::string_view token) {
    const size_t hash = std::hash<std::string_view>()(token);
    for (size_t i = hash & mask_;; i = (i + 1) & mask_) {
      Slot& slot = slots_[i];
      if (slot.id == kNone) {
        pool_.append(token);
        ends_.push_back(static_cast<uint32_t>(pool_.size()));
        slot = {static_cast<uint32_t>(ends_.size() - 1), static_cast<uint32_t>(hash)};
        return slot.id;
      }
      if (slot.tag == static_cast<uint32_t>(hash) && At(slot.id) == token) return slot.id;
    }
  }

  // The id of `token`, or kNone.
  uint32_t Find(std::string_view token) const {
    const size_t hash = std::hash<std::string_view>()(token);
    for (size_t i = hash & mask_;; i = (i + 1) & mask_) {
      const Slot& slot = slots_[i];
      if (slot.id == kNone) return kNone;
      if (slot.tag == static_cast<uint32_t>(hash) && At(slot.id) == token) return slot.id;
    }
  }

  size_t size() const { return ends_.size(); }

 private:
  struct Slot {
    uint32_t id;
    uint32_t tag;  // low bits of the token's hash, to skip most byte comparisons
  };
  std::string_view At(uint32_t id) const {
    const uint32_t begin = id == 0 ? 0 : ends_[id - 1];
    return std::string_view(pool_).substr(begin, ends_[id] - begin);
  }
  std::string pool_;
  std::vector<uint32_t> ends_;  // id -> end of its bytes in pool_
  std::vector<Slot> slots_;
  size_t mask_ = 0;
};

// What one call works on, kept by each thread so that a ranking allocates nothing once warm.
struct Scratch {
  tokenizer::TokenList tokens;
  // Token id -> row of `values`, open addressing; row 0 is for tokens no language holds.
  struct Slot {
    uint32_t id;
    uint32_t row;
  };
  std::vector<Slot> rows;
  std::vector<uint32_t> sequence;  // the row of each token of the text, in order
  std::vector<double> values;      // row-major: one value per candidate
};

// The classifier's tables laid out for ranking. Every token of the tables has an id; its values
// in the languages that hold it (its postings) lie together, ordered by language. A ranking looks
// each token of the text up once, gathers the candidates' values of each distinct token into a
// small row, and then sums the rows in token order: each language's score is the same sum, added
// in the same order, as the one-lookup-per-language-and-token definition gives.
class RankingClassifier final : public Classifier {
 public:
  explicit RankingClassifier(ClassifierTables tables) {
    // Without training data every token is as likely in every language: only priors count.
    unseen_ = tables.tokens_total >= 1 ? std::log(1.0 / tables.tokens_total) : 0.0;
    for (const auto& [name, prior] : tables.languages_log_probabilities) names_.push_back(name);
    size_t rows = 0;
    for (const auto& [name, tokens] : tables.tokens_log_probabilities) {
      if (!tables.languages_log_probabilities.contains(name)) names_.push_back(name);
      rows += tokens.size();
    }
    std::sort(names_.begin(), names_.end());
    priors_.assign(names_.size(), 0.0);
    for (size_t i = 0; i < names_.size(); ++i) {
      index_.emplace(names_[i], static_cast<uint32_t>(i));
      auto prior = tables.languages_log_probabilities.find(names_[i]);
      if (prior == tables.languages_log_probabilities.end()) continue;
      priors_[i] = prior->second;
      known_.push_back(names_[i]);
    }

    // Two walks over the same maps, which see their rows in the same order: the first gives the
    // ids and the length of each token's postings, the second fills them language by language.
    vocabulary_.Reserve(rows);
    std::vector<uint32_t> ids;
    ids.reserve(rows);
    std::vector<uint32_t> count;
    for (const std::string& name : names_) {
      auto map = tables.tokens_log_probabilities.find(name);
      if (map == tables.tokens_log_probabilities.end()) continue;
      for (const auto& [token, value] : map->second) {
        const uint32_t id = vocabulary_.Insert(token);
        if (id == count.size()) count.push_back(0);
        ++count[id];
        ids.push_back(id);
      }
    }
    postings_begin_.assign(count.size() + 1, 0);
    for (size_t id = 0; id < count.size(); ++id) {
      postings_begin_[id + 1] = postings_begin_[id] + count[id];
    }
    postings_language_.resize(rows);
    postings_value_.resize(rows);
    std::vector<uint32_t> fill(postings_begin_.begin(), postings_begin_.end() - 1);
    size_t next = 0;
    for (size_t language = 0; language < names_.size(); ++language) {
      auto map = tables.tokens_log_probabilities.find(names_[language]);
      if (map == tables.tokens_log_probabilities.end()) continue;
      for (const auto& [token, value] : map->second) {
        const uint32_t at = fill[ids[next++]]++;
        postings_language_[at] = static_cast<uint32_t>(language);
        postings_value_[at] = value;
      }
    }
  }

  std::vector<std::string> Classify(std::string_view content,
                                    const CandidateWeights& candidates) const override {
    if (content.empty()) return {};
    std::vector<std::string> languages;
    if (candidates.empty()) {
      languages = known_;
    } else {
      std::set<std::string, std::less<>> seen;
      for (const auto& [name, weight] : candidates) {
        auto canonical = GetLanguageByAlias(name);
        std::string language = canonical ? std::string(*canonical) : name;
        if (seen.insert(language).second) languages.push_back(std::move(language));
      }
    }
    const size_t n = languages.size();
    std::vector<uint32_t> language_index(n, kUnknownLanguage);
    for (size_t c = 0; c < n; ++c) {
      auto it = index_.find(languages[c]);
      if (it != index_.end()) language_index[c] = it->second;
    }

    static thread_local Scratch scratch;
    scratch.tokens.Scan(content);
    const std::vector<std::string_view>& tokens = scratch.tokens.tokens();
    size_t slots = 16;
    while (slots < 2 * tokens.size()) slots *= 2;
    scratch.rows.assign(slots, Scratch::Slot{Vocabulary::kNone, 0});
    scratch.sequence.clear();
    scratch.values.assign(n, unseen_);  // row 0
    uint32_t next_row = 1;
    for (std::string_view token : tokens) {
      const uint32_t id = vocabulary_.Find(token);
      uint32_t row = 0;
      if (id != Vocabulary::kNone) {
        size_t i = (id * 0x9E3779B1u) & (slots - 1);
        while (scratch.rows[i].id != Vocabulary::kNone && scratch.rows[i].id != id) {
          i = (i + 1) & (slots - 1);
        }
        if (scratch.rows[i].id == id) {
          row = scratch.rows[i].row;
        } else {
          row = next_row++;
          scratch.rows[i] = {id, row};
          for (size_t c = 0; c < n; ++c) scratch.values.push_back(Value(id, language_index[c]));
        }
      }
      scratch.sequence.push_back(row);
    }

    // Summed token by token, in order, so that equal inputs give bit-equal scores.
    std::vector<double> sums(n, 0.0);
    for (uint32_t row : scratch.sequence) {
      const double* values = scratch.values.data() + static_cast<size_t>(row) * n;
      for (size_t c = 0; c < n; ++c) sums[c] += values[c];
    }
    std::vector<std::pair<double, size_t>> scores;  // score, index into languages
    scores.reserve(n);
    for (size_t c = 0; c < n; ++c) {
      const uint32_t l = language_index[c];
      scores.emplace_back(l == kUnknownLanguage ? sums[c] : sums[c] + priors_[l], c);
    }
    std::stable_sort(scores.begin(), scores.end(),
                     [](const auto& a, const auto& b) { return a.first > b.first; });
    std::vector<std::string> ranked;
    ranked.reserve(n);
    for (const auto& [score, c] : scores) ranked.push_back(std::move(languages[c]));
    return ranked;
  }

 private:
  static constexpr uint32_t kUnknownLanguage = 0xFFFFFFFFu;

  // The value of token `id` in `language`: its posting, or the value of an unseen token.
  double Value(uint32_t id, uint32_t language) const {
    if (language == kUnknownLanguage) return unseen_;
    const auto begin = postings_language_.begin() + postings_begin_[id];
    const auto end = postings_language_.begin() + postings_begin_[id + 1];
    const auto it = std::lower_bound(begin, end, language);
    return it != end && *it == language ? postings_value_[it - postings_language_.begin()]
                                        : unseen_;
  }

  std::vector<std::string> names_;  // every language of the tables, in byte order
  std::vector<std::string>
      known_;                   // the languages with a prior, ranked when there are no candidates
  std::vector<double> priors_;  // by language; 0 for a language without a prior
  std::unordered_map<std::string, uint32_t, ClassifierTables::Hash, std::equal_to<>> index_;
  Vocabulary vocabulary_;
  std::vector<uint32_t> postings_begin_;     // token id -> first posting; one more at the end
  std::vector<uint32_t> postings_language_;  // by posting
  std::vector<double> postings_value_;       // by posting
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
  return std::make_unique<RankingClassifier>(std::move(tables));
}

const Classifier& DefaultClassifier() {
  // Never destroyed: detection may still run in other threads while the process exits.
  static const Classifier* const instance =
      NewClassifier(MustLoad(ParseClassifierTables(data::kClassifierTables.text))).release();
  return *instance;
}

}  // namespace quorle::lanqo

#include "lanqo/lanqo.h"

#include <array>
#include <cstring>

#include "lanqo/content.h"
#include "lanqo/internal/regex/regex.h"
#include "lanqo/internal/regex/utf8.h"
#include "lanqo/tables.h"

namespace quorle::lanqo {
namespace {

using regex::Encoding;
using regex::Pattern;

// Only this many leading bytes decide whether content is binary.
constexpr size_t kBinarySniffBytes = 8000;
// The shebang line reader holds at most this many bytes: a line that does not fit with its
// newline is no line at all.
constexpr size_t kMaxLineBytes = 65536;
// A "#!/bin/sh" script may re-execute itself under another interpreter within this many lines.
constexpr int kExecHackLines = 5;

// The patterns of the modeline and shebang strategies, compiled on first use. The modeline
// patterns fold case or match any character, so they run in UTF-8 mode on a copy of the text in
// which every invalid byte reads as U+FFFD (see regex.h); the values they capture are only ever
// looked up in the ASCII alias table, where such a character can match nothing either way.
struct Patterns {
  Pattern emacs_modeline =
      Pattern::MustCompile(R"(.*-\*-\s*(.+?)\s*-\*-.*(?m:$))", Encoding::kUtf8);
  Pattern emacs_lang =
      Pattern::MustCompile(R"(.*(?i:mode)\s*:\s*([^\s;]+)\s*;*.*)", Encoding::kUtf8);
  Pattern vim_modeline = Pattern::MustCompile(
      R"((?:(?m:\s|^)vi(?:m[<=>]?\d+|m)?|[\t\x20]*ex)\s*[:]\s*(.*)(?m:$))", Encoding::kUtf8);
  Pattern vim_lang =
      Pattern::MustCompile(R"((?i:filetype|ft|syntax)\s*=(\w+)(?:\s|:|$))", Encoding::kUtf8);
  // Both searched on lines of raw bytes; ASCII-led and case-sensitive, so Latin-1 reads them
  // exactly as UTF-8 would.
  Pattern shebang_exec_hack = Pattern::MustCompile(R"(exec (\w+).+\$0.+\$@)", Encoding::kLatin1);
  Pattern python_version = Pattern::MustCompile(R"(python\d\.\d+)", Encoding::kLatin1);
};

const Patterns& GetPatterns() {
  static const Patterns* const patterns = new Patterns();
  return *patterns;
}

// The first match's group 1 of `pattern` anywhere in `text`; false when nothing matches.
bool FirstGroup(const Pattern& pattern, std::string_view text, std::string_view& group) {
  re2::StringPiece captured;
  if (!RE2::PartialMatch(re2::StringPiece(text.data(), text.size()), pattern.re2(), &captured)) {
    return false;
  }
  group = std::string_view(captured.data(), captured.size());
  return true;
}

Languages ToLanguages(LanguageList list) { return Languages(list.begin(), list.end()); }

Languages One(std::string_view name) { return Languages{std::string(name)}; }

// The last element of a slash-separated path: trailing slashes are ignored, "" gives "." and a
// path of slashes only gives "/".
std::string_view BaseName(std::string_view path) {
  if (path.empty()) return ".";
  while (path.size() > 1 && path.back() == '/') path.remove_suffix(1);
  if (path == "/") return path;
  const size_t slash = path.rfind('/');
  return slash == std::string_view::npos ? path : path.substr(slash + 1);
}

// Reads lines as a bounded line reader does: each line without its "\n" and without one "\r"
// just before it. A line that does not fit in kMaxLineBytes with its newline ends the reading.
class LineReader {
 public:
  explicit LineReader(std::string_view content) : rest_(content) {}

  // False at the end of the content or on a line too long to read.
  bool Next(std::string_view& line) {
    if (rest_.empty() || failed_) return false;
    const size_t nl = rest_.find('\n');
    // A last line without a newline still needs room for one.
    const size_t taken = nl == std::string_view::npos ? rest_.size() : nl;
    if (taken + 1 > kMaxLineBytes) {
      failed_ = true;
      return false;
    }
    line = rest_.substr(0, taken);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    rest_.remove_prefix(nl == std::string_view::npos ? rest_.size() : nl + 1);
    return true;
  }

 private:
  std::string_view rest_;
  bool failed_ = false;
};

bool IsSpaceAt(std::string_view text, size_t pos, size_t& width) {
  const utf8::Char c = utf8::Decode(text.substr(pos));
  width = c.width;
  return utf8::IsSpace(c.rune);
}

// Splits at runs of (Unicode) white space.
std::vector<std::string_view> Fields(std::string_view text) {
  std::vector<std::string_view> fields;
  size_t start = std::string_view::npos;
  for (size_t pos = 0; pos < text.size();) {
    size_t width = 1;
    if (IsSpaceAt(text, pos, width)) {
      if (start != std::string_view::npos) fields.push_back(text.substr(start, pos - start));
      start = std::string_view::npos;
    } else if (start == std::string_view::npos) {
      start = pos;
    }
    pos += width;
  }
  if (start != std::string_view::npos) fields.push_back(text.substr(start));
  return fields;
}

// The interpreter that a "#!/bin/sh" script re-executes itself under ("exec guile -s $0 $@"),
// or "sh".
std::string ExecHackInterpreter(std::string_view content) {
  LineReader lines(content);
  std::string_view line;
  for (int i = 0; i < kExecHackLines && lines.Next(line); ++i) {
    std::string_view interpreter;
    if (FirstGroup(GetPatterns().shebang_exec_hack, line, interpreter)) {
      return std::string(interpreter);
    }
  }
  return "sh";
}

// The text a modeline is searched in: all of it below 10 newlines, else the first five lines
// (without the fifth newline) followed directly by what follows the fifth newline from the end,
// built in `storage`.
std::string_view ModelineSearchText(std::string_view content, std::string& storage) {
  size_t newlines = 0;
  for (char c : content) newlines += c == '\n';
  if (newlines < 10) return content;
  size_t head_end = 0;
  for (int seen = 0; seen < 5; ++head_end) seen += content[head_end] == '\n';
  size_t foot_start = content.size();
  for (int seen = 0; seen < 5;) seen += content[--foot_start] == '\n';
  storage.assign(content.substr(0, head_end - 1));
  storage.append(content.substr(foot_start + 1));
  return storage;
}

// A text as the modeline patterns read it: valid UTF-8, every invalid byte one U+FFFD. Copies
// only when the text has an invalid byte.
class Utf8Text {
 public:
  explicit Utf8Text(std::string_view text) : view_(text) {
    if (!utf8::IsValid(text)) {
      owned_ = utf8::ReplaceInvalid(text);
      view_ = owned_;
    }
  }
  Utf8Text(const Utf8Text&) = delete;
  Utf8Text& operator=(const Utf8Text&) = delete;

  std::string_view view() const { return view_; }

 private:
  std::string owned_;
  std::string_view view_;
};

Languages ByAlias(std::string_view alias) {
  auto language = GetLanguageByAlias(alias);
  return language ? One(*language) : Languages{};
}

// The last match's group 1 of `pattern` in `text`; false when nothing matches.
bool LastGroup(const Pattern& pattern, std::string_view text, std::string_view& group) {
  bool found = false;
  regex::ForEachMatch(pattern, text, 2, [&](regex::Groups g) {
    group = g[1];
    found = true;
  });
  return found;
}

// The Emacs modeline "-*- mode: ruby -*-" (or "-*- ruby -*-") of valid UTF-8 `text`: the last
// one counts.
Languages EmacsModeline(std::string_view text) {
  const Patterns& p = GetPatterns();
  std::string_view settings;
  if (!LastGroup(p.emacs_modeline, text, settings)) return {};
  std::string_view mode;
  if (!FirstGroup(p.emacs_lang, settings, mode)) mode = settings;
  return ByAlias(mode);
}

// The Vim modeline "vim: set ft=ruby:" of valid UTF-8 `text`: the last one counts, and within it
// every language setting must agree.
Languages VimModeline(std::string_view text) {
  const Patterns& p = GetPatterns();
  std::string_view settings;
  if (!LastGroup(p.vim_modeline, text, settings)) return {};
  std::string_view value;
  bool found = false, conflict = false;
  regex::ForEachMatch(p.vim_lang, settings, 2, [&](regex::Groups g) {
    if (!found) {
      value = g[1];
      found = true;
    } else if (g[1] != value) {
      conflict = true;
    }
  });
  if (!found || conflict) return {};
  return ByAlias(value);
}

constexpr std::array<Strategy, 6> kDefaultStrategies = {
    GetLanguagesByModeline,  GetLanguagesByFilename, GetLanguagesByShebang,
    GetLanguagesByExtension, GetLanguagesByContent,  GetLanguagesByClassifier,
};

}  // namespace

std::span<const Strategy> DefaultStrategies() { return kDefaultStrategies; }

std::string GetLanguage(std::string_view filename, std::string_view content) {
  Languages languages = GetLanguages(filename, content);
  return languages.empty() ? std::string() : std::move(languages.front());
}

Languages GetLanguages(std::string_view filename, std::string_view content) {
  return GetLanguagesWithClassifier(filename, content, DefaultClassifier());
}

Languages GetLanguagesWithClassifier(std::string_view filename, std::string_view content,
                                     const Classifier& classifier) {
  if (IsBinary(content)) return {};
  Languages candidates;
  const std::span<const Strategy> strategies = DefaultStrategies();
  // Every strategy but the last, the classifier, which is `classifier` here.
  for (Strategy strategy : strategies.first(strategies.size() - 1)) {
    Languages result = strategy(filename, content, candidates);
    if (result.size() == 1) return result;
    candidates.insert(candidates.end(), result.begin(), result.end());
  }
  // The classifier's answer, even when it has none: earlier candidates are not an answer.
  if (candidates.empty()) return {};
  return GetLanguagesBySpecificClassifier(content, candidates, classifier);
}

Languages GetLanguagesByModeline(std::string_view, std::string_view content, const Languages&) {
  std::string storage;
  const Utf8Text text(ModelineSearchText(content, storage));
  Languages languages = EmacsModeline(text.view());
  if (!languages.empty()) return languages;
  return VimModeline(text.view());
}

Languages GetLanguagesByEmacsModeline(std::string_view, std::string_view content,
                                      const Languages&) {
  return EmacsModeline(Utf8Text(content).view());
}

Languages GetLanguagesByVimModeline(std::string_view, std::string_view content, const Languages&) {
  return VimModeline(Utf8Text(content).view());
}

Languages GetLanguagesByFilename(std::string_view filename, std::string_view, const Languages&) {
  return ToLanguages(LanguagesByFilename().Find(BaseName(filename)));
}

Languages GetLanguagesByShebang(std::string_view, std::string_view content, const Languages&) {
  const std::string interpreter = ShebangInterpreter(content);
  if (interpreter.empty()) return {};
  return ToLanguages(LanguagesByInterpreter().Find(interpreter));
}

std::string ShebangInterpreter(std::string_view content) {
  LineReader lines(content);
  std::string_view line;
  if (!lines.Next(line) || !line.starts_with("#!")) return "";
  const std::vector<std::string_view> fields = Fields(line.substr(2));
  if (fields.empty()) return "";
  std::string interpreter;
  if (fields[0].find("env") != std::string_view::npos) {
    // "/usr/bin/env python": the launcher's argument. Any first field containing "env" counts
    // as a launcher, so "#!/home/u/venv/bin/python" alone names no interpreter.
    if (fields.size() < 2) return "";
    interpreter = fields[1];
  } else {
    const size_t slash = fields[0].rfind('/');
    interpreter = slash == std::string_view::npos ? fields[0] : fields[0].substr(slash + 1);
  }
  if (interpreter == "sh") interpreter = ExecHackInterpreter(content);
  if (GetPatterns().python_version.Search(interpreter)) {
    interpreter.resize(interpreter.find('.'));
  }
  return interpreter;
}

Languages GetLanguagesByExtension(std::string_view filename, std::string_view, const Languages&) {
  if (filename.find('.') == std::string_view::npos) return {};
  const std::string lowered = ToLowerForLookup(filename);
  const LanguageTable& table = LanguagesByExtension();
  for (size_t dot = lowered.find('.'); dot != std::string::npos; dot = lowered.find('.', dot + 1)) {
    LanguageList found = table.Find(std::string_view(lowered).substr(dot));
    if (!found.empty()) return ToLanguages(found);
  }
  return {};
}

Languages GetLanguagesByContent(std::string_view filename, std::string_view content,
                                const Languages&) {
  const std::string_view base = BaseName(filename);
  const size_t dot = base.rfind('.');
  const std::string extension =
      dot == std::string_view::npos ? std::string() : ToLowerForLookup(base.substr(dot));
  const Heuristic* heuristic = ContentMatchers().Find(extension);
  if (heuristic == nullptr) return {};
  return ToLanguages(heuristic->Languages(content));
}

Languages GetLanguagesByClassifier(std::string_view, std::string_view content,
                                   const Languages& candidates) {
  if (candidates.empty()) return {};
  return GetLanguagesBySpecificClassifier(content, candidates, DefaultClassifier());
}

Languages GetLanguagesBySpecificClassifier(std::string_view content, const Languages& candidates,
                                           const Classifier& classifier) {
  CandidateWeights weights;
  for (const std::string& name : candidates) weights[name] += 1;
  return classifier.Classify(content, weights);
}

void LoadDetectionData() {
  LoadBuiltinData();
  GetPatterns();
  DefaultClassifier();
}

bool IsBinary(std::string_view content) {
  const size_t n = std::min(content.size(), kBinarySniffBytes);
  // memchr must not be given a null pointer, which an empty view may hold, even for no bytes.
  if (n == 0) return false;
  return std::memchr(content.data(), '\0', n) != nullptr;
}

}  // namespace quorle::lanqo

/*
 * Turns the text of role mapping files into rules and answers which roles a syntax node carries,
 * given its type, its parent's type and its field. Parse reads and checks the lines, then folds
 * the place lines into the rules of each named type, so that a lookup by name needs to pick just
 * one rule. Builtin does this lazily for the embedded files and keeps each outcome for the life of
 * the process. GrammarRoles translates a parsed table into the numeric symbol and field ids of one
 * grammar, laying the rules out so that the first one whose parent matches is the answer.
 */
#include "drivers/treesitter/role_table.h"

#include <algorithm>
#include <array>
#include <mutex>
#include <unordered_map>

#include "drivers/treesitter/roles/embedded.h"

namespace quorle::drivers::treesitter {

// The second argument is the finished message, so messages that carry values are put together with
// Sprintf before they get here.
const errors::Kind ErrRoleTableFormat("line %d: %s");
const errors::Kind ErrNoRoleTable("no role table for language %q");

namespace {

// Role text forms ("LeftShift") to values, built once from the enumeration.
const std::unordered_map<std::string, uast::Role>& RolesByName() {
  // Allocated and not freed, so the map stays usable while other static objects are being
  // destroyed.
  static const auto* names = [] {
    auto* m = new std::unordered_map<std::string, uast::Role>();
    // Relies on the role values running from 0 to kRoleCount - 1 without a break. INVALID gets an
    // entry as well, which is why Parse has to turn it down by value.
    for (int i = 0; i < uast::kRoleCount; ++i) {
      m->emplace(uast::RoleString(i), static_cast<uast::Role>(i));
    }
    return m;
  }();
  return *names;
}

// The pool key a mapping file is named after: its name without ".txt".
std::string_view KeyOf(const base::EmbeddedFile& file) {
  // Cuts at the last dot, so "python.txt" gives "python". A name without a dot comes back whole,
  // because rfind then yields npos.
  return file.name.substr(0, file.name.rfind('.'));
}

// Parse splits at '\n' alone, so counting '\r' as a blank is what lets files with CRLF line ends
// read the same as those with LF.
bool IsSpace(char c) { return c == ' ' || c == '\t' || c == '\r'; }

// Splits a line into words at blanks; a word in double quotes may hold blanks, '#', and the
// escapes \" and \\. A '#' outside quotes starts a comment. `quoted` says which words were
// quoted.
errors::Result<std::vector<std::string>> SplitWords(std::string_view line, int number,
                                                    std::vector<bool>& quoted) {
  // `quoted` gets one entry per word in the same order, so the caller must pass it empty for the
  // indexes to agree with the returned words.
  std::vector<std::string> words;
  size_t i = 0;
  while (i < line.size()) {
    if (IsSpace(line[i])) {
      ++i;
      continue;
    }
    // Tested only where a word could begin, so the '#' in a#b belongs to the word.
    if (line[i] == '#') break;
    std::string word;
    if (line[i] == '"') {
      ++i;
      bool closed = false;
      while (i < line.size()) {
        char c = line[i++];
        if (c == '"') {
          closed = true;
          break;
        }
        if (c == '\\') {
          // The bounds test comes first because a backslash may be the last character of the line.
          if (i >= line.size() || (line[i] != '"' && line[i] != '\\')) {
            return errors::Fail(ErrRoleTableFormat.New(number, "bad escape in quoted type"));
          }
          c = line[i++];
        }
        word.push_back(c);
      }
      if (!closed) return errors::Fail(ErrRoleTableFormat.New(number, "unterminated quote"));
      if (word.empty()) return errors::Fail(ErrRoleTableFormat.New(number, "empty quoted type"));
      // Without this check "+"x would silently become two words, a quoted type followed by a
      // context.
      if (i < line.size() && !IsSpace(line[i])) {
        return errors::Fail(ErrRoleTableFormat.New(number, "text right after a closing quote"));
      }
      quoted.push_back(true);
    } else {
      while (i < line.size() && !IsSpace(line[i])) {
        if (line[i] == '"') {
          return errors::Fail(ErrRoleTableFormat.New(number, "quote inside a word"));
        }
        word.push_back(line[i++]);
      }
      quoted.push_back(false);
    }
    words.push_back(std::move(word));
  }
  return words;
}

// ASCII letters, digits and underscores only, whatever the locale. Both "*" and "a.b" fail, so
// callers handle the wildcard and split at the dot beforehand.
bool ValidName(std::string_view name) {
  if (name.empty()) return false;
  return std::all_of(name.begin(), name.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
  });
}

}  // namespace

// How specific a line's context is: 3 parent and field, 2 field only, 1 parent only, 0 plain.
int RoleTable::Rank(const Rule& rule) {
  // The field weighs more than the parent, so for a node in field name of a class, a rule for
  // *.name (2) beats one for class.* (1). Lookup, the merge in Parse and the sort in GrammarRoles
  // all depend on this one order.
  return (!rule.field.empty() ? 2 : 0) + (!rule.parent.empty() ? 1 : 0);
}

bool RoleTable::IsComment(std::span<const uast::Role> roles) {
  return std::find(roles.begin(), roles.end(), ::quorle::sdk::v1::uast::COMMENT) != roles.end();
}

errors::Result<RoleTable> RoleTable::Parse(std::string_view text) {
  RoleTable table;
  int number = 0;
  while (!text.empty()) {
    // Counted before blank and comment lines are skipped, so the numbers in errors match those an
    // editor shows.
    ++number;
    size_t end = text.find('\n');
    std::string_view line = text.substr(0, end);
    // The last line may lack a newline: `end` is then npos, substr has taken the whole rest, and
    // the empty view ends the loop.
    text = end == std::string_view::npos ? std::string_view() : text.substr(end + 1);

    std::vector<bool> quoted;
    auto words = SplitWords(line, number, quoted);
    if (!words) return errors::Fail(words.error());
    if (words->empty()) continue;

    // type [context] : roles...
    auto colon = std::find(words->begin(), words->end(), ":");
    // The colon has to be a word of its own: "if: If" yields the word "if:" and is rejected. When
    // no colon is found, `head` equals the word count, so the end test must come before
    // quoted[head] is read.
    size_t head = static_cast<size_t>(colon - words->begin());
    if (colon == words->end() || quoted[head]) {
      return errors::Fail(
          ErrRoleTableFormat.New(number, "expected \"type [parent.field] : roles\""));
    }
    if (head == 0 || head > 2) {
      return errors::Fail(
          ErrRoleTableFormat.New(number, "expected a type and at most one context before \":\""));
    }
    const std::string& type = (*words)[0];
    bool anonymous = quoted[0];
    // Quoting decides between the two meanings of a star: "*" in quotes is the anonymous operator
    // token, a bare * is a place line.
    bool place = !anonymous && type == "*";
    if (!anonymous && !place && !ValidName(type)) {
      return errors::Fail(ErrRoleTableFormat.New(
          number, format::Sprintf("bad type %q (anonymous types go in double quotes)", type)));
    }

    Rule rule;
    rule.type = type;
    rule.anonymous = anonymous;
    rule.line = number;
    if (head == 2) {
      if (quoted[1]) return errors::Fail(ErrRoleTableFormat.New(number, "quoted context"));
      const std::string& context = (*words)[1];
      // Splits at the first dot. A second one ends up in the field part, where ValidName refuses
      // it.
      size_t dot = context.find('.');
      if (dot == std::string::npos) {
        return errors::Fail(ErrRoleTableFormat.New(
            number, format::Sprintf("context %q is not parent.field", context)));
      }
      rule.parent = context.substr(0, dot);
      rule.field = context.substr(dot + 1);
      // From here on an empty string stands for the wildcard, in the duplicate check, in Rank and
      // in the lookups alike.
      if (rule.parent == "*") rule.parent.clear();
      if (rule.field == "*") rule.field.clear();
      if ((!rule.parent.empty() && !ValidName(rule.parent)) ||
          (!rule.field.empty() && !ValidName(rule.field))) {
        return errors::Fail(
            ErrRoleTableFormat.New(number, format::Sprintf("bad context %q", context)));
      }
      if (rule.parent.empty() && rule.field.empty()) {
        return errors::Fail(ErrRoleTableFormat.New(
            number, "context \"*.*\" matches everywhere; write the plain line instead"));
      }
    } else if (place) {
      return errors::Fail(
          ErrRoleTableFormat.New(number, "a place line (type \"*\") needs a context"));
    }

    std::span<const std::string> roles(words->data() + head + 1, words->size() - head - 1);
    if (roles.empty()) {
      return errors::Fail(
          ErrRoleTableFormat.New(number, "no roles (write \"-\" for a type left without roles)"));
    }
    // A lone "-" leaves rule.roles empty, which a lookup reports as an empty span, distinct from
    // nullopt. Next to other words "-" is looked up as a role name like the rest.
    if (roles.size() == 1 && roles[0] == "-") {
      if (place) return errors::Fail(ErrRoleTableFormat.New(number, "a place line adds no roles"));
    } else {
      for (size_t k = 0; k < roles.size(); ++k) {
        auto found = RolesByName().find(roles[k]);
        // roles[k] is word head + 1 + k of the line, hence the shifted index into `quoted`.
        if (quoted[head + 1 + k] || found == RolesByName().end() ||
            found->second == ::quorle::sdk::v1::uast::INVALID) {
          return errors::Fail(
              ErrRoleTableFormat.New(number, format::Sprintf("unknown role %q", roles[k])));
        }
        rule.roles.push_back(found->second);
      }
    }

    // Contexts are compared after wildcards became empty strings. Refusing repeats here means that
    // two rules of equal rank can't both match one node, so later choices by rank have no ties.
    for (const Rule& other : table.lines_) {
      if (other.type == rule.type && other.anonymous == rule.anonymous &&
          other.parent == rule.parent && other.field == rule.field) {
        return errors::Fail(ErrRoleTableFormat.New(
            number, format::Sprintf("%s given twice for this context (first on line %d)", type,
                                    other.line)));
      }
    }
    table.lines_.push_back(std::move(rule));
  }

  // The pointers stay valid because lines_ no longer grows. The rules are copied into the maps, so
  // the merge below leaves Lines() as the file wrote it.
  std::vector<const Rule*> places;
  for (const Rule& rule : table.lines_) {
    if (rule.type == "*" && !rule.anonymous) {
      places.push_back(&rule);
    } else {
      (rule.anonymous ? table.anonymous_ : table.named_)[rule.type].push_back(rule);
    }
  }

  // Only named types go through this pass. An anonymous type may have context lines alone, and
  // place lines are not merged into it.
  for (auto& [type, own] : table.named_) {
    // A named type needs its plain line: the roles it has wherever no other line matches.
    auto plain = std::find_if(own.begin(), own.end(), [](const Rule& r) { return Rank(r) == 0; });
    if (plain == own.end()) {
      return errors::Fail(ErrRoleTableFormat.New(
          own.front().line,
          format::Sprintf("type %s has no plain line (\"%s : roles\")", type, type)));
    }
    // A type whose plain line has no roles, or marks it as a comment, keeps its own lines
    // untouched, whatever place it is found in.
    if (plain->roles.empty() || IsComment(plain->roles)) continue;
    // A node's roles are those of its type's most specific line, followed by those of the most
    // specific place line. Lookup picks one line, so every pair of an own line and a place line
    // that can match together is written out as a line for the intersection of their contexts.
    // Where several pairs meet on one context, the more specific own line wins, then the more
    // specific place line; a type's own line for exactly a place's context overrides the place.
    struct Candidate {
      std::vector<uast::Role> roles;
      int own_rank;
      int place_rank;
      int line;
    };
    std::map<std::pair<std::string, std::string>, Candidate> contexts;
    // The key is (parent, field), and a place_rank of -1 marks a line that is still purely the
    // type's own.
    for (const Rule& r : own) contexts[{r.parent, r.field}] = {r.roles, Rank(r), -1, r.line};
    for (const Rule* place : places) {
      if (contexts.contains({place->parent, place->field}) &&
          contexts[{place->parent, place->field}].place_rank < 0) {
        continue;
      }
      for (const Rule& r : own) {
        if (!r.parent.empty() && !place->parent.empty() && r.parent != place->parent) continue;
        if (!r.field.empty() && !place->field.empty() && r.field != place->field) continue;
        // Each side takes whichever value is given. An own line for call.* and a place line for
        // *.function meet at (call, function), a context narrower than either.
        std::pair<std::string, std::string> key{r.parent.empty() ? place->parent : r.parent,
                                                r.field.empty() ? place->field : r.field};
        Candidate candidate{r.roles, Rank(r), Rank(*place), place->line};
        for (uast::Role role : place->roles) {
          // Keeps the type's roles first and adds a place's role only if it isn't there yet.
          if (std::find(candidate.roles.begin(), candidate.roles.end(), role) ==
              candidate.roles.end()) {
            candidate.roles.push_back(role);
          }
        }
        auto [it, added] = contexts.try_emplace(key, candidate);
        // Pairs compare by own rank first. Say a type has a plain line and one for call.function,
        // and a place line covers *.function. At (call, function) the own line starts as (3, -1);
        // the plain line's pair (0, 2) loses to it, while that line's own pair (3, 2) wins and
        // adds the place's roles.
        if (!added && std::pair(candidate.own_rank, candidate.place_rank) >
                          std::pair(it->second.own_rank, it->second.place_rank)) {
          it->second = std::move(candidate);
        }
      }
    }
    std::vector<Rule> merged;
    for (auto& [key, candidate] : contexts) {
      Rule rule;
      rule.type = type;
      rule.parent = key.first;
      rule.field = key.second;
      rule.roles = std::move(candidate.roles);
      rule.line = candidate.line;
      merged.push_back(std::move(rule));
    }
    // The merged rules come in key order, not file order, which is harmless because lookups go by
    // rank.
    own = std::move(merged);
  }
  return table;
}

std::optional<std::span<const uast::Role>> RoleTable::Lookup(const Rules& rules,
                                                             std::string_view parent,
                                                             std::string_view field,
                                                             std::string_view type) {
  // The map's std::less<> comparator allows searching with a string_view, without building a
  // string.
  auto it = rules.find(type);
  if (it == rules.end()) return std::nullopt;
  const Rule* best = nullptr;
  // Starts below the lowest rank, so that a plain line (0) can be chosen.
  int best_rank = -1;
  for (const Rule& rule : it->second) {
    // An empty `parent` or `field` argument, as for the root, satisfies only rules that leave that
    // side open.
    if (!rule.parent.empty() && rule.parent != parent) continue;
    if (!rule.field.empty() && rule.field != field) continue;
    int rank = Rank(rule);
    if (rank > best_rank) {
      best = &rule;
      best_rank = rank;
    }
  }
  // Reached when a listed type has only context lines and none fits. Parse allows that for
  // anonymous types.
  if (best == nullptr) return std::nullopt;
  return std::span<const uast::Role>(best->roles);
}

std::optional<std::span<const uast::Role>> RoleTable::Find(std::string_view parent,
                                                           std::string_view field,
                                                           std::string_view type) const {
  return Lookup(named_, parent, field, type);
}

std::optional<std::span<const uast::Role>> RoleTable::FindAnonymous(std::string_view parent,
                                                                    std::string_view field,
                                                                    std::string_view type) const {
  return Lookup(anonymous_, parent, field, type);
}

errors::Result<const RoleTable*> RoleTable::Builtin(std::string_view language) {
  // Each table is parsed on first use, once: a driver reads only its own. A built-in file that
  // does not parse is a build defect, reported on every call.
  struct Slot {
    std::string_view text;
    std::once_flag once;
    std::optional<errors::Result<RoleTable>> table;
  };
  // The map is filled inside the static's initializer and gains no entries afterwards, so threads
  // can search it without a lock. Slots are built in place because a once_flag can't be moved.
  static auto* slots = [] {
    auto* m = new std::map<std::string_view, Slot, std::less<>>();
    for (const base::EmbeddedFile& file : roles::kTables) {
      (*m)[KeyOf(file)].text = file.text;
    }
    return m;
  }();
  auto it = slots->find(language);
  if (it == slots->end()) return errors::Fail(ErrNoRoleTable.New(language));
  Slot& slot = it->second;
  // Concurrent first callers wait here until one of them has parsed the text. A failure is stored
  // like a success, so the text isn't parsed again.
  std::call_once(slot.once, [&] {
    auto table = Parse(slot.text);
    if (!table) {
      // Parse knows only the line number, so the file name is added here.
      table = errors::Fail(errors::Error::Plain(
          format::Sprintf("roles/%s.txt: %s", it->first, table.error().Text())));
    }
    slot.table.emplace(std::move(table));
  });
  if (!*slot.table) return errors::Fail(slot.table->error());
  // Unwraps the optional, then the result. The slot is never destroyed or refilled, so callers may
  // keep the pointer.
  return &**slot.table;
}

std::vector<std::string_view> RoleTable::BuiltinLanguages() {
  std::vector<std::string_view> keys;
  for (const base::EmbeddedFile& file : roles::kTables) keys.push_back(KeyOf(file));
  std::sort(keys.begin(), keys.end());
  return keys;
}

GrammarRoles::GrammarRoles(const RoleTable& table, const TSLanguage* language) {
  const uint32_t count = ts_language_symbol_count(language);
  // Field ids start at 1, and the extra column 0 serves nodes that fill no field.
  fields_ = ts_language_field_count(language) + 1;
  // Parents are matched by type name: distinct symbols may share one (aliases, and a named and
  // an anonymous node of one spelling).
  std::map<std::string_view, uint16_t> name_numbers;
  names_.resize(count);
  for (uint32_t s = 0; s < count; ++s) {
    std::string_view name = ts_language_symbol_name(language, static_cast<TSSymbol>(s));
    // Numbers follow first appearance: symbols named a, b, a get 0, 1, 0, since a repeated name
    // keeps the number it has.
    names_[s] = name_numbers.try_emplace(name, uint16_t(name_numbers.size())).first->second;
  }
  auto parent_number = [&](const std::string& parent) -> uint16_t {
    if (parent.empty()) return kAny;
    auto it = name_numbers.find(parent);
    return it == name_numbers.end() ? kNever : it->second;
  };
  listed_.resize(count);
  cells_.resize(size_t{count} * fields_);
  for (uint32_t s = 0; s < count; ++s) {
    TSSymbol symbol = static_cast<TSSymbol>(s);
    // Symbols of any kind other than regular are looked up among the anonymous rules.
    bool named = ts_language_symbol_type(language, symbol) == TSSymbolTypeRegular;
    const RoleTable::Rules& rules = named ? table.named_ : table.anonymous_;
    auto it = rules.find(std::string_view(ts_language_symbol_name(language, symbol)));
    if (it == rules.end()) continue;
    listed_[s] = true;
    std::vector<const RoleTable::Rule*> own;
    for (const RoleTable::Rule& r : it->second) own.push_back(&r);
    // Rank order lets Of stop at the first match. Split by field below, it leaves ranks 3 then 2
    // in by_field and 1 then 0 in any_field.
    std::stable_sort(own.begin(), own.end(),
                     [](const RoleTable::Rule* a, const RoleTable::Rule* b) {
                       return RoleTable::Rank(*a) > RoleTable::Rank(*b);
                     });
    // The rules for any field, shared by every field without rules of its own.
    std::vector<Rule> any_field;
    std::map<TSFieldId, std::vector<Rule>> by_field;
    for (const RoleTable::Rule* r : own) {
      Rule rule{parent_number(r->parent), r->roles};
      if (r->field.empty()) {
        any_field.push_back(rule);
        continue;
      }
      TSFieldId field = ts_language_field_id_for_name(language, r->field.data(), r->field.size());
      // Id 0 means the grammar has no field of that name, so the rule is dropped. Storing it under
      // 0 would apply it to nodes without a field.
      if (field != 0 && field < fields_) by_field[field].push_back(rule);
    }
    const uint32_t shared = static_cast<uint32_t>(rules_.size());
    rules_.insert(rules_.end(), any_field.begin(), any_field.end());
    // Every field first points at the shared range, and those with rules of their own are
    // redirected afterwards.
    for (uint32_t f = 0; f < fields_; ++f)
      cells_[s * fields_ + f] = {shared, uint32_t(rules_.size())};
    for (auto& [field, specific] : by_field) {
      const uint32_t begin = static_cast<uint32_t>(rules_.size());
      rules_.insert(rules_.end(), specific.begin(), specific.end());
      // The general rules are repeated after the specific ones so that one scan covers the
      // fallback too. With 10 rules stored so far and two any-field rules, the shared cell is [10,
      // 12), and a field with one rule of its own gets [12, 15).
      rules_.insert(rules_.end(), any_field.begin(), any_field.end());
      cells_[s * fields_ + field] = {begin, uint32_t(rules_.size())};
    }
  }
}

std::span<const uast::Role> GrammarRoles::Of(TSSymbol symbol, TSSymbol parent, TSFieldId field,
                                             bool named, bool missing) const {
  // Static storage, because the returned spans must outlive the call.
  static constexpr std::array<uast::Role, 1> kIncomplete = {::quorle::sdk::v1::uast::INCOMPLETE};
  static constexpr std::array<uast::Role, 1> kUnannotated = {::quorle::sdk::v1::uast::UNANNOTATED};
  // Has to precede the table access: the error symbol is a reserved id outside the grammar's
  // symbol range, and a missing node has an ordinary symbol that would otherwise get its usual
  // roles.
  if (missing || (named && symbol == kErrorSymbol)) return kIncomplete;
  const std::span<const uast::Role> unlisted =
      named ? std::span<const uast::Role>(kUnannotated) : std::span<const uast::Role>();
  // The range test guards the read of listed_, and the field test keeps the cell index inside this
  // symbol's row.
  if (symbol >= listed_.size() || !listed_[symbol] || field >= fields_) return unlisted;
  const uint16_t parent_name = parent < names_.size() ? names_[parent] : kNever;
  auto [begin, end] = cells_[size_t{symbol} * fields_ + field];
  for (uint32_t i = begin; i < end; ++i) {
    if (rules_[i].parent == kAny || rules_[i].parent == parent_name) return rules_[i].roles;
  }
  // A named type from Parse always ends its range with the plain line, which fits any parent, so
  // this is left to anonymous types whose context lines don't apply.
  return unlisted;
}

}  // namespace quorle::drivers::treesitter

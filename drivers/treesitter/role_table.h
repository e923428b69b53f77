// Role tables: which UAST roles each node type of a tree-sitter grammar carries.
//
// One table per grammar, read from a mapping file (drivers/treesitter/roles/<key>.txt, compiled
// into the library). A file lists every named node type of the grammar, each with its roles or
// with "-" for a type deliberately left without roles, and may refine a type's roles by where the
// node sits: in a field of a given parent type, in a field of any parent, or under a given parent
// in any field. Place lines (type "*") add roles to every node found in a place, whatever its
// type: "* if_statement.condition : Condition". The format is described at the top of every
// mapping file and in drivers/treesitter/README.md.
//
// A RoleTable is immutable once parsed and safe to read from several threads; the built-in tables
// are made once, on first use, and live until the process ends.
#pragma once

#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "drivers/treesitter/grammar.h"
#include "errors/error.h"
#include "sdk/uast/role.h"

namespace quorle::drivers::treesitter {

// A mapping file's text is malformed; the message names the line.
extern const errors::Kind ErrRoleTableFormat;
// No built-in role table exists for the language.
extern const errors::Kind ErrNoRoleTable;

// The role mapping of one grammar.
class RoleTable {
 public:
  // One line of a mapping file: roles of `type` in a context. An empty `parent` or `field` is a
  // wildcard ("*" in the file); `type` "*" is a place line.
  struct Rule {
    std::string type;
    bool anonymous = false;
    std::string parent;
    std::string field;
    std::vector<uast::Role> roles;
    int line = 0;
  };

  // Parses a mapping file's text; errors name the line.
  static errors::Result<RoleTable> Parse(std::string_view text);
  // The built-in table of a pool key ("python", "shell", ...), or an error for an unknown key.
  static errors::Result<const RoleTable*> Builtin(std::string_view language);
  // The pool keys that have a built-in table, in ascending order.
  static std::vector<std::string_view> BuiltinLanguages();

  // Roles of a named node of type `type` that sits in field `field` (empty: none) of a node of
  // type `parent` (empty for the root). nullopt: the type is not listed at all. An empty span:
  // listed as deliberately left without roles.
  //
  // The most specific rule wins: parent and field both given, then the field under any parent,
  // then the parent in any field, then the type's plain line. A place line of the same or a
  // higher rank than the type's own best line adds its roles after the type's (never to a type
  // left without roles, nor to a comment); a type's own line for exactly that place overrides it.
  std::optional<std::span<const uast::Role>> Find(std::string_view parent, std::string_view field,
                                                  std::string_view type) const;
  // The same for an anonymous node (a keyword or an operator such as "+"), written in double
  // quotes in the mapping file. nullopt when the table says nothing about it.
  std::optional<std::span<const uast::Role>> FindAnonymous(std::string_view parent,
                                                           std::string_view field,
                                                           std::string_view type) const;

  // The lines of the file, in file order; for checks against a grammar's node types.
  const std::vector<Rule>& Lines() const { return lines_; }

 private:
  friend class GrammarRoles;
  using Rules = std::map<std::string, std::vector<Rule>, std::less<>>;
  static int Rank(const Rule& rule);
  static bool IsComment(std::span<const uast::Role> roles);
  static std::optional<std::span<const uast::Role>> Lookup(const Rules& rules,
                                                           std::string_view parent,
                                                           std::string_view field,
                                                           std::string_view type);
  std::vector<Rule> lines_;
  // By type: the type's own lines, followed by one line per place line combining the two.
  Rules named_;
  Rules anonymous_;
};

// A role table bound to one grammar: the table's rules keyed by the grammar's symbol and field
// ids, so that a node's roles are found without comparing a single string. `Of` is the one place
// that turns a table into a node's roles: the driver's UAST builder and the role-coverage tool
// both call it, so the figures the tool prints are those of the driver's output. It answers what
// the table's own lookups (Find, FindAnonymous) answer for the node's type, parent type and field
// names, with two rules of its own:
//  - an "ERROR" node, and a node inserted by error recovery (missing), get Incomplete;
//  - a named type the table does not list gets Unannotated; an anonymous node the table says
//    nothing about gets no roles.
//
// GrammarRoles is immutable and safe to read from several threads. It points into the table,
// which must outlive it.
class GrammarRoles {
 public:
  GrammarRoles(const RoleTable& table, const TSLanguage* language);

  // The roles of a node of `symbol` (alias applied, as the walk reports it) that fills `field`
  // (0: none) of a node of `parent` (any symbol without a name, such as kNoSymbol, for the
  // root).
  std::span<const uast::Role> Of(TSSymbol symbol, TSSymbol parent, TSFieldId field, bool named,
                                 bool missing) const;

 private:
  static constexpr uint16_t kAny = 0xFFFF;    // a rule's wildcard parent
  static constexpr uint16_t kNever = 0xFFFE;  // a name the grammar lacks: matches no node
  struct Rule {
    uint16_t parent;  // a name number (see names_), kAny or kNever
    std::span<const uast::Role> roles;
  };
  // The rules that can apply to a node of one symbol in one field (or in none), most specific
  // first: those for exactly that field (parent given, then any parent), then those for any field
  // (parent given, then the plain line). The first whose parent matches is the table's choice.
  // Cells are [begin, end) into rules_, by symbol * fields_ + field; a symbol the table does not
  // list has no rules at all.
  std::vector<Rule> rules_;
  std::vector<std::pair<uint32_t, uint32_t>> cells_;
  std::vector<bool> listed_;     // by symbol
  std::vector<uint16_t> names_;  // by symbol: a number per distinct type name
  uint32_t fields_ = 1;          // field ids are below this
};

}  // namespace quorle::drivers::treesitter

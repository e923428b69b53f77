// A tree-sitter syntax tree of one source text, and the walk every output form is made by.
//
// `SyntaxTree::Parse` runs a grammar over a text and owns the resulting tree; the text must
// outlive it (nodes are byte ranges into it). `Walk` visits the tree in document order with an
// explicit stack, so no input, however deeply nested, can overflow the thread's stack, and stops
// after `kMaxNodes` nodes so that a hostile input cannot make the driver build an output of
// unbounded size.
//
// The walk visits what tree-sitter's own printer shows, which is more than its cursor does: the
// visible nodes (named and anonymous) and also the nodes error recovery inserted for a hidden
// symbol (a MISSING `_newline` in Python), which have no visible node of their own. Every ERROR
// and MISSING node of the tree is visited, so a tree that reports an error has its place.
//
// A SyntaxTree is not safe for concurrent use; distinct trees are independent.
#pragma once

#include <tree_sitter/api.h>

#include <chrono>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "drivers/treesitter/grammar.h"
#include "errors/error.h"

namespace quorle::drivers::treesitter {

// The parser gave up (the grammar's ABI does not match the runtime).
inline const errors::Kind ErrParse = errors::NewKind("tree-sitter could not parse the content: %s");
// The parse ran past its time limit, filled with the limit's text form ("30s").
inline const errors::Kind ErrParseTimeout =
    errors::NewKind("the parse took longer than %s and was stopped");
// The tree is too large to turn into an answer, filled with the limit.
inline const errors::Kind ErrTooManyNodes =
    errors::NewKind("the syntax tree has more than %d nodes, more than the driver answers with");

// The most nodes one answer is built from: about 100 times a very large source file's worth.
inline constexpr size_t kMaxNodes = size_t{1} << 22;

// One node met by Walk.
struct Visit {
  TSNode node;
  TSSymbol symbol;  // the node's symbol, alias applied: SyntaxTree::TypeName gives its type
  TSSymbol parent;  // the symbol of the visited parent; kNoSymbol for the root
  TSFieldId field;  // the field it fills in its parent, or 0
  uint32_t depth;   // 0 for the root
  uint32_t start_byte;
  uint32_t end_byte;
  TSPoint start_point;
  TSPoint end_point;
  bool named;
  bool leaf;     // no children to visit
  bool missing;  // inserted by error recovery: zero width, no text
  bool error;    // an ERROR node
  // Set by the time `leave` sees the node: part of its text other than whitespace lies outside
  // every child (a string's content around its escape sequences, for instance).
  bool uncovered = false;
  uint32_t covered_to = 0;  // the end of the last child entered so far
};

// What a walk calls; SyntaxTree::Walk adapts two functions to it.
class TreeVisitor {
 public:
  virtual ~TreeVisitor() = default;
  // Called for every node in document order; false skips the node's children.
  virtual bool Enter(const Visit& visit) = 0;
  // Called after a node's children (for every node entered, children or not).
  virtual void Leave(const Visit& visit) = 0;
};

class SyntaxTree {
 public:
  // Parses `text` (which must stay alive and unchanged as long as the tree). A parse that runs
  // longer than `timeout` (zero: no limit) is stopped and fails with ErrParseTimeout.
  static errors::Result<SyntaxTree> Parse(
      const Grammar& grammar, std::string_view text,
      std::chrono::nanoseconds timeout = std::chrono::nanoseconds::zero());

  TSNode Root() const { return ts_tree_root_node(tree_.get()); }
  std::string_view Text() const { return text_; }
  // Whether tree-sitter reports an error anywhere in the tree (ts_node_has_error on the root).
  bool HasErrors() const { return ts_node_has_error(Root()); }

  // The type of a symbol ("function_definition", "(", "ERROR", "_newline") and the name of a
  // field (empty for 0).
  std::string_view TypeName(TSSymbol symbol) const;
  std::string_view FieldName(TSFieldId field) const;
  const TSLanguage* Language() const { return ts_tree_language(tree_.get()); }

  // One message per ERROR node ("syntax error at line 3, column 7: unexpected \"=\"") and per
  // node inserted by error recovery ("syntax error at line 3, column 9: missing \")\""), in
  // document order. Lines and columns count from 1; columns in bytes. A tree that reports an
  // error always gets at least one message.
  std::vector<std::string> SyntaxErrors() const;

  // Visits every node in document order (see TreeVisitor). Fails with ErrTooManyNodes after
  // kMaxNodes nodes.
  errors::Error Walk(TreeVisitor& visitor) const;
  template <typename EnterFn, typename LeaveFn>
  errors::Error Walk(EnterFn&& enter, LeaveFn&& leave) const;

  // What Visit::uncovered says of a node once it is left, known already when it is entered (at
  // the cost of a look at its children).
  bool Uncovered(const Visit& visit) const;

  // Whether the bytes [from, to) of the text are all whitespace (or the range is empty).
  bool Blank(uint32_t from, uint32_t to) const {
    for (uint32_t i = from; i < to && i < text_.size(); ++i) {
      char c = text_[i];
      if (c != ' ' && c != '\t' && c != '\n' && c != '\r' && c != '\f' && c != '\v') return false;
    }
    return true;
  }

  std::string_view NodeText(const Visit& v) const {
    return text_.substr(v.start_byte, v.end_byte - v.start_byte);
  }

 private:
  struct TreeDeleter {
    void operator()(TSTree* t) const { ts_tree_delete(t); }
  };
  SyntaxTree(TSTree* tree, std::string_view text) : tree_(tree), text_(text) {}

  std::unique_ptr<TSTree, TreeDeleter> tree_;
  std::string_view text_;
};

template <typename EnterFn, typename LeaveFn>
errors::Error SyntaxTree::Walk(EnterFn&& enter, LeaveFn&& leave) const {
  struct Adaptor final : TreeVisitor {
    Adaptor(EnterFn& e, LeaveFn& l) : on_enter(e), on_leave(l) {}
    bool Enter(const Visit& v) override { return on_enter(v); }
    void Leave(const Visit& v) override { on_leave(v); }
    std::remove_reference_t<EnterFn>& on_enter;
    std::remove_reference_t<LeaveFn>& on_leave;
  };
  Adaptor adaptor(enter, leave);
  return Walk(static_cast<TreeVisitor&>(adaptor));
}

}  // namespace quorle::drivers::treesitter

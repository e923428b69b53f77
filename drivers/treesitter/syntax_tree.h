// A tree-sitter syntax tree of one source text, and the walk every output form is made by.
//
// `SyntaxTree::Parse` runs a grammar over a text and owns the resulting tree; the text must
// outlive it (nodes are byte ranges into it). `Walk` visits the tree in document order with an
// explicit stack (a tree-sitter cursor), so no input, however deeply nested, can overflow the
// thread's stack, and stops after `kMaxNodes` nodes so that a hostile input cannot make the
// driver build an output of unbounded size.
//
// A SyntaxTree is not safe for concurrent use; distinct trees are independent.
#pragma once

#include <tree_sitter/api.h>

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "drivers/treesitter/grammar.h"
#include "errors/error.h"

namespace quorle::drivers::treesitter {

// The parser gave up (cancelled, or the grammar's ABI does not match the runtime).
inline const errors::Kind ErrParse = errors::NewKind("tree-sitter could not parse the content: %s");
// The tree is too large to turn into an answer, filled with the limit.
inline const errors::Kind ErrTooManyNodes =
    errors::NewKind("the syntax tree has more than %d nodes, more than the driver answers with");

// The most nodes one answer is built from: about 100 times a very large source file's worth.
inline constexpr size_t kMaxNodes = size_t{1} << 22;

// One node met by Walk.
struct Visit {
  TSNode node;
  std::string_view type;    // ts_node_type
  std::string_view field;   // the field it fills in its parent, or empty
  std::string_view parent;  // the parent's type; empty for the root
  uint32_t depth;           // 0 for the root
  bool named;
  bool leaf;  // no children at all (named or anonymous)
  // Set by the time `leave` sees the node: part of its text other than whitespace lies outside
  // every child (a string's content around its escape sequences, for instance).
  bool uncovered = false;
  uint32_t covered_to = 0;  // the end of the last child entered so far
};

class SyntaxTree {
 public:
  // Parses `text` (which must stay alive and unchanged as long as the tree).
  static errors::Result<SyntaxTree> Parse(const Grammar& grammar, std::string_view text);

  TSNode Root() const { return ts_tree_root_node(tree_.get()); }
  std::string_view Text() const { return text_; }
  bool HasErrors() const { return ts_node_has_error(Root()); }

  // One message per ERROR node ("syntax error at line 3, column 7: unexpected \"=\"") and per
  // node inserted by error recovery ("syntax error at line 3, column 9: missing \")\""), in
  // document order. Lines and columns count from 1; columns in bytes.
  std::vector<std::string> SyntaxErrors() const;

  // Calls `enter(const Visit&)` for every node in document order; when it returns false the
  // node's children are skipped. `leave(const Visit&)` runs after a node's children (for every
  // node entered, children or not). Fails with ErrTooManyNodes after kMaxNodes nodes.
  template <typename Enter, typename Leave>
  errors::Error Walk(Enter&& enter, Leave&& leave) const;

  // Whether the bytes [from, to) of the text are all whitespace (or the range is empty).
  bool Blank(uint32_t from, uint32_t to) const {
    for (uint32_t i = from; i < to && i < text_.size(); ++i) {
      char c = text_[i];
      if (c != ' ' && c != '\t' && c != '\n' && c != '\r' && c != '\f' && c != '\v') return false;
    }
    return true;
  }

  std::string_view NodeText(TSNode node) const {
    return text_.substr(ts_node_start_byte(node),
                        ts_node_end_byte(node) - ts_node_start_byte(node));
  }

 private:
  struct TreeDeleter {
    void operator()(TSTree* t) const { ts_tree_delete(t); }
  };
  SyntaxTree(TSTree* tree, std::string_view text) : tree_(tree), text_(text) {}

  std::unique_ptr<TSTree, TreeDeleter> tree_;
  std::string_view text_;
};

// A tree-sitter cursor, deleted with its scope.
class Cursor {
 public:
  explicit Cursor(TSNode node) : cursor_(ts_tree_cursor_new(node)) {}
  Cursor(const Cursor&) = delete;
  Cursor& operator=(const Cursor&) = delete;
  ~Cursor() { ts_tree_cursor_delete(&cursor_); }
  TSTreeCursor* get() { return &cursor_; }

 private:
  TSTreeCursor cursor_;
};

template <typename Enter, typename Leave>
errors::Error SyntaxTree::Walk(Enter&& enter, Leave&& leave) const {
  Cursor cursor(Root());
  TSTreeCursor* c = cursor.get();
  // The visits of the current node's ancestors and of the node itself, indexed by depth.
  std::vector<Visit> path;
  size_t count = 0;
  auto visit = [&](uint32_t depth) {
    TSNode n = ts_tree_cursor_current_node(c);
    const char* field = ts_tree_cursor_current_field_name(c);
    path.resize(depth + 1);
    if (depth > 0) {
      Visit& parent = path[depth - 1];
      if (!parent.uncovered) parent.uncovered = !Blank(parent.covered_to, ts_node_start_byte(n));
      parent.covered_to = ts_node_end_byte(n);
    }
    path[depth] = Visit{n,
                        ts_node_type(n),
                        field ? std::string_view(field) : std::string_view(),
                        depth == 0 ? std::string_view() : path[depth - 1].type,
                        depth,
                        ts_node_is_named(n),
                        ts_node_child_count(n) == 0,
                        false,
                        ts_node_start_byte(n)};
    return enter(path[depth]);
  };
  auto done = [&](Visit& v) {
    if (!v.leaf && !v.uncovered) v.uncovered = !Blank(v.covered_to, ts_node_end_byte(v.node));
    leave(v);
  };
  uint32_t depth = 0;
  bool descend = visit(0);
  ++count;
  while (true) {
    if (descend && ts_tree_cursor_goto_first_child(c)) {
      ++depth;
    } else {
      // The current node is done; climb until a node has a next sibling.
      done(path[depth]);
      while (!ts_tree_cursor_goto_next_sibling(c)) {
        if (depth == 0 || !ts_tree_cursor_goto_parent(c)) return {};
        --depth;
        done(path[depth]);
      }
    }
    if (++count > kMaxNodes) return ErrTooManyNodes.New(kMaxNodes);
    descend = visit(depth);
  }
}

}  // namespace quorle::drivers::treesitter

#include "drivers/treesitter/syntax_tree.h"

// The runtime's own definitions of a tree's nodes (the runtime is built from the pinned package,
// see grammars.lock), for the walk below. Nothing else in the driver sees them.
#include "language.h"
#include "subtree.h"
#include "tree.h"

namespace quorle::drivers::treesitter {
namespace {

struct ParserDeleter {
  void operator()(TSParser* p) const { ts_parser_delete(p); }
};

// A short excerpt of an ERROR node's text for its message: the first line, at most 32 bytes,
// cut at a character boundary.
std::string Excerpt(std::string_view text) {
  text = text.substr(0, text.find('\n'));
  if (text.size() > 32) {
    size_t cut = 32;
    while (cut > 0 && (static_cast<unsigned char>(text[cut]) & 0xC0) == 0x80) --cut;
    return std::string(text.substr(0, cut)) + "...";
  }
  return std::string(text);
}

using Clock = std::chrono::steady_clock;

// Asked by the parser every hundred or so steps whether to stop.
bool PastDeadline(TSParseState* state) {
  return Clock::now() > *static_cast<const Clock::time_point*>(state->payload);
}

// Whether a node with children but none visible holds a node error recovery inserted for a hidden
// symbol. Only a subtree with an error cost can.
bool HoldsHiddenMissing(Subtree subtree) {
  if (ts_subtree_error_cost(subtree) == 0) return false;
  std::vector<Subtree> stack = {subtree};
  while (!stack.empty()) {
    Subtree s = stack.back();
    stack.pop_back();
    const Subtree* children = ts_subtree_children(s);
    for (uint32_t i = 0; i < ts_subtree_child_count(s); ++i) {
      if (ts_subtree_missing(children[i])) return true;
      if (ts_subtree_child_count(children[i]) > 0) stack.push_back(children[i]);
    }
  }
  return false;
}

// The children of one node being walked: a visited node, or a hidden node (a grammar rule whose
// name starts with "_", a repetition) whose children the walk shows in its place.
//
// This follows the runtime's own child iteration (node.c, tree_cursor.c) step by step, because
// its cursor skips a hidden node without visible descendants: a MISSING hidden token would never
// be seen. Positions: a child starts where its predecessor ends plus its own padding; the first
// child's padding is its parent's, already counted. Fields: a child's field is the one its
// parent's production gives its structural index (extras have none and take no index); a child
// of a hidden node without a field of its own fills the hidden node's field.
struct Frame {
  const Subtree* next;
  const Subtree* end;
  const TSSymbol* aliases;  // the production's alias sequence, or null
  const TSFieldMapEntry* fields;
  const TSFieldMapEntry* fields_end;
  Length position;       // where the previous child ended (the parent's start at first)
  uint32_t structural;   // structural index of the next child
  bool first;            // no child taken yet
  TSFieldId inherited;   // a hidden node's own field
  uint32_t child_depth;  // the depth of the visited nodes among the children
  bool visited;          // the frame's node was visited: leave it after its children
};

Frame ChildrenOf(const TSLanguage* language, Subtree node, Length start, TSFieldId inherited,
                 uint32_t child_depth, bool visited) {
  const Subtree* children = ts_subtree_children(node);
  Frame f{children,  children + ts_subtree_child_count(node),
          nullptr,   nullptr,
          nullptr,   start,
          0,         true,
          inherited, child_depth,
          visited};
  uint16_t production = ts_subtree_production_id(node);
  f.aliases = ts_language_alias_sequence(language, production);
  ts_language_field_map(language, production, &f.fields, &f.fields_end);
  return f;
}

// One child of a frame's node, as the frame's production places it.
struct Child {
  const Subtree* subtree;
  Length start;
  TSSymbol alias;   // 0: none
  TSFieldId field;  // 0: none
  // Visited by the walk: visible, aliased (an alias is always visible) or inserted by error
  // recovery.
  bool Shown() const {
    return ts_subtree_visible(*subtree) || alias != 0 || ts_subtree_missing(*subtree);
  }
  // A hidden node whose children must be looked at in its place: it holds a shown node.
  bool Transparent() const {
    return ts_subtree_child_count(*subtree) > 0 &&
           (ts_subtree_visible_descendant_count(*subtree) > 0 ||
            ts_subtree_error_cost(*subtree) > 0);
  }
};

// Takes the next child of `f`; false when there is none left.
bool NextChild(Frame& f, Child* c) {
  if (f.next == f.end) return false;
  c->subtree = f.next++;
  if (!f.first) f.position = length_add(f.position, ts_subtree_padding(*c->subtree));
  f.first = false;
  c->start = f.position;
  f.position = length_add(f.position, ts_subtree_size(*c->subtree));
  c->alias = 0;
  c->field = 0;
  if (!ts_subtree_extra(*c->subtree)) {
    if (f.aliases != nullptr) c->alias = f.aliases[f.structural];
    for (const TSFieldMapEntry* m = f.fields; m < f.fields_end; ++m) {
      if (!m->inherited && m->child_index == f.structural) {
        c->field = m->field_id;
        break;
      }
    }
    if (c->field == 0) c->field = f.inherited;
    ++f.structural;
  }
  return true;
}

}  // namespace

errors::Result<SyntaxTree> SyntaxTree::Parse(const Grammar& grammar, std::string_view text,
                                             std::chrono::nanoseconds timeout) {
  std::unique_ptr<TSParser, ParserDeleter> parser(ts_parser_new());
  if (!ts_parser_set_language(parser.get(), grammar.language())) {
    return std::unexpected(ErrParse.New(
        format::Sprintf("grammar %s uses ABI version %d, which the runtime does not support",
                        grammar.key, ts_language_abi_version(grammar.language()))));
  }
  if (text.size() > UINT32_MAX) {
    return std::unexpected(ErrParse.New("content larger than 4 GiB"));
  }
  Clock::time_point deadline = Clock::now() + timeout;
  TSParseOptions options{&deadline, timeout > timeout.zero() ? PastDeadline : nullptr};
  TSInput input{};
  struct Source {
    std::string_view text;
  } source{text};
  input.payload = &source;
  input.encoding = TSInputEncodingUTF8;
  input.read = [](void* payload, uint32_t byte, TSPoint, uint32_t* read) -> const char* {
    std::string_view t = static_cast<Source*>(payload)->text;
    if (byte >= t.size()) {
      *read = 0;
      return "";
    }
    *read = static_cast<uint32_t>(t.size() - byte);
    return t.data() + byte;
  };
  TSTree* tree = ts_parser_parse_with_options(parser.get(), nullptr, input, options);
  if (tree == nullptr) {
    if (options.progress_callback != nullptr && Clock::now() > deadline) {
      return std::unexpected(ErrParseTimeout.New(format::FormatDuration(timeout)));
    }
    return std::unexpected(ErrParse.New("the parser stopped"));
  }
  return SyntaxTree(tree, text);
}

std::string_view SyntaxTree::TypeName(TSSymbol symbol) const {
  return ts_language_symbol_name(Language(), symbol);
}

std::string_view SyntaxTree::FieldName(TSFieldId field) const {
  if (field == 0) return {};
  const char* name = ts_language_field_name_for_id(Language(), field);
  return name != nullptr ? std::string_view(name) : std::string_view();
}

std::vector<std::string> SyntaxTree::SyntaxErrors() const {
  std::vector<std::string> out;
  if (!HasErrors()) return out;
  auto enter = [&](const Visit& v) {
    if (v.missing) {
      out.push_back(format::Sprintf("syntax error at line %d, column %d: missing %q",
                                    v.start_point.row + 1, v.start_point.column + 1,
                                    TypeName(v.symbol)));
      return false;
    }
    if (v.error) {
      out.push_back(format::Sprintf("syntax error at line %d, column %d: unexpected %q",
                                    v.start_point.row + 1, v.start_point.column + 1,
                                    Excerpt(NodeText(v))));
    }
    // Only subtrees that hold an error are worth entering.
    return ts_node_has_error(v.node);
  };
  // The walk only enters erroneous subtrees, so it stays far below the node limit that matters
  // for the answer; a limit error here changes nothing the answer's own walk does not report.
  (void)Walk(enter, [](const Visit&) {});
  if (out.empty()) {
    // Every ERROR and MISSING node is visited, so this is not expected; but a tree that reports
    // an error is never answered as if it had none.
    TSPoint at = ts_node_start_point(Root());
    out.push_back(
        format::Sprintf("syntax error at line %d, column %d: the parser reported an error",
                        at.row + 1, at.column + 1));
  }
  return out;
}

bool SyntaxTree::Uncovered(const Visit& v) const {
  if (v.leaf) return false;
  // The node's shown children in order, as Walk meets them, and the gaps between them.
  const TSLanguage* language = Language();
  uint32_t covered_to = v.start_byte;
  Length start{v.start_byte, v.start_point};
  std::vector<Frame> frames = {
      ChildrenOf(language, *static_cast<const Subtree*>(v.node.id), start, 0, 1, true)};
  while (!frames.empty()) {
    Child c;
    if (!NextChild(frames.back(), &c)) {
      frames.pop_back();
      continue;
    }
    if (c.Shown()) {
      if (!Blank(covered_to, c.start.bytes)) return true;
      covered_to = c.start.bytes + ts_subtree_size(*c.subtree).bytes;
    } else if (c.Transparent()) {
      frames.push_back(ChildrenOf(language, *c.subtree, c.start, 0, 1, false));
    }
  }
  return !Blank(covered_to, v.end_byte);
}

errors::Error SyntaxTree::Walk(TreeVisitor& visitor) const {
  const TSLanguage* language = Language();
  const TSTree* tree = tree_.get();
  // The visits of the current node's visited ancestors and of the node itself, by depth.
  std::vector<Visit> path;
  std::vector<Frame> frames;
  size_t count = 0;

  // Visits `node` (a subtree of the tree, starting at `start`); pushes its children's frame when
  // they are to be walked, else leaves it at once.
  auto visit = [&](const Subtree* node, Length start, TSSymbol alias, TSSymbol parent,
                   TSFieldId field, uint32_t depth) -> bool {
    if (++count > kMaxNodes) return false;
    Subtree s = *node;
    Length size = ts_subtree_size(s);
    TSSymbol symbol = alias != 0 ? alias : ts_subtree_symbol(s);
    bool has_children = ts_subtree_child_count(s) > 0 &&
                        (ts_subtree_visible_child_count(s) > 0 || HoldsHiddenMissing(s));
    path.resize(depth + 1);
    if (depth > 0) {
      Visit& up = path[depth - 1];
      if (!up.uncovered) up.uncovered = !Blank(up.covered_to, start.bytes);
      up.covered_to = start.bytes + size.bytes;
    }
    Visit& v = path[depth];
    v = Visit{ts_node_new(tree, node, start, alias),
              symbol,
              parent,
              field,
              depth,
              start.bytes,
              start.bytes + size.bytes,
              start.extent,
              point_add(start.extent, size.extent),
              alias != 0 ? ts_language_symbol_metadata(language, alias).named : ts_subtree_named(s),
              !has_children,
              ts_subtree_missing(s),
              symbol == kErrorSymbol,
              false,
              start.bytes};
    if (visitor.Enter(v) && has_children) {
      frames.push_back(ChildrenOf(language, s, start, 0, depth + 1, true));
    } else {
      if (!v.leaf && !v.uncovered) v.uncovered = !Blank(v.covered_to, v.end_byte);
      visitor.Leave(v);
    }
    return true;
  };

  Length root_start = ts_subtree_padding(tree->root);
  if (!visit(&tree->root, root_start, 0, kNoSymbol, 0, 0)) return ErrTooManyNodes.New(kMaxNodes);
  while (!frames.empty()) {
    Frame& f = frames.back();
    Child c;
    if (!NextChild(f, &c)) {
      bool visited = f.visited;
      uint32_t depth = f.child_depth - 1;
      frames.pop_back();
      if (visited) {
        Visit& v = path[depth];
        if (!v.uncovered) v.uncovered = !Blank(v.covered_to, v.end_byte);
        visitor.Leave(v);
      }
      continue;
    }
    uint32_t depth = f.child_depth;
    if (c.Shown()) {
      TSSymbol parent = path[depth - 1].symbol;
      // `f` may move when visit pushes a frame: nothing of it is used after this call.
      if (!visit(c.subtree, c.start, c.alias, parent, c.field, depth)) {
        return ErrTooManyNodes.New(kMaxNodes);
      }
    } else if (c.Transparent()) {
      frames.push_back(ChildrenOf(language, *c.subtree, c.start, c.field, depth, false));
    }
  }
  return {};
}

}  // namespace quorle::drivers::treesitter

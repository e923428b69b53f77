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
    if (f.next == f.end) {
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
    const Subtree* child = f.next++;
    if (!f.first) f.position = length_add(f.position, ts_subtree_padding(*child));
    f.first = false;
    Length start = f.position;
    f.position = length_add(f.position, ts_subtree_size(*child));
    TSSymbol alias = 0;
    TSFieldId field = 0;
    if (!ts_subtree_extra(*child)) {
      if (f.aliases != nullptr) alias = f.aliases[f.structural];
      for (const TSFieldMapEntry* m = f.fields; m < f.fields_end; ++m) {
        if (!m->inherited && m->child_index == f.structural) {
          field = m->field_id;
          break;
        }
      }
      if (field == 0) field = f.inherited;
      ++f.structural;
    }
    uint32_t depth = f.child_depth;
    if (ts_subtree_visible(*child) || alias != 0 || ts_subtree_missing(*child)) {
      TSSymbol parent = path[depth - 1].symbol;
      // `f` may move when visit pushes a frame: nothing of it is used after this call.
      if (!visit(child, start, alias, parent, field, depth)) return ErrTooManyNodes.New(kMaxNodes);
    } else if (ts_subtree_child_count(*child) > 0 &&
               (ts_subtree_visible_descendant_count(*child) > 0 ||
                ts_subtree_error_cost(*child) > 0)) {
      frames.push_back(ChildrenOf(language, *child, start, field, depth, false));
    }
  }
  return {};
}

}  // namespace quorle::drivers::treesitter

#include "drivers/treesitter/syntax_tree.h"

#include "sdk/format/format.h"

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

}  // namespace

errors::Result<SyntaxTree> SyntaxTree::Parse(const Grammar& grammar, std::string_view text) {
  std::unique_ptr<TSParser, ParserDeleter> parser(ts_parser_new());
  if (!ts_parser_set_language(parser.get(), grammar.language())) {
    return std::unexpected(ErrParse.New(
        format::Sprintf("grammar %s uses ABI version %d, which the runtime does not support",
                        grammar.key, ts_language_abi_version(grammar.language()))));
  }
  if (text.size() > UINT32_MAX) {
    return std::unexpected(ErrParse.New("content larger than 4 GiB"));
  }
  TSTree* tree = ts_parser_parse_string(parser.get(), nullptr, text.data(),
                                        static_cast<uint32_t>(text.size()));
  if (tree == nullptr) return std::unexpected(ErrParse.New("the parser stopped"));
  return SyntaxTree(tree, text);
}

std::vector<std::string> SyntaxTree::SyntaxErrors() const {
  std::vector<std::string> out;
  if (!HasErrors()) return out;
  auto enter = [&](const Visit& v) {
    TSPoint at = ts_node_start_point(v.node);
    if (ts_node_is_missing(v.node)) {
      out.push_back(format::Sprintf("syntax error at line %d, column %d: missing %q", at.row + 1,
                                    at.column + 1, v.type));
      return false;
    }
    if (ts_node_is_error(v.node)) {
      out.push_back(format::Sprintf("syntax error at line %d, column %d: unexpected %q", at.row + 1,
                                    at.column + 1, Excerpt(NodeText(v.node))));
    }
    // Only subtrees that hold an error are worth entering.
    return ts_node_has_error(v.node);
  };
  // The walk only enters erroneous subtrees, so it stays far below the node limit that matters
  // for the answer; a limit error here changes nothing the answer's own walk does not report.
  (void)Walk(enter, [](const Visit&) {});
  return out;
}

}  // namespace quorle::drivers::treesitter

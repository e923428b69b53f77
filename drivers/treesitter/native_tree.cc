#include "drivers/treesitter/native_tree.h"

#include <charconv>
#include <cstring>
#include <map>
#include <utility>
#include <vector>

namespace quorle::drivers::treesitter {
namespace {

void AppendNumber(uint32_t n, std::string* out) {
  char buf[16];
  auto [end, ec] = std::to_chars(buf, buf + sizeof buf, n);
  out->append(buf, end);
}

// Numbers given to the types and fields a tree uses, in order of first use.
class Names {
 public:
  explicit Names(const SyntaxTree& tree) : tree_(tree) {}

  uint32_t Type(const Visit& v) {
    if (v.symbol >= type_index_.size()) type_index_.resize(v.symbol + 1, kUnset);
    uint32_t& index = type_index_[v.symbol];
    if (index == kUnset) {
      // Distinct symbols may share a type (a grammar's aliases): one entry each type.
      std::pair<std::string_view, bool> type{tree_.TypeName(v.symbol), v.named};
      auto [it, added] = types_.try_emplace(type, uint32_t(types_.size()));
      if (added) type_order_.push_back(type);
      index = it->second;
    }
    return index;
  }

  uint32_t Field(TSFieldId field) {
    if (field == 0) return 0;
    if (field >= field_index_.size()) field_index_.resize(field + 1, kUnset);
    uint32_t& index = field_index_[field];
    if (index == kUnset) {
      field_order_.push_back(tree_.FieldName(field));
      index = static_cast<uint32_t>(field_order_.size());
    }
    return index;
  }

  // "types":[...],"fields":[...]
  void Append(std::string* out) const {
    out->append("\"types\":[");
    for (size_t i = 0; i < type_order_.size(); ++i) {
      if (i > 0) out->push_back(',');
      out->append("{\"type\":");
      AppendJsonString(type_order_[i].first, out);
      out->append(type_order_[i].second ? ",\"named\":true}" : ",\"named\":false}");
    }
    out->append("],\"fields\":[null");
    for (std::string_view name : field_order_) {
      out->push_back(',');
      AppendJsonString(name, out);
    }
    out->push_back(']');
  }

 private:
  static constexpr uint32_t kUnset = UINT32_MAX;
  const SyntaxTree& tree_;
  std::vector<uint32_t> type_index_;  // by symbol
  std::map<std::pair<std::string_view, bool>, uint32_t> types_;
  std::vector<std::pair<std::string_view, bool>> type_order_;
  std::vector<uint32_t> field_index_;  // by field id
  std::vector<std::string_view> field_order_;
};

}  // namespace

void AppendJsonString(std::string_view text, std::string* out) {
  static constexpr char kHex[] = "0123456789abcdef";
  out->push_back('"');
  size_t run = 0;  // start of the bytes not yet copied
  for (size_t i = 0; i < text.size(); ++i) {
    unsigned char c = text[i];
    if (c >= 0x20 && c != '"' && c != '\\') continue;
    out->append(text.substr(run, i - run));
    run = i + 1;
    switch (c) {
      case '"':
        out->append("\\\"");
        break;
      case '\\':
        out->append("\\\\");
        break;
      case '\n':
        out->append("\\n");
        break;
      case '\r':
        out->append("\\r");
        break;
      case '\t':
        out->append("\\t");
        break;
      default:
        out->append("\\u00");
        out->push_back(kHex[c >> 4]);
        out->push_back(kHex[c & 0xF]);
    }
  }
  out->append(text.substr(run));
  out->push_back('"');
}

errors::Result<std::string> NativeJson(const SyntaxTree& tree) {
  std::string out;
  // About 7 to 12 times the source in practice: one allocation for most trees. Pages of the
  // reservation that are never written are never touched.
  out.reserve(tree.Text().size() * 16 + 256);
  out.append("{\"format\":");
  AppendJsonString(kNativeFormat, &out);
  out.push_back(',');
  // The tables go here once the walk has met every type and field; a reader that streams the
  // text meets them before the nodes that refer to them.
  const size_t tables_at = out.size();
  out.append("\"lines\":[0");
  std::string_view text = tree.Text();
  for (size_t at = text.find('\n'); at != std::string_view::npos; at = text.find('\n', at + 1)) {
    out.push_back(',');
    AppendNumber(static_cast<uint32_t>(at + 1), &out);
  }
  out.append("],\"nodes\":[");
  Names names(tree);
  // The index in "nodes" of the node at each depth of the current path.
  std::vector<uint32_t> path;
  uint32_t count = 0;
  auto enter = [&](const Visit& v) {
    if (count > 0) out.push_back(',');
    path.resize(v.depth + 1);
    path[v.depth] = count;
    out.push_back('[');
    AppendNumber(names.Type(v), &out);
    out.push_back(',');
    AppendNumber(names.Field(v.field), &out);
    out.push_back(',');
    AppendNumber(v.depth == 0 ? 0 : count - path[v.depth - 1], &out);
    out.push_back(',');
    AppendNumber(v.start_point.row, &out);
    out.push_back(',');
    AppendNumber(v.start_point.column, &out);
    out.push_back(',');
    AppendNumber(v.end_point.row, &out);
    out.push_back(',');
    AppendNumber(v.end_point.column, &out);
    if (v.missing) {
      out.append(",null");
    } else if (v.leaf || tree.Uncovered(v)) {
      out.push_back(',');
      AppendJsonString(tree.NodeText(v), &out);
    }
    out.push_back(']');
    ++count;
    return true;
  };
  auto leave = [](const Visit&) {};
  if (auto err = tree.Walk(enter, leave)) return std::unexpected(err);
  out.append("]}");
  std::string tables;
  names.Append(&tables);
  tables.push_back(',');
  // Within the reservation for all but the largest trees: the text moves, nothing is copied.
  out.insert(tables_at, tables);
  return out;
}

}  // namespace quorle::drivers::treesitter

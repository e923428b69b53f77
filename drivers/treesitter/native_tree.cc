#include "drivers/treesitter/native_tree.h"

#include <charconv>

namespace quorle::drivers::treesitter {
namespace {

void AppendNumber(uint32_t n, std::string* out) {
  char buf[16];
  auto [end, ec] = std::to_chars(buf, buf + sizeof buf, n);
  out->append(buf, end);
}

void AppendPoint(TSPoint p, std::string* out) {
  out->push_back('[');
  AppendNumber(p.row, out);
  out->push_back(',');
  AppendNumber(p.column, out);
  out->push_back(']');
}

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
  out.reserve(tree.Text().size() * 8);
  auto enter = [&](const Visit& v) {
    // A node after a sibling needs a separator; the first child opens its parent's list.
    if (!out.empty()) {
      if (out.back() == '}') {
        out.push_back(',');
      }
    }
    out.append("{\"type\":");
    AppendJsonString(tree.TypeName(v.symbol), &out);
    out.append(v.named ? ",\"named\":true" : ",\"named\":false");
    if (v.field != 0) {
      out.append(",\"field\":");
      AppendJsonString(tree.FieldName(v.field), &out);
    }
    if (v.missing) out.append(",\"missing\":true");
    out.append(",\"start_byte\":");
    AppendNumber(v.start_byte, &out);
    out.append(",\"end_byte\":");
    AppendNumber(v.end_byte, &out);
    out.append(",\"start_point\":");
    AppendPoint(v.start_point, &out);
    out.append(",\"end_point\":");
    AppendPoint(v.end_point, &out);
    if (v.leaf) {
      out.append(",\"text\":");
      AppendJsonString(tree.NodeText(v), &out);
    } else {
      out.append(",\"children\":[");
    }
    return true;
  };
  auto leave = [&](const Visit& v) {
    if (!v.leaf) out.push_back(']');
    if (!v.leaf && v.uncovered) {
      out.append(",\"text\":");
      AppendJsonString(tree.NodeText(v), &out);
    }
    out.push_back('}');
  };
  if (auto err = tree.Walk(enter, leave)) return std::unexpected(err);
  return out;
}

}  // namespace quorle::drivers::treesitter

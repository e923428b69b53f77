#include "drivers/treesitter/uast_builder.h"

#include <google/protobuf/io/coded_stream.h>

#include <cstring>
#include <vector>

namespace quorle::drivers::treesitter {
namespace {

// Wire tags of quorle.sdk.v1.uast.Node (field number << 3 | wire type 2, length-delimited) and
// of its Position and map entry messages.
constexpr char kInternalType = 0x0A;  // 1 internal_type
constexpr char kProperties = 0x12;    // 2 properties, one entry message each
constexpr char kChildren = 0x1A;      // 3 children
constexpr char kToken = 0x22;         // 4 token
constexpr char kStart = 0x2A;         // 5 start_position
constexpr char kEnd = 0x32;           // 6 end_position
constexpr char kRoles = 0x3A;         // 7 roles, packed
constexpr char kEntryKey = 0x0A;      // map entry: 1 key
constexpr char kEntryValue = 0x12;    // map entry: 2 value
constexpr char kOffset = 0x08;        // Position: 1 offset, 2 line, 3 col (varints)
constexpr char kLine = 0x10;
constexpr char kCol = 0x18;

constexpr std::string_view kFieldKey = "field";
constexpr std::string_view kMissingKey = "missing";
constexpr std::string_view kMissingValue = "true";

constexpr uint32_t kNone = UINT32_MAX;

size_t VarintSize(uint64_t v) { return google::protobuf::io::CodedOutputStream::VarintSize64(v); }

char* PutVarint(char* p, uint64_t v) {
  auto* u = reinterpret_cast<uint8_t*>(p);
  return reinterpret_cast<char*>(
      google::protobuf::io::CodedOutputStream::WriteVarint64ToArray(v, u));
}

// A length-delimited field of `size` bytes, tag and length included.
size_t Delimited(size_t size) { return 1 + VarintSize(size) + size; }

char* PutBytes(char* p, char tag, std::string_view bytes) {
  *p++ = tag;
  p = PutVarint(p, bytes.size());
  std::memcpy(p, bytes.data(), bytes.size());
  return p + bytes.size();
}

// One UAST node, in document order, as the walk made it: what its wire form needs.
struct Item {
  uint64_t size;  // the node message's size; children's share first, the rest in the sizing pass
  const uast::Role* roles;
  uint32_t parent;  // index of the parent item; kNone for the root
  uint32_t start_byte;
  uint32_t end_byte;
  TSPoint start;
  TSPoint end;
  TSSymbol symbol;
  TSFieldId field;
  uint16_t role_count;
  bool missing;
  bool uncovered;
  bool has_children;
};

// Where a node's token is taken from the text and which names its type and field have: the
// names looked up once per symbol and field, not once per node.
class Writer {
 public:
  explicit Writer(const SyntaxTree& tree) : tree_(tree) {
    const TSLanguage* language = tree.Language();
    types_.resize(ts_language_symbol_count(language));
    for (size_t s = 0; s < types_.size(); ++s) {
      types_[s] = tree.TypeName(static_cast<TSSymbol>(s));
    }
    fields_.resize(ts_language_field_count(language) + 1);
    for (size_t f = 1; f < fields_.size(); ++f) {
      fields_[f] = tree.FieldName(static_cast<TSFieldId>(f));
    }
  }

  std::string_view Type(TSSymbol symbol) const {
    return symbol < types_.size() ? types_[symbol] : tree_.TypeName(symbol);
  }
  std::string_view Field(TSFieldId field) const { return fields_[field]; }
  std::string_view Token(const Item& item) const {
    if (item.has_children && !item.uncovered) return {};
    return tree_.Text().substr(item.start_byte, item.end_byte - item.start_byte);
  }

  static size_t PositionSize(uint32_t offset, TSPoint point) {
    return (offset == 0 ? 0 : 1 + VarintSize(offset)) + 1 + VarintSize(point.row + 1) + 1 +
           VarintSize(point.column + 1);
  }
  static char* PutPosition(char* p, char tag, uint32_t offset, TSPoint point) {
    *p++ = tag;
    p = PutVarint(p, PositionSize(offset, point));
    if (offset != 0) {
      *p++ = kOffset;
      p = PutVarint(p, offset);
    }
    *p++ = kLine;
    p = PutVarint(p, point.row + 1);
    *p++ = kCol;
    return PutVarint(p, point.column + 1);
  }
  static size_t EntrySize(std::string_view key, std::string_view value) {
    return Delimited(key.size()) + Delimited(value.size());
  }
  static char* PutEntry(char* p, std::string_view key, std::string_view value) {
    *p++ = kProperties;
    p = PutVarint(p, EntrySize(key, value));
    p = PutBytes(p, kEntryKey, key);
    return PutBytes(p, kEntryValue, value);
  }
  static size_t RolesSize(const Item& item) {
    size_t n = 0;
    for (uint16_t i = 0; i < item.role_count; ++i) n += VarintSize(item.roles[i]);
    return n;
  }

  // The size of a node's own fields: all but its children.
  size_t OwnSize(const Item& item) const {
    size_t n = Delimited(Type(item.symbol).size());
    if (item.field != 0) n += Delimited(EntrySize(kFieldKey, Field(item.field)));
    if (item.missing) n += Delimited(EntrySize(kMissingKey, kMissingValue));
    size_t token = Token(item).size();
    if (token > 0) n += Delimited(token);
    n += Delimited(PositionSize(item.start_byte, item.start));
    n += Delimited(PositionSize(item.end_byte, item.end));
    if (item.role_count > 0) n += Delimited(RolesSize(item));
    return n;
  }

  // Fields 1 and 2, which come before the children.
  char* PutHead(char* p, const Item& item) const {
    p = PutBytes(p, kInternalType, Type(item.symbol));
    if (item.field != 0) p = PutEntry(p, kFieldKey, Field(item.field));
    if (item.missing) p = PutEntry(p, kMissingKey, kMissingValue);
    return p;
  }
  // Fields 4 to 7, which come after them.
  char* PutTail(char* p, const Item& item) const {
    std::string_view token = Token(item);
    if (!token.empty()) p = PutBytes(p, kToken, token);
    p = PutPosition(p, kStart, item.start_byte, item.start);
    p = PutPosition(p, kEnd, item.end_byte, item.end);
    if (item.role_count > 0) {
      *p++ = kRoles;
      p = PutVarint(p, RolesSize(item));
      for (uint16_t i = 0; i < item.role_count; ++i) p = PutVarint(p, item.roles[i]);
    }
    return p;
  }

 private:
  const SyntaxTree& tree_;
  std::vector<std::string_view> types_;   // by symbol
  std::vector<std::string_view> fields_;  // by field id
};

}  // namespace

errors::Error WriteUast(const SyntaxTree& tree, const GrammarRoles& roles, char field_tag,
                        std::string* out) {
  // The nodes of the UAST in document order. Written in three passes: the walk lists them, a
  // pass from the last to the first sizes each (children before parents), and a pass from the
  // first writes them with their sizes known, the buffer allocated once.
  std::vector<Item> items;
  // The item made for the tree node at each depth of the walk's current path (kNone where the
  // node was dropped; a dropped node's children are not entered).
  std::vector<uint32_t> made;
  errors::Error failure;
  auto enter = [&](const Visit& v) {
    if (v.depth >= kMaxUastDepth) {
      if (!failure) failure = ErrTooDeep.New(kMaxUastDepth);
      return false;
    }
    if (failure) return false;
    std::span<const uast::Role> node_roles =
        roles.Of(v.symbol, v.parent, v.field, v.named, v.missing);
    made.resize(v.depth + 1);
    if (!v.named && v.field == 0 && node_roles.empty() && !v.missing) {
      made[v.depth] = kNone;
      return false;
    }
    made[v.depth] = static_cast<uint32_t>(items.size());
    items.push_back(Item{0, node_roles.data(), v.depth == 0 ? kNone : made[v.depth - 1],
                         v.start_byte, v.end_byte, v.start_point, v.end_point, v.symbol, v.field,
                         static_cast<uint16_t>(node_roles.size()), v.missing, false, false});
    return true;
  };
  auto leave = [&](const Visit& v) {
    if (v.depth < made.size() && made[v.depth] != kNone) {
      items[made[v.depth]].uncovered = v.uncovered;
    }
  };
  if (auto err = tree.Walk(enter, leave)) return err;
  if (failure) return failure;
  if (items.empty()) return {};

  Writer writer(tree);
  for (size_t i = items.size(); i-- > 0;) {
    Item& item = items[i];
    item.size += writer.OwnSize(item);
    if (item.parent != kNone) {
      items[item.parent].size += Delimited(item.size);
      items[item.parent].has_children = true;
    }
  }

  const size_t begin = out->size();
  out->resize(begin + Delimited(items[0].size));
  char* p = out->data() + begin;
  *p++ = field_tag;
  p = PutVarint(p, items[0].size);
  std::vector<uint32_t> open;  // the items whose children are being written, the root first
  for (uint32_t i = 0; i < items.size(); ++i) {
    const Item& item = items[i];
    if (i > 0) {
      while (open.back() != item.parent) {
        p = writer.PutTail(p, items[open.back()]);
        open.pop_back();
      }
      *p++ = kChildren;
      p = PutVarint(p, item.size);
    }
    p = writer.PutHead(p, item);
    open.push_back(i);
  }
  while (!open.empty()) {
    p = writer.PutTail(p, items[open.back()]);
    open.pop_back();
  }
  if (p != out->data() + out->size()) {
    return errors::Error::Plain("the UAST's wire form did not come out at the size it was given");
  }
  return {};
}

}  // namespace quorle::drivers::treesitter

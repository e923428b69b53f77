#include "sdk/rpc/wire.h"

#include <google/protobuf/descriptor.h>
#include <google/protobuf/io/coded_stream.h>
#include <google/protobuf/io/zero_copy_stream_impl.h>
#include <google/protobuf/io/zero_copy_stream_impl_lite.h>
#include <google/protobuf/stubs/common.h>
#include <google/protobuf/stubs/logging.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <cstring>
#include <deque>
#include <functional>
#include <memory>
#include <type_traits>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include "base/mutex.h"
#include "base/thread_annotations.h"

namespace quorle::rpc {
namespace {

using google::protobuf::Descriptor;
using google::protobuf::FieldDescriptor;
using google::protobuf::Message;
using google::protobuf::Reflection;

constexpr std::string_view kDuration = "google.protobuf.Duration";
constexpr std::string_view kTimestamp = "google.protobuf.Timestamp";

enum WireType : int {
  kVarint = 0,
  kFixed64 = 1,
  kBytes = 2,
  kStartGroup = 3,
  kEndGroup = 4,
  kFixed32 = 5
};

// One `T` per message type, made on first use and kept for the life of the process. `make(d, t,
// sub)` fills the entry `t` of type `d` and may ask `sub` for the entries of other types (its
// fields' types); an entry is in place before it is made, so recursive types find theirs.
template <class T>
class PerType {
 public:
  using Sub = std::function<const T*(const Descriptor*)>;
  using Make = void (*)(const Descriptor* d, T* t, const Sub& sub);

  explicit PerType(Make make) : make_(make) {}

  const T& For(const Descriptor* d) EXCLUDES(mu_) {
    base::MutexLock lock(mu_);
    return *ForLocked(d);
  }

 private:
  const T* ForLocked(const Descriptor* d) REQUIRES(mu_) {
    if (auto it = entries_.find(d); it != entries_.end()) return it->second.get();
    auto& slot = entries_[d];
    slot = std::make_unique<T>();
    T* t = slot.get();
    // `make_` calls `sub` only while it runs, that is with mu_ held.
    make_(d, t, [this](const Descriptor* sub) REQUIRES(mu_) { return ForLocked(sub); });
    return t;
  }

  const Make make_;
  base::Mutex mu_;
  // An entry is never removed or replaced, so a reference from For stays valid without the lock.
  std::unordered_map<const Descriptor*, std::unique_ptr<T>> entries_ GUARDED_BY(mu_);
};

// ---------------------------------------------------------------------------------------------
// Reading an encoded message.
//
// A message arrives either in one piece (`Flat`) or as gRPC's slices, one after the other
// (`Chunks`), and is read forwards only. Both readers offer the same operations, so that one walk
// (`Checker`, below) reads either and names the same fault for the same bytes wherever the slices
// are cut. Each reader reads one message at a time: `begin()` and `end()` bound it, and a
// position past `end()` (a skipped field's length may point there) reads as the end.
//
// Faults are `Fault::Code` values while reading; the error, which allocates and formats its text,
// is made once, when a walk has failed (Fault::ToError).
// ---------------------------------------------------------------------------------------------

struct Fault {
  enum Code : uint8_t {
    kNone,
    kUnexpectedEOF,
    kIntOverflow,
    kNegativeLength,
    kWrongWireType,        // wire_type, field
    kIllegalTag,           // message, number, wire_type
    kEndGroupForNonGroup,  // message
    kIllegalWireType,      // wire_type
    kUnexpectedEndOfGroup,
    kTooDeep,  // message
  };
  Code code = kNone;
  int wire_type = 0;
  int32_t number = 0;
  const Descriptor* message = nullptr;
  const FieldDescriptor* field = nullptr;

  errors::Error ToError() const {
    switch (code) {
      case kNone:
        return {};
      case kUnexpectedEOF:
        return ErrUnexpectedEOF.New();
      case kIntOverflow:
        return ErrIntOverflow.New();
      case kNegativeLength:
        return ErrNegativeLength.New();
      case kWrongWireType:
        return ErrWrongWireType.New(wire_type, MemberName(field));
      case kIllegalTag:
        return ErrIllegalTag.New(message->name(), number, wire_type);
      case kEndGroupForNonGroup:
        return ErrEndGroupForNonGroup.New(message->name());
      case kIllegalWireType:
        return ErrIllegalWireType.New(wire_type);
      case kUnexpectedEndOfGroup:
        return ErrUnexpectedEndOfGroup.New();
      case kTooDeep:
        return ErrTooDeep.New(message->name(), kMaxDepth);
    }
    return {};
  }
};

// A varint read byte by byte with `in.Next`: at most ten bytes, the eleventh is an overflow.
template <class In>
Fault::Code SlowVarint(In& in, uint64_t* out) {
  uint64_t v = 0;
  for (unsigned shift = 0;; shift += 7) {
    if (shift >= 64) return Fault::kIntOverflow;
    uint8_t b = 0;
    if (!in.Next(&b)) return Fault::kUnexpectedEOF;
    v |= static_cast<uint64_t>(b & 0x7F) << shift;
    if (b < 0x80) break;
  }
  *out = v;
  return Fault::kNone;
}

// A message in one piece. Positions count from its first byte.
class Flat {
 public:
  explicit Flat(std::string_view data)
      : data_(reinterpret_cast<const uint8_t*>(data.data())), end_(data.size()) {}

  size_t begin() const { return 0; }
  size_t end() const { return end_; }
  size_t pos() const { return pos_; }
  const uint8_t* data() const { return data_; }
  void Seek(size_t pos) { pos_ = pos; }
  // Reading stops at `end` (within the message) until it is set again; returns the end before.
  size_t Limit(size_t end) { return std::exchange(end_, end); }

  bool Next(uint8_t* b) {
    if (pos_ >= end_) return false;
    *b = data_[pos_++];
    return true;
  }
  // Most tags and lengths take one byte.
  Fault::Code Varint(uint64_t* out) {
    if (pos_ < end_ && data_[pos_] < 0x80) {
      *out = data_[pos_++];
      return Fault::kNone;
    }
    return SlowVarint(*this, out);
  }
  // The little-endian value of the `width` bytes at the position, which lie within the message.
  uint64_t Fixed(size_t width) {
    uint64_t v = 0;
    for (size_t k = 0; k < width; ++k) v |= static_cast<uint64_t>(data_[pos_ + k]) << (8 * k);
    pos_ += width;
    return v;
  }
  // The bytes [begin, end), within the message.
  std::string_view View(size_t begin, size_t end, std::string* /*scratch*/) const {
    return {reinterpret_cast<const char*>(data_) + begin, end - begin};
  }
  // Walks the message [begin, end) held in this one with `walk(reader)`, then moves past it.
  template <class Walk>
  bool Nested(size_t begin, size_t end, Walk&& walk) {
    Flat inner(View(begin, end, nullptr));
    pos_ = end;
    return walk(inner);
  }

 private:
  const uint8_t* data_;
  size_t end_;
  size_t pos_ = 0;
};

// A message held in pieces. Positions count from the first byte of the first piece. A nested
// message that lies within one piece is read as `Flat`, so only the messages that span a cut (the
// few enclosing it) are read here byte by byte.
class Chunks {
 public:
  explicit Chunks(std::span<const std::string_view> chunks) : chunks_(chunks) {
    for (std::string_view c : chunks) end_ += c.size();
  }

  size_t begin() const { return begin_; }
  size_t end() const { return end_; }
  size_t pos() const { return pos_; }
  void Seek(size_t pos) {
    if (pos < base_) index_ = base_ = 0;
    pos_ = pos;
  }
  size_t Limit(size_t end) { return std::exchange(end_, end); }

  bool Next(uint8_t* b) {
    if (pos_ >= end_) return false;
    Locate();
    *b = static_cast<uint8_t>(chunks_[index_][pos_ - base_]);
    ++pos_;
    return true;
  }
  Fault::Code Varint(uint64_t* out) { return SlowVarint(*this, out); }
  uint64_t Fixed(size_t width) {
    uint64_t v = 0;
    for (size_t k = 0; k < width; ++k) {
      uint8_t b = 0;
      Next(&b);
      v |= static_cast<uint64_t>(b) << (8 * k);
    }
    return v;
  }
  // The bytes [begin, end), within the message: a view into a piece when they lie in one, else a
  // copy joined in `scratch`.
  std::string_view View(size_t begin, size_t end, std::string* scratch) {
    Seek(begin);
    if (begin == end) return {};
    Locate();
    if (end <= base_ + chunks_[index_].size()) {
      return chunks_[index_].substr(begin - base_, end - begin);
    }
    scratch->clear();
    for (size_t k = index_, at = base_; at < end; at += chunks_[k++].size()) {
      const size_t from = std::max(begin, at) - at;
      const size_t to = std::min(end, at + chunks_[k].size()) - at;
      scratch->append(chunks_[k].substr(from, to - from));
    }
    return *scratch;
  }
  template <class Walk>
  bool Nested(size_t begin, size_t end, Walk&& walk) {
    Seek(begin);
    bool ok = true;
    if (begin < end) {
      Locate();
      if (end <= base_ + chunks_[index_].size()) {
        Flat inner(chunks_[index_].substr(begin - base_, end - begin));
        ok = walk(inner);
      } else {
        const size_t outer_begin = std::exchange(begin_, begin);
        const size_t outer_end = std::exchange(end_, end);
        ok = walk(*this);
        begin_ = outer_begin;
        end_ = outer_end;
      }
    }
    Seek(end);
    return ok;
  }

 private:
  // Moves to the piece holding the position, which lies before the end.
  void Locate() {
    while (pos_ >= base_ + chunks_[index_].size()) base_ += chunks_[index_++].size();
  }

  std::span<const std::string_view> chunks_;
  size_t begin_ = 0;
  size_t end_ = 0;
  size_t pos_ = 0;
  size_t index_ = 0;  // the piece holding pos_, once Locate has moved to it
  size_t base_ = 0;   // the offset of chunks_[index_]
};

// Reads a length prefix; [`value`, `end`) receive the bytes it covers, which lie within the
// message. The reader is left at `value`.
template <class In>
[[gnu::always_inline]] inline Fault::Code ReadLength(In& in, size_t* value, size_t* end) {
  uint64_t raw = 0;
  if (auto fault = in.Varint(&raw)) return fault;
  const auto len = static_cast<int64_t>(raw);
  if (len < 0) return Fault::kNegativeLength;
  // Counted from the message's start, as a reader of the message alone counts.
  const uint64_t stop = static_cast<uint64_t>(in.pos() - in.begin()) + static_cast<uint64_t>(len);
  if (stop > static_cast<uint64_t>(INT64_MAX)) return Fault::kNegativeLength;
  if (stop > in.end() - in.begin()) return Fault::kUnexpectedEOF;
  *value = in.pos();
  *end = in.pos() + static_cast<size_t>(len);
  return Fault::kNone;
}

int DeclaredWireType(const FieldDescriptor* field) {
  switch (field->type()) {
    case FieldDescriptor::TYPE_DOUBLE:
    case FieldDescriptor::TYPE_FIXED64:
    case FieldDescriptor::TYPE_SFIXED64:
      return kFixed64;
    case FieldDescriptor::TYPE_FLOAT:
    case FieldDescriptor::TYPE_FIXED32:
    case FieldDescriptor::TYPE_SFIXED32:
      return kFixed32;
    case FieldDescriptor::TYPE_STRING:
    case FieldDescriptor::TYPE_BYTES:
    case FieldDescriptor::TYPE_MESSAGE:
      return kBytes;
    case FieldDescriptor::TYPE_GROUP:
      return kStartGroup;
    default:
      return kVarint;
  }
}

// What the walk needs of a message type, read from its descriptor once: each field's declared
// wire type, and for a message field the layout of its type. The descriptor's own accessors
// resolve types lazily behind a once-flag and look fields up in a hash table; a walk over a tree
// of many thousands of nodes asks them for every field it meets.
struct Layout {
  struct Field {
    const FieldDescriptor* desc = nullptr;  // null: no field of this number
    int declared = 0;
    bool packable = false;
    bool message = false;
    bool string = false;
    const Layout* sub = nullptr;  // for a message field
  };
  // Numbers below this are found with one load, larger ones by a scan of `fields`.
  static constexpr int32_t kDirect = 64;

  const Descriptor* desc = nullptr;
  std::vector<Field> fields;
  std::array<const Field*, kDirect> direct{};  // into `fields`, null for none

  const Field* Find(int32_t number) const {
    if (static_cast<uint32_t>(number) < kDirect) return direct[static_cast<size_t>(number)];
    for (const Field& f : fields) {
      if (f.desc->number() == number) return &f;
    }
    return nullptr;
  }
};

void MakeLayout(const Descriptor* d, Layout* layout, const PerType<Layout>::Sub& sub) {
  layout->desc = d;
  layout->fields.reserve(static_cast<size_t>(d->field_count()));
  for (int k = 0; k < d->field_count(); ++k) {
    const FieldDescriptor* f = d->field(k);
    Layout::Field info;
    info.desc = f;
    info.declared = DeclaredWireType(f);
    info.packable = f->is_repeated() && f->is_packable();
    info.message = f->type() == FieldDescriptor::TYPE_MESSAGE;
    info.string = f->type() == FieldDescriptor::TYPE_STRING;
    layout->fields.push_back(info);
  }
  // After `fields` is complete, so that no pointer into it moves.
  for (Layout::Field& info : layout->fields) {
    if (info.desc->number() < Layout::kDirect) {
      layout->direct[static_cast<size_t>(info.desc->number())] = &info;
    }
    if (info.message) info.sub = sub(info.desc->message_type());
  }
}

const Layout& LayoutOf(const Descriptor* d) {
  static auto* layouts = new PerType<Layout>(&MakeLayout);  // never destroyed: used until exit
  return layouts->For(d);
}

// ---------------------------------------------------------------------------------------------
// Checking and decoding.
//
// The generated parser accepts a field whose wire type does not fit its declaration as an
// unknown field, refuses strings that are not UTF-8 and cannot say why a payload is malformed.
// So every payload is first walked by `Checker`, which follows the message layouts and checks
// each field the way the protocol's peers do, naming the first fault. A payload that passes is
// then handed to the generated parser, the fast path. Only when the generated parser still
// refuses it (a string that is not UTF-8) is it walked a second time, writing the fields through
// reflection.
//
// What a walk does with the fields it meets is its `Sink`: nothing (the relay's check), note
// whether a string is not UTF-8 (the check before the generated parser), or write the field
// into a message.
// ---------------------------------------------------------------------------------------------

struct CheckOnly {
  static constexpr bool kWantsValues = false;
  CheckOnly Sub(const Layout::Field&) const { return {}; }
  void Scalar(const Layout::Field&, uint64_t) const {}
  void Bytes(const Layout::Field&, std::string_view) const {}
};

// Whether `s` is UTF-8. Most strings of a tree (types, tokens, property names) are short and
// ASCII, which is checked here eight bytes at a time without a call.
bool IsUtf8(std::string_view s) {
  constexpr uint64_t kHighBits = 0x8080808080808080;
  uint64_t high = 0;
  size_t k = 0;
  for (; k + 8 <= s.size(); k += 8) {
    uint64_t word;
    std::memcpy(&word, s.data() + k, sizeof word);
    high |= word;
  }
  for (; k < s.size(); ++k) high |= static_cast<uint8_t>(s[k]);
  return (high & kHighBits) == 0 ||
         google::protobuf::internal::IsStructurallyValidUTF8(s.data(), static_cast<int>(s.size()));
}

struct Utf8Probe {
  static constexpr bool kWantsValues = true;
  bool* invalid;
  Utf8Probe Sub(const Layout::Field&) const { return *this; }
  void Scalar(const Layout::Field&, uint64_t) const {}
  void Bytes(const Layout::Field& info, std::string_view value) const {
    if (info.string && !*invalid && !IsUtf8(value)) *invalid = true;
  }
};

struct Reflect {
  static constexpr bool kWantsValues = true;
  Message* msg;

  Reflect Sub(const Layout::Field& info) const {
    const Reflection* r = msg->GetReflection();
    return {info.desc->is_repeated() ? r->AddMessage(msg, info.desc)
                                     : r->MutableMessage(msg, info.desc)};
  }

  void Bytes(const Layout::Field& info, std::string_view value) const {
    const Reflection* r = msg->GetReflection();
    if (info.desc->is_repeated()) {
      r->AddString(msg, info.desc, std::string(value));
    } else {
      r->SetString(msg, info.desc, std::string(value));
    }
  }

  void Scalar(const Layout::Field& info, uint64_t v) const {
    const FieldDescriptor* field = info.desc;
    const Reflection* r = msg->GetReflection();
    const bool rep = field->is_repeated();
    auto zigzag32 = [](uint64_t x) {
      auto u = static_cast<uint32_t>(x);
      return static_cast<int32_t>((u >> 1) ^ (~(u & 1) + 1));
    };
    auto zigzag64 = [](uint64_t x) { return static_cast<int64_t>((x >> 1) ^ (~(x & 1) + 1)); };
    switch (field->type()) {
      case FieldDescriptor::TYPE_INT32:
      case FieldDescriptor::TYPE_SFIXED32: {
        auto x = static_cast<int32_t>(v);
        rep ? r->AddInt32(msg, field, x) : r->SetInt32(msg, field, x);
        break;
      }
      case FieldDescriptor::TYPE_SINT32: {
        int32_t x = zigzag32(v);
        rep ? r->AddInt32(msg, field, x) : r->SetInt32(msg, field, x);
        break;
      }
      case FieldDescriptor::TYPE_INT64:
      case FieldDescriptor::TYPE_SFIXED64: {
        auto x = static_cast<int64_t>(v);
        rep ? r->AddInt64(msg, field, x) : r->SetInt64(msg, field, x);
        break;
      }
      case FieldDescriptor::TYPE_SINT64: {
        int64_t x = zigzag64(v);
        rep ? r->AddInt64(msg, field, x) : r->SetInt64(msg, field, x);
        break;
      }
      case FieldDescriptor::TYPE_UINT32:
      case FieldDescriptor::TYPE_FIXED32: {
        auto x = static_cast<uint32_t>(v);
        rep ? r->AddUInt32(msg, field, x) : r->SetUInt32(msg, field, x);
        break;
      }
      case FieldDescriptor::TYPE_UINT64:
      case FieldDescriptor::TYPE_FIXED64:
        rep ? r->AddUInt64(msg, field, v) : r->SetUInt64(msg, field, v);
        break;
      case FieldDescriptor::TYPE_BOOL:
        rep ? r->AddBool(msg, field, v != 0) : r->SetBool(msg, field, v != 0);
        break;
      case FieldDescriptor::TYPE_ENUM: {
        auto x = static_cast<int32_t>(v);
        rep ? r->AddEnumValue(msg, field, x) : r->SetEnumValue(msg, field, x);
        break;
      }
      case FieldDescriptor::TYPE_FLOAT: {
        float x;
        auto bits = static_cast<uint32_t>(v);
        std::memcpy(&x, &bits, sizeof x);
        rep ? r->AddFloat(msg, field, x) : r->SetFloat(msg, field, x);
        break;
      }
      case FieldDescriptor::TYPE_DOUBLE: {
        double x;
        std::memcpy(&x, &v, sizeof x);
        rep ? r->AddDouble(msg, field, x) : r->SetDouble(msg, field, x);
        break;
      }
      default:
        break;
    }
  }
};

template <class Sink>
class Checker {
 public:
  // The fault that ended a failed walk.
  const Fault& fault() const { return fault_; }
  // Whether a walk met a field its message does not declare.
  bool saw_unknown() const { return saw_unknown_; }

  // Walks the message `in` is at, of layout `layout`, nested `depth` levels deep; false on the
  // first fault. With `top`, each field met is appended to it (nested messages' fields are not).
  template <class In>
  bool Walk(In& in, const Layout& layout, Sink sink, int depth, std::vector<WireField>* top) {
    while (in.pos() < in.end()) {
      const size_t start = in.pos();
      uint64_t wire = 0;
      if (!Ok(in.Varint(&wire))) return false;
      const auto number = static_cast<int32_t>(wire >> 3);
      const int wire_type = static_cast<int>(wire & 7);
      if (wire_type == kEndGroup) {
        return Fail({.code = Fault::kEndGroupForNonGroup, .message = layout.desc});
      }
      if (number <= 0) {
        return Fail({.code = Fault::kIllegalTag,
                     .wire_type = wire_type,
                     .number = number,
                     .message = layout.desc});
      }
      size_t value = in.pos();
      uint64_t varint = 0;
      const Layout::Field* field = layout.Find(number);
      if (field != nullptr) {
        if (!Field(in, *field, wire_type, sink, depth, &value, &varint)) return false;
      } else {
        if (!Skip(in, start, wire_type)) return false;
        if (in.pos() > in.end()) return Fail({.code = Fault::kUnexpectedEOF});
        saw_unknown_ = true;
      }
      if (top != nullptr) {
        top->push_back({.number = number,
                        .wire_type = wire_type,
                        .start = start,
                        .value = value,
                        .end = in.pos(),
                        .varint = varint,
                        .unknown = field == nullptr});
      }
    }
    return true;
  }

 private:
  bool Fail(Fault fault) {
    fault_ = fault;
    return false;
  }
  bool Ok(Fault::Code code) { return code == Fault::kNone ? true : Fail({.code = code}); }

  // The value of a declared field whose tag has just been read. `value` receives where the value
  // begins past its length, if it has one, and `varint` a varint field's value.
  template <class In>
  bool Field(In& in, const Layout::Field& info, int wire_type, Sink sink, int depth, size_t* value,
             uint64_t* varint) {
    const int declared = info.declared;
    const bool packed = info.packable && wire_type == kBytes;
    // Groups do not exist in proto3; a descriptor with one is not ours to read.
    if ((wire_type != declared && !packed) || declared == kStartGroup) {
      return Fail({.code = Fault::kWrongWireType, .wire_type = wire_type, .field = info.desc});
    }
    if (packed) {
      size_t end = 0;
      if (!Ok(ReadLength(in, value, &end))) return false;
      // Every element is read within the field's bytes.
      const size_t outer_end = in.Limit(end);
      while (in.pos() < end) {
        if (!Scalar(in, info, sink)) return false;
      }
      in.Limit(outer_end);
      return true;
    }
    if (declared != kBytes) return Scalar(in, info, sink, varint);

    size_t end = 0;
    if (!Ok(ReadLength(in, value, &end))) return false;
    if (info.message) {
      if (depth + 1 > kMaxDepth) return Fail({.code = Fault::kTooDeep, .message = info.sub->desc});
      return in.Nested(*value, end, [&](auto& inner) {
        if constexpr (std::is_same_v<Sink, CheckOnly> &&
                      std::is_same_v<std::decay_t<decltype(inner)>, Flat>) {
          if (quick_ && Quick(inner.data(), inner.data() + inner.end(), *info.sub, depth + 1)) {
            return true;
          }
          quick_ = false;
        }
        return Walk(inner, *info.sub, sink.Sub(info), depth + 1, nullptr);
      });
    }
    if constexpr (Sink::kWantsValues) {
      std::string scratch;
      sink.Bytes(info, in.View(*value, end, &scratch));
    }
    in.Seek(end);
    return true;
  }

  // One varint or fixed-width value of a declared field.
  template <class In>
  bool Scalar(In& in, const Layout::Field& info, Sink sink, uint64_t* varint = nullptr) {
    uint64_t v = 0;
    if (info.declared == kVarint) {
      if (!Ok(in.Varint(&v))) return false;
      if (varint != nullptr) *varint = v;
    } else {
      const size_t width = info.declared == kFixed64 ? 8 : 4;
      if (in.pos() + width > in.end()) return Fail({.code = Fault::kUnexpectedEOF});
      if constexpr (Sink::kWantsValues) {
        v = in.Fixed(width);
      } else {
        in.Seek(in.pos() + width);
      }
    }
    sink.Scalar(info, v);
    return true;
  }

  // Skips the unknown field whose tag began at `start` and has just been read, groups included;
  // the reader may be left past the message's end, which the caller checks.
  template <class In>
  bool Skip(In& in, size_t start, int wire_type) {
    int depth = 0;
    for (;;) {
      switch (wire_type) {
        case kVarint: {
          uint64_t ignored = 0;
          if (!Ok(in.Varint(&ignored))) return false;
          break;
        }
        case kFixed64:
          in.Seek(in.pos() + 8);
          break;
        case kBytes: {
          uint64_t raw = 0;
          if (!Ok(in.Varint(&raw))) return false;
          const auto len = static_cast<int64_t>(raw);
          if (len < 0) return Fail({.code = Fault::kNegativeLength});
          if (static_cast<uint64_t>(in.pos() - start) + static_cast<uint64_t>(len) >
              static_cast<uint64_t>(INT64_MAX)) {
            return Fail({.code = Fault::kNegativeLength});
          }
          in.Seek(in.pos() + static_cast<size_t>(len));
          break;
        }
        case kStartGroup:
          ++depth;
          break;
        case kEndGroup:
          if (depth == 0) return Fail({.code = Fault::kUnexpectedEndOfGroup});
          --depth;
          break;
        case kFixed32:
          in.Seek(in.pos() + 4);
          break;
        default:
          return Fail({.code = Fault::kIllegalWireType, .wire_type = wire_type});
      }
      if (depth == 0) return true;
      if (in.pos() >= in.end()) return Fail({.code = Fault::kUnexpectedEOF});
      uint64_t wire = 0;
      if (!Ok(in.Varint(&wire))) return false;
      wire_type = static_cast<int>(wire & 7);
    }
  }

  // The quick check of a message in one piece, for a walk that only checks. It accepts only what
  // the protocol's writers produce: one-byte tags of declared fields in their declared wire types
  // (or packed), every length and value within the message. It accepts nothing the walk above
  // would refuse; anything else, fault or not, makes it return false without naming a fault, and
  // the message is then walked the careful way, which names the fault if there is one. After
  // one such miss the quick check is not tried again in this walk, so a malformed payload costs
  // at most one extra pass over it. A tree of nodes takes about half the time this way.
  bool Quick(const uint8_t* p, const uint8_t* end, const Layout& layout, int depth) {
    while (p < end) {
      const uint8_t tag = *p++;
      if (tag >= 0x80 || tag < 8) return false;  // a tag of two bytes or more, or field 0
      const Layout::Field* field = layout.direct[tag >> 3];
      if (field == nullptr) return false;
      const int wire_type = tag & 7;
      if (wire_type == field->declared) {
        switch (wire_type) {
          case kVarint:
            p = SkipVarint(p, end);
            if (p == nullptr) return false;
            break;
          case kFixed64:
            if (end - p < 8) return false;
            p += 8;
            break;
          case kFixed32:
            if (end - p < 4) return false;
            p += 4;
            break;
          case kBytes: {
            uint64_t len = 0;
            if (!QuickLength(&p, end, &len)) return false;
            if (field->message &&
                (depth + 1 > kMaxDepth || !Quick(p, p + len, *field->sub, depth + 1))) {
              return false;
            }
            p += len;
            break;
          }
          default:  // groups
            return false;
        }
      } else if (wire_type == kBytes && field->packable) {
        uint64_t len = 0;
        if (!QuickLength(&p, end, &len)) return false;
        const uint8_t* stop = p + len;
        if (field->declared == kVarint) {
          while (p < stop) {
            p = SkipVarint(p, stop);
            if (p == nullptr) return false;
          }
        } else {
          if (len % (field->declared == kFixed64 ? 8 : 4) != 0) return false;
          p = stop;
        }
      } else {
        return false;
      }
    }
    return true;
  }

  // Past a varint that ends before `end` within ten bytes, as a reader accepts it; null if none.
  static const uint8_t* SkipVarint(const uint8_t* p, const uint8_t* end) {
    const uint8_t* limit = end - p > 10 ? p + 10 : end;
    while (p < limit) {
      if (*p++ < 0x80) return p;
    }
    return nullptr;
  }

  // A length prefix whose bytes lie within the message; `*p` is left past the prefix.
  static bool QuickLength(const uint8_t** p, const uint8_t* end, uint64_t* len) {
    uint64_t v = 0;
    for (unsigned shift = 0; *p < end && shift < 64; shift += 7) {
      const uint8_t b = *(*p)++;
      v |= static_cast<uint64_t>(b & 0x7F) << shift;
      if (b < 0x80) {
        *len = v;
        return v <= static_cast<uint64_t>(end - *p);
      }
    }
    return false;
  }

  Fault fault_;
  bool saw_unknown_ = false;
  bool quick_ = true;  // no quick check has missed yet in this walk
};

// ---------------------------------------------------------------------------------------------
// Always-written fields.
//
// For each message type, the fields that lead to a Duration or a Timestamp: the singular
// Duration/Timestamp fields themselves, and the message fields whose type can hold one. Types
// that cannot (a UAST node) are never walked, so responses carrying large trees cost nothing.
// Plans are made once per type (PerType).
// ---------------------------------------------------------------------------------------------

struct Plan {
  struct Step {
    const FieldDescriptor* field;
    bool is_time;     // a singular Duration or Timestamp field
    const Plan* sub;  // for a message field that can hold one
  };
  std::vector<Step> steps;
};

bool IsTimeType(const Descriptor* d) {
  return d->full_name() == kDuration || d->full_name() == kTimestamp;
}

// Whether a message of type `d` can hold a Duration or Timestamp field at any depth.
bool CanHoldTime(const Descriptor* d, std::unordered_set<const Descriptor*>* seen) {
  if (!seen->insert(d).second) return false;
  for (int k = 0; k < d->field_count(); ++k) {
    const FieldDescriptor* f = d->field(k);
    if (f->cpp_type() != FieldDescriptor::CPPTYPE_MESSAGE) continue;
    if (IsTimeType(f->message_type()) || CanHoldTime(f->message_type(), seen)) return true;
  }
  return false;
}

void MakePlan(const Descriptor* d, Plan* plan, const PerType<Plan>::Sub& sub) {
  for (int k = 0; k < d->field_count(); ++k) {
    const FieldDescriptor* f = d->field(k);
    if (f->cpp_type() != FieldDescriptor::CPPTYPE_MESSAGE) continue;
    const Descriptor* type = f->message_type();
    if (IsTimeType(type)) {
      if (!f->is_repeated()) plan->steps.push_back({f, true, nullptr});
      continue;
    }
    std::unordered_set<const Descriptor*> seen;
    if (CanHoldTime(type, &seen)) plan->steps.push_back({f, false, sub(type)});
  }
}

const Plan& PlanOf(const Descriptor* d) {
  static auto* plans = new PerType<Plan>(&MakePlan);  // never destroyed: used until exit
  return plans->For(d);
}

void SetZero(Message* time) {
  const Descriptor* d = time->GetDescriptor();
  const Reflection* r = time->GetReflection();
  if (d->full_name() == kTimestamp) {
    r->SetInt64(time, d->FindFieldByName("seconds"), kZeroTimeSeconds);
  }
}

void Fill(Message* msg, const Plan& plan) {
  const Reflection* r = msg->GetReflection();
  for (const auto& step : plan.steps) {
    if (step.is_time) {
      if (!r->HasField(*msg, step.field)) SetZero(r->MutableMessage(msg, step.field));
    } else if (step.field->is_repeated()) {
      const int n = r->FieldSize(*msg, step.field);
      for (int k = 0; k < n; ++k) Fill(r->MutableRepeatedMessage(msg, step.field, k), *step.sub);
    } else if (r->HasField(*msg, step.field)) {
      Fill(r->MutableMessage(msg, step.field), *step.sub);
    }
  }
}

bool AllSet(const Message& msg, const Plan& plan) {
  const Reflection* r = msg.GetReflection();
  for (const auto& step : plan.steps) {
    if (step.is_time) {
      if (!r->HasField(msg, step.field)) return false;
    } else if (step.field->is_repeated()) {
      const int n = r->FieldSize(msg, step.field);
      for (int k = 0; k < n; ++k) {
        if (!AllSet(r->GetRepeatedMessage(msg, step.field, k), *step.sub)) return false;
      }
    } else if (r->HasField(msg, step.field) && !AllSet(r->GetMessage(msg, step.field), *step.sub)) {
      return false;
    }
  }
  return true;
}

// The protobuf runtime logs an error line on standard error for every proto3 string that is not
// UTF-8 when it serializes one, though it writes the bytes as they are. Source files in other
// encodings are ordinary content here, so that one complaint is dropped; every other log line of
// the runtime goes to the handler that was installed before.
google::protobuf::LogHandler* previous_log_handler = nullptr;

void FilterLog(google::protobuf::LogLevel level, const char* filename, int line,
               const std::string& message) {
  if (message.find("contains invalid UTF-8 data when serializing") != std::string::npos) return;
  if (previous_log_handler != nullptr) previous_log_handler(level, filename, line, message);
}

void InstallLogFilter() {
  static std::once_flag once;
  std::call_once(once, [] { previous_log_handler = google::protobuf::SetLogHandler(&FilterLog); });
}

// Decodes into `msg` (cleared first) the message `in` reads, whose bytes `stream` also gives, for
// the generated parser; `join(scratch)` gives them in one piece, for the rare payload that parser
// refuses.
template <class In, class Join>
errors::Error DecodeWith(In& in, google::protobuf::io::ZeroCopyInputStream* stream, Join join,
                         Message* msg) {
  msg->Clear();
  const Layout& layout = LayoutOf(msg->GetDescriptor());
  bool invalid_utf8 = false;
  Checker<Utf8Probe> check;
  if (!check.Walk(in, layout, Utf8Probe{&invalid_utf8}, 0, nullptr)) {
    return check.fault().ToError();
  }

  bool parsed = false;
  if (!invalid_utf8) {
    google::protobuf::io::CodedInputStream coded(stream);
    // The walk above already bounded the depth; the parser's own limit must not be tighter.
    coded.SetRecursionLimit(kMaxDepth + 8);
    parsed = msg->MergePartialFromCodedStream(&coded) && coded.ConsumedEntireMessage();
    if (parsed && check.saw_unknown()) msg->DiscardUnknownFields();
  }
  if (!parsed) {
    msg->Clear();
    std::string scratch;
    Flat whole(join(&scratch));
    Checker<Reflect> fill;
    if (!fill.Walk(whole, layout, Reflect{msg}, 0, nullptr)) {
      msg->Clear();
      return fill.fault().ToError();
    }
  }
  FillAlwaysWritten(msg);
  return {};
}

}  // namespace

errors::Error Decode(std::string_view data, Message* msg) {
  Flat in(data);
  google::protobuf::io::ArrayInputStream stream(data.data(), static_cast<int>(data.size()));
  return DecodeWith(
      in, &stream, [data](std::string*) { return data; }, msg);
}

errors::Error DecodeChunks(std::span<const std::string_view> chunks, Message* msg) {
  if (chunks.size() == 1) return Decode(chunks[0], msg);
  Chunks in(chunks);
  std::deque<google::protobuf::io::ArrayInputStream> pieces;
  std::vector<google::protobuf::io::ZeroCopyInputStream*> streams;
  for (std::string_view c : chunks) {
    streams.push_back(&pieces.emplace_back(c.data(), static_cast<int>(c.size())));
  }
  google::protobuf::io::ConcatenatingInputStream stream(streams.data(),
                                                        static_cast<int>(streams.size()));
  auto join = [chunks](std::string* scratch) -> std::string_view {
    for (std::string_view c : chunks) scratch->append(c);
    return *scratch;
  };
  return DecodeWith(in, &stream, join, msg);
}

std::string Encode(const Message& msg) {
  std::unique_ptr<Message> copy;
  const Message* m = &msg;
  if (!AlwaysWrittenAreSet(msg)) {
    copy.reset(msg.New());
    copy->CopyFrom(msg);
    FillAlwaysWritten(copy.get());
    m = copy.get();
  }
  std::string out(m->ByteSizeLong(), '\0');
  EncodeTo(*m, reinterpret_cast<uint8_t*>(out.data()));
  return out;
}

void EncodeTo(const Message& msg, uint8_t* out) {
  InstallLogFilter();
  msg.SerializeWithCachedSizesToArray(out);
}

void FillAlwaysWritten(Message* msg) { Fill(msg, PlanOf(msg->GetDescriptor())); }

bool AlwaysWrittenAreSet(const Message& msg) { return AllSet(msg, PlanOf(msg.GetDescriptor())); }

errors::Result<std::vector<WireField>> ScanFields(std::span<const std::string_view> chunks,
                                                  const Descriptor* desc) {
  Chunks in(chunks);
  std::vector<WireField> fields;
  Checker<CheckOnly> check;
  if (!check.Walk(in, LayoutOf(desc), CheckOnly{}, 0, &fields)) {
    return errors::Fail(check.fault().ToError());
  }
  return fields;
}

std::string EncodeField(int number, std::string_view value) {
  std::string out;
  auto varint = [&out](uint64_t v) {
    while (v >= 0x80) {
      out.push_back(static_cast<char>((v & 0x7F) | 0x80));
      v >>= 7;
    }
    out.push_back(static_cast<char>(v));
  };
  varint(static_cast<uint64_t>(number) << 3 | kBytes);
  varint(value.size());
  out.append(value);
  return out;
}

std::string MemberName(const FieldDescriptor* field) {
  static const std::pair<std::string_view, std::string_view> kInitialisms[] = {
      {"id", "ID"}, {"ast", "AST"}, {"uast", "UAST"}};
  std::string out;
  const std::string& name = field->name();
  size_t start = 0;
  while (start <= name.size()) {
    size_t end = name.find('_', start);
    if (end == std::string::npos) end = name.size();
    std::string_view word(name.data() + start, end - start);
    bool done = false;
    for (const auto& [lower, upper] : kInitialisms) {
      if (word == lower) {
        out += upper;
        done = true;
        break;
      }
    }
    if (!done && !word.empty()) {
      out += static_cast<char>(std::toupper(static_cast<unsigned char>(word[0])));
      out.append(word.substr(1));
    }
    start = end + 1;
  }
  return out;
}

}  // namespace quorle::rpc

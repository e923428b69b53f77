#include "sdk/rpc/wire.h"

#include <google/protobuf/descriptor.h>
#include <google/protobuf/io/coded_stream.h>
#include <google/protobuf/io/zero_copy_stream_impl_lite.h>
#include <google/protobuf/stubs/common.h>
#include <google/protobuf/stubs/logging.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <cstring>
#include <functional>
#include <memory>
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
// Reading a message held in pieces.
//
// `Chunks` reads the pieces as one sequence of bytes, forwards only; a contiguous message is one
// piece. `SkipField` skips an unknown field on it, for the decoder and the relay's scanner alike,
// so that both name the same fault.
// ---------------------------------------------------------------------------------------------

class Chunks {
 public:
  explicit Chunks(std::span<const std::string_view> chunks) : chunks_(chunks) {
    for (std::string_view c : chunks) size_ += c.size();
    limit_ = size_;
  }

  size_t size() const { return size_; }
  size_t pos() const { return pos_; }

  // The bytes [begin, end), which must lie within the size: a view into a piece when they lie in
  // one, else a copy joined in `scratch`.
  std::string_view Range(size_t begin, size_t end, std::string* scratch) const {
    size_t base = 0, k = 0;
    while (k < chunks_.size() && base + chunks_[k].size() <= begin) base += chunks_[k++].size();
    if (k == chunks_.size() || end <= base + chunks_[k].size()) {
      return k == chunks_.size() ? std::string_view()
                                 : chunks_[k].substr(begin - base, end - begin);
    }
    scratch->clear();
    scratch->reserve(end - begin);
    for (; k < chunks_.size() && base < end; base += chunks_[k++].size()) {
      const size_t from = std::max(begin, base) - base;
      const size_t to = std::min(end, base + chunks_[k].size()) - base;
      scratch->append(chunks_[k].substr(from, to - from));
    }
    return *scratch;
  }
  // Reading stops at `limit` (at most the size) until it is set again.
  void SetLimit(size_t limit) { limit_ = std::min(limit, size_); }
  // Moves to `pos`, which may lie past the end.
  void Seek(size_t pos) {
    if (pos < base_) index_ = base_ = 0;
    pos_ = pos;
  }

  // The next byte, or false at the limit.
  bool Next(uint8_t* b) {
    if (pos_ >= limit_) return false;
    while (pos_ >= base_ + chunks_[index_].size()) base_ += chunks_[index_++].size();
    *b = static_cast<uint8_t>(chunks_[index_][pos_ - base_]);
    ++pos_;
    return true;
  }

  errors::Error Varint(uint64_t* out) {
    uint64_t v = 0;
    for (unsigned shift = 0;; shift += 7) {
      if (shift >= 64) return ErrIntOverflow.New();
      uint8_t b = 0;
      if (!Next(&b)) return ErrUnexpectedEOF.New();
      v |= static_cast<uint64_t>(b & 0x7F) << shift;
      if (b < 0x80) break;
    }
    *out = v;
    return {};
  }

 private:
  std::span<const std::string_view> chunks_;
  size_t size_ = 0;
  size_t limit_ = 0;
  size_t pos_ = 0;
  size_t index_ = 0;  // the chunk holding pos_, once Next has moved to it
  size_t base_ = 0;   // the offset of chunks_[index_]
};

// Reads a length prefix; `value` and `end` receive where the bytes it covers begin and end, and
// the reader moves past them.
errors::Error ReadLength(Chunks& in, size_t* value, size_t* end) {
  uint64_t raw = 0;
  if (auto err = in.Varint(&raw)) return err;
  const auto len = static_cast<int64_t>(raw);
  if (len < 0) return ErrNegativeLength.New();
  const uint64_t stop = static_cast<uint64_t>(in.pos()) + static_cast<uint64_t>(len);
  if (stop > static_cast<uint64_t>(INT64_MAX)) return ErrNegativeLength.New();
  if (stop > in.size()) return ErrUnexpectedEOF.New();
  *value = in.pos();
  *end = static_cast<size_t>(stop);
  in.Seek(*end);
  return {};
}

// Skips the unknown field whose tag began at `start` and has just been read, groups included;
// `end` may lie past the message, which the caller checks.
errors::Error SkipField(Chunks& in, size_t start, int wire_type, size_t* end) {
  int depth = 0;
  for (;;) {
    switch (wire_type) {
      case kVarint: {
        uint64_t ignored = 0;
        if (auto err = in.Varint(&ignored)) return err;
        break;
      }
      case kFixed64:
        in.Seek(in.pos() + 8);
        break;
      case kBytes: {
        uint64_t raw = 0;
        if (auto err = in.Varint(&raw)) return err;
        const auto len = static_cast<int64_t>(raw);
        if (len < 0) return ErrNegativeLength.New();
        if (static_cast<uint64_t>(in.pos() - start) + static_cast<uint64_t>(len) >
            static_cast<uint64_t>(INT64_MAX)) {
          return ErrNegativeLength.New();
        }
        in.Seek(in.pos() + static_cast<size_t>(len));
        break;
      }
      case kStartGroup:
        ++depth;
        break;
      case kEndGroup:
        if (depth == 0) return ErrUnexpectedEndOfGroup.New();
        --depth;
        break;
      case kFixed32:
        in.Seek(in.pos() + 4);
        break;
      default:
        return ErrIllegalWireType.New(wire_type);
    }
    if (depth == 0) {
      *end = in.pos();
      return {};
    }
    if (in.pos() >= in.size()) return ErrUnexpectedEOF.New();
    uint64_t wire = 0;
    if (auto err = in.Varint(&wire)) return err;
    wire_type = static_cast<int>(wire & 7);
  }
}

// ---------------------------------------------------------------------------------------------
// Decoding.
//
// The generated parser accepts a field whose wire type does not fit its declaration as an
// unknown field, refuses strings that are not UTF-8 and cannot say why a payload is malformed.
// So every payload is first walked by `Walker`, which follows the message descriptors and checks
// each field the way the protocol's peers do, naming the first fault. A payload that passes is
// then handed to the generated parser, the fast path. Only when the generated parser still
// refuses it (a string that is not UTF-8) does `Walker` run a second time, writing the fields
// through reflection.
// ---------------------------------------------------------------------------------------------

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
  // Numbers below this are found by index, larger ones by a scan of `fields`.
  static constexpr int32_t kDirect = 64;

  const Descriptor* desc = nullptr;
  std::vector<Field> fields;
  std::array<int16_t, kDirect> index;  // into `fields`, -1 for none

  const Field* Find(int32_t number) const {
    if (number >= 0 && number < kDirect) {
      const int k = index[static_cast<size_t>(number)];
      return k < 0 ? nullptr : &fields[static_cast<size_t>(k)];
    }
    for (const Field& f : fields) {
      if (f.desc->number() == number) return &f;
    }
    return nullptr;
  }
};

void MakeLayout(const Descriptor* d, Layout* layout, const PerType<Layout>::Sub& sub) {
  layout->desc = d;
  layout->index.fill(-1);
  layout->fields.reserve(static_cast<size_t>(d->field_count()));
  for (int k = 0; k < d->field_count(); ++k) {
    const FieldDescriptor* f = d->field(k);
    Layout::Field info;
    info.desc = f;
    info.declared = DeclaredWireType(f);
    info.packable = f->is_repeated() && f->is_packable();
    info.message = f->type() == FieldDescriptor::TYPE_MESSAGE;
    info.string = f->type() == FieldDescriptor::TYPE_STRING;
    if (f->number() < Layout::kDirect) {
      layout->index[static_cast<size_t>(f->number())] = static_cast<int16_t>(layout->fields.size());
    }
    layout->fields.push_back(info);
  }
  // After `fields` is complete, so that no pointer into it moves.
  for (Layout::Field& info : layout->fields) {
    if (info.message) info.sub = sub(info.desc->message_type());
  }
}

const Layout& LayoutOf(const Descriptor* d) {
  static auto* layouts = new PerType<Layout>(&MakeLayout);  // never destroyed: used until exit
  return layouts->For(d);
}

class Walker {
 public:
  // With `fill` false the walk only checks; with `fill` true it also writes into the message.
  explicit Walker(bool fill) : fill_(fill) {}

  bool saw_unknown() const { return saw_unknown_; }
  bool saw_invalid_utf8() const { return saw_invalid_utf8_; }

  errors::Error Walk(std::string_view data, const Layout& layout, Message* msg, int depth) {
    const size_t l = data.size();
    size_t i = 0;
    while (i < l) {
      const size_t pre = i;
      uint64_t wire = 0;
      if (auto err = Varint(data, &i, &wire)) return err;
      const auto field_num = static_cast<int32_t>(wire >> 3);
      const int wire_type = static_cast<int>(wire & 7);
      if (wire_type == kEndGroup) return ErrEndGroupForNonGroup.New(layout.desc->name());
      if (field_num <= 0) return ErrIllegalTag.New(layout.desc->name(), field_num, wire_type);
      const Layout::Field* field = layout.Find(field_num);
      if (field == nullptr) {
        const std::string_view whole[] = {data};
        Chunks in(whole);
        in.Seek(i);
        size_t end = 0;
        if (auto err = SkipField(in, pre, wire_type, &end)) return err;
        if (end > l) return ErrUnexpectedEOF.New();
        i = end;
        saw_unknown_ = true;
        continue;
      }
      if (auto err = Field(data, &i, wire_type, *field, msg, depth)) return err;
    }
    return {};
  }

 private:
  static errors::Error Varint(std::string_view data, size_t* i, uint64_t* out) {
    uint64_t v = 0;
    for (unsigned shift = 0;; shift += 7) {
      if (shift >= 64) return ErrIntOverflow.New();
      if (*i >= data.size()) return ErrUnexpectedEOF.New();
      const auto b = static_cast<uint8_t>(data[(*i)++]);
      v |= static_cast<uint64_t>(b & 0x7F) << shift;
      if (b < 0x80) break;
    }
    *out = v;
    return {};
  }

  // Reads a length prefix and returns the bytes it covers, advancing past them.
  static errors::Error Length(std::string_view data, size_t* i, std::string_view* out) {
    uint64_t raw = 0;
    if (auto err = Varint(data, i, &raw)) return err;
    const auto len = static_cast<int64_t>(raw);
    if (len < 0) return ErrNegativeLength.New();
    const auto end = static_cast<uint64_t>(*i) + static_cast<uint64_t>(len);
    if (end > static_cast<uint64_t>(INT64_MAX)) return ErrNegativeLength.New();
    if (end > data.size()) return ErrUnexpectedEOF.New();
    *out = data.substr(*i, static_cast<size_t>(len));
    *i = static_cast<size_t>(end);
    return {};
  }

  static errors::Error Fixed(std::string_view data, size_t* i, size_t width, uint64_t* out) {
    if (*i + width > data.size()) return ErrUnexpectedEOF.New();
    uint64_t v = 0;
    for (size_t k = 0; k < width; ++k) {
      v |= static_cast<uint64_t>(static_cast<uint8_t>(data[*i + k])) << (8 * k);
    }
    *i += width;
    *out = v;
    return {};
  }

  errors::Error Field(std::string_view data, size_t* i, int wire_type, const Layout::Field& info,
                      Message* msg, int depth) {
    const FieldDescriptor* field = info.desc;
    const int declared = info.declared;
    const bool packable = info.packable;
    if (wire_type != declared && !(packable && wire_type == kBytes)) {
      return ErrWrongWireType.New(wire_type, MemberName(field));
    }
    if (declared == kStartGroup) {
      // Groups do not exist in proto3; a descriptor with one is not ours to read.
      return ErrWrongWireType.New(wire_type, MemberName(field));
    }
    if (packable && wire_type == kBytes) {
      std::string_view packed;
      if (auto err = Length(data, i, &packed)) return err;
      size_t k = 0;
      while (k < packed.size()) {
        if (auto err = Scalar(packed, &k, declared, field, msg)) return err;
      }
      return {};
    }
    if (declared != kBytes) return Scalar(data, i, declared, field, msg);

    std::string_view value;
    if (auto err = Length(data, i, &value)) return err;
    if (info.message) {
      if (depth + 1 > kMaxDepth) return ErrTooDeep.New(info.sub->desc->name(), kMaxDepth);
      Message* target = nullptr;
      if (fill_) {
        const Reflection* r = msg->GetReflection();
        target = field->is_repeated() ? r->AddMessage(msg, field) : r->MutableMessage(msg, field);
      }
      return Walk(value, *info.sub, target, depth + 1);
    }
    if (info.string && !google::protobuf::internal::IsStructurallyValidUTF8(
                           value.data(), static_cast<int>(value.size()))) {
      saw_invalid_utf8_ = true;
    }
    if (fill_) {
      const Reflection* r = msg->GetReflection();
      std::string text(value);
      if (field->is_repeated()) {
        r->AddString(msg, field, std::move(text));
      } else {
        r->SetString(msg, field, std::move(text));
      }
    }
    return {};
  }

  // One varint or fixed-width value of `field`.
  errors::Error Scalar(std::string_view data, size_t* i, int declared, const FieldDescriptor* field,
                       Message* msg) {
    uint64_t v = 0;
    if (declared == kVarint) {
      if (auto err = Varint(data, i, &v)) return err;
    } else {
      if (auto err = Fixed(data, i, declared == kFixed64 ? 8 : 4, &v)) return err;
    }
    if (fill_) Store(field, v, msg);
    return {};
  }

  static void Store(const FieldDescriptor* field, uint64_t v, Message* msg) {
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

  const bool fill_;
  bool saw_unknown_ = false;
  bool saw_invalid_utf8_ = false;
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

}  // namespace

errors::Error Decode(std::string_view data, Message* msg) {
  msg->Clear();
  const Layout& layout = LayoutOf(msg->GetDescriptor());
  Walker check(false);
  if (auto err = check.Walk(data, layout, nullptr, 0)) return err;

  bool parsed = false;
  if (!check.saw_invalid_utf8()) {
    google::protobuf::io::ArrayInputStream raw(data.data(), static_cast<int>(data.size()));
    google::protobuf::io::CodedInputStream in(&raw);
    // The walk above already bounded the depth; the parser's own limit must not be tighter.
    in.SetRecursionLimit(kMaxDepth + 8);
    parsed = msg->MergePartialFromCodedStream(&in) && in.ConsumedEntireMessage();
    if (parsed && check.saw_unknown()) msg->DiscardUnknownFields();
  }
  if (!parsed) {
    msg->Clear();
    Walker fill(true);
    if (auto err = fill.Walk(data, layout, msg, 0)) {
      msg->Clear();
      return err;
    }
  }
  FillAlwaysWritten(msg);
  return {};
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

// The top level of Walker::Walk, step for step on `Chunks`; each nested message goes to
// Walker::Walk where it is met, so that a fault gives the same error as Decode.
errors::Result<std::vector<WireField>> ScanFields(std::span<const std::string_view> chunks,
                                                  const Descriptor* desc) {
  const Layout& layout = LayoutOf(desc);
  Chunks in(chunks);
  std::vector<WireField> fields;
  while (in.pos() < in.size()) {
    WireField f;
    f.start = in.pos();
    uint64_t wire = 0;
    if (auto err = in.Varint(&wire)) return errors::Fail(err);
    f.number = static_cast<int32_t>(wire >> 3);
    f.wire_type = static_cast<int>(wire & 7);
    if (f.wire_type == kEndGroup) return errors::Fail(ErrEndGroupForNonGroup.New(desc->name()));
    if (f.number <= 0) {
      return errors::Fail(ErrIllegalTag.New(desc->name(), f.number, f.wire_type));
    }
    f.value = in.pos();
    const Layout::Field* field = layout.Find(f.number);
    if (field == nullptr) {
      if (auto err = SkipField(in, f.start, f.wire_type, &f.end)) return errors::Fail(err);
      if (f.end > in.size()) return errors::Fail(ErrUnexpectedEOF.New());
      f.unknown = true;
      fields.push_back(f);
      continue;
    }
    const int declared = field->declared;
    const bool packable = field->packable;
    if ((f.wire_type != declared && !(packable && f.wire_type == kBytes)) ||
        declared == kStartGroup) {
      return errors::Fail(ErrWrongWireType.New(f.wire_type, MemberName(field->desc)));
    }
    if (packable && f.wire_type == kBytes) {
      if (auto err = ReadLength(in, &f.value, &f.end)) return errors::Fail(err);
      // Every element is read, within the field's bytes, as Decode reads them.
      in.Seek(f.value);
      in.SetLimit(f.end);
      while (in.pos() < f.end) {
        if (declared == kVarint) {
          uint64_t ignored = 0;
          if (auto err = in.Varint(&ignored)) return errors::Fail(err);
        } else {
          const size_t width = declared == kFixed64 ? 8 : 4;
          if (in.pos() + width > f.end) return errors::Fail(ErrUnexpectedEOF.New());
          in.Seek(in.pos() + width);
        }
      }
      in.SetLimit(in.size());
    } else if (declared == kVarint) {
      if (auto err = in.Varint(&f.varint)) return errors::Fail(err);
      f.end = in.pos();
    } else if (declared != kBytes) {
      const size_t width = declared == kFixed64 ? 8 : 4;
      if (in.pos() + width > in.size()) return errors::Fail(ErrUnexpectedEOF.New());
      in.Seek(in.pos() + width);
      f.end = in.pos();
    } else if (auto err = ReadLength(in, &f.value, &f.end)) {
      return errors::Fail(err);
    } else if (field->message) {
      // Checked where it is met, as Decode checks it, so that the first fault is the one named.
      std::string scratch;
      Walker check(false);
      if (auto err = check.Walk(in.Range(f.value, f.end, &scratch), *field->sub, nullptr, 1)) {
        return errors::Fail(err);
      }
    }
    fields.push_back(f);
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

/*
 * Moves messages between gRPC's lists of slices and quorle's wire code. Decoding passes views of
 * the slices to the chunked decoder; encoding writes into one slice of the exact size. `Scan`
 * keeps the slices, records the message offset at which each begins, and stores the top-level
 * fields as offsets into the message as if it were joined. `Bytes` and `With` turn those offsets
 * back into slice positions, so `slices_`, `offsets_` and `fields_` must stay in step.
 */
#include "sdk/rpc/buffer.h"

#include <algorithm>
#include <cstdint>
#include <memory>

#include "sdk/rpc/unary.h"

namespace quorle::rpc {
namespace {

std::string_view View(const grpc::Slice& slice) {
  return {reinterpret_cast<const char*>(slice.begin()), slice.size()};
}

}  // namespace

errors::Error DecodeBuffer(const grpc::ByteBuffer& buffer, google::protobuf::Message* msg) {
  std::vector<grpc::Slice> slices;
  // An invalid buffer holds no slices and is decoded as zero bytes, that is, as an empty message.
  if (!buffer.Valid()) return Decode({}, msg);
  if (grpc::Status st = buffer.Dump(&slices); !st.ok()) return StatusError(st);
  std::vector<std::string_view> chunks;
  chunks.reserve(slices.size());
  // The views point into `slices`, which has to stay alive until DecodeChunks returns.
  for (const auto& s : slices) chunks.push_back(View(s));
  return DecodeChunks(chunks, msg);
}

errors::Error EncodeBuffer(const google::protobuf::Message& msg, grpc::ByteBuffer* buffer) {
  std::unique_ptr<google::protobuf::Message> filled;
  const google::protobuf::Message* m = &msg;
  // The caller's message is const, so the fields are filled in on a copy, made only when it is
  // needed.
  if (!AlwaysWrittenAreSet(msg)) {
    filled.reset(msg.New());
    filled->CopyFrom(msg);
    FillAlwaysWritten(filled.get());
    m = filled.get();
  }
  // Serialized straight into the slice gRPC sends, without an intermediate copy.
  const size_t size = m->ByteSizeLong();
  if (size > static_cast<size_t>(INT32_MAX)) return ErrTooLarge.New(m->GetTypeName(), size);
  grpc::Slice slice(size);
  EncodeTo(*m, const_cast<uint8_t*>(slice.begin()));
  grpc::ByteBuffer tmp(&slice, 1);
  // The swap comes last, so a message that is too large leaves `buffer` as it was.
  buffer->Swap(&tmp);
  return {};
}

errors::Result<RawMessage> RawMessage::Scan(const grpc::ByteBuffer& buffer,
                                            const google::protobuf::Descriptor* desc) {
  RawMessage m;
  if (buffer.Valid()) {
    if (grpc::Status st = buffer.Dump(&m.slices_); !st.ok()) return errors::Fail(StatusError(st));
  }
  std::vector<std::string_view> chunks;
  chunks.reserve(m.slices_.size());
  for (const auto& s : m.slices_) {
    // Slices of 3, 0 and 5 bytes give offsets 0, 3, 3 and size 8. The offsets never decrease, as
    // the binary search in `Bytes` needs.
    m.offsets_.push_back(m.size_);
    chunks.push_back(View(s));
    m.size_ += s.size();
  }
  auto fields = ScanFields(chunks, desc);
  if (!fields) return errors::Fail(fields.error());
  m.fields_ = std::move(*fields);
  return m;
}

const WireField* RawMessage::Find(int number) const {
  for (auto it = fields_.rbegin(); it != fields_.rend(); ++it) {
    if (it->number == number) return &*it;
  }
  return nullptr;
}

std::string_view RawMessage::Bytes(const WireField& field, std::string* scratch) const {
  const size_t begin = field.value, end = field.end;
  if (begin == end) return {};
  // The slice holding the first byte.
  const size_t k = static_cast<size_t>(std::upper_bound(offsets_.begin(), offsets_.end(), begin) -
                                       offsets_.begin() - 1);
  // With offsets 0, 3, 3 and `begin` 3 the search takes the last of the equal offsets, so an empty
  // slice is passed over.
  if (end <= offsets_[k] + slices_[k].size()) {
    return View(slices_[k]).substr(begin - offsets_[k], end - begin);
  }
  scratch->clear();
  scratch->reserve(end - begin);
  for (size_t i = k; i < slices_.size() && offsets_[i] < end; ++i) {
    const size_t from = std::max(begin, offsets_[i]) - offsets_[i];
    const size_t to = std::min(end, offsets_[i] + slices_[i].size()) - offsets_[i];
    scratch->append(View(slices_[i]).substr(from, to - from));
  }
  return *scratch;
}

std::string RawMessage::String(int number) const {
  const WireField* f = Find(number);
  if (f == nullptr) return {};
  std::string scratch;
  return std::string(Bytes(*f, &scratch));
}

uint64_t RawMessage::Varint(int number) const {
  const WireField* f = Find(number);
  return f == nullptr ? 0 : f->varint;
}

void RawMessage::AppendRange(size_t begin, size_t end, std::vector<grpc::Slice>* out) const {
  for (size_t i = 0; i < slices_.size() && begin < end; ++i) {
    const size_t lo = offsets_[i], hi = lo + slices_[i].size();
    if (hi <= begin || lo >= end) continue;
    const size_t from = std::max(begin, lo) - lo, to = std::min(end, hi) - lo;
    out->push_back(from == 0 && to == slices_[i].size() ? slices_[i] : slices_[i].sub(from, to));
  }
}

grpc::ByteBuffer RawMessage::With(int number, std::string_view field) const {
  std::vector<grpc::Slice> out;
  out.reserve(slices_.size() + 2);
  size_t from = 0;  // the first byte not yet placed
  // An empty `field` counts as placed, so the walk only cuts out the old occurrences.
  bool placed = field.empty();
  for (const WireField& f : fields_) {
    if (!placed && f.number > number) {
      // For number 2 in a message with fields 1 and 3, field 1 goes out, then `field`, and `from`
      // stays at the start of field 3 for the last AppendRange.
      AppendRange(from, f.start, &out);
      out.emplace_back(field.data(), field.size());
      from = f.start;
      placed = true;
    }
    if (f.number == number) {
      AppendRange(from, f.start, &out);
      from = f.end;
    }
  }
  AppendRange(from, size_, &out);
  if (!placed) out.emplace_back(field.data(), field.size());
  return grpc::ByteBuffer(out.data(), out.size());
}

}  // namespace quorle::rpc

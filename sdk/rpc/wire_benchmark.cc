// Cost of decoding with named faults against the protobuf runtime's own parser, and of the
// relay's check of an answer held in slices, on a parse response carrying a UAST of about 50,000
// nodes.
//
//   ninja -C <build> rpc_wire_benchmark && <build>/sdk/rpc/rpc_wire_benchmark
#include <benchmark/benchmark.h>
#include <google/protobuf/arena.h>

#include <algorithm>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "sdk/protocol/protocol.pb.h"
#include "sdk/rpc/buffer.h"
#include "sdk/rpc/unary.h"
#include "sdk/rpc/wire.h"

namespace {

using quorle::sdk::v1::protocol::ParseResponse;
using quorle::sdk::v1::uast::Node;

void Grow(Node* node, int depth, int fanout, const char* token) {
  node->set_internal_type("BinaryExpression");
  node->set_token(token);
  node->add_roles(quorle::sdk::v1::uast::EXPRESSION);
  node->add_roles(quorle::sdk::v1::uast::BINARY);
  (*node->mutable_properties())["operator"].assign(1, '+');
  node->mutable_start_position()->set_offset(100);
  node->mutable_start_position()->set_line(10);
  node->mutable_start_position()->set_col(4);
  if (depth == 0) return;
  for (int i = 0; i < fanout; ++i) Grow(node->add_children(), depth - 1, fanout, token);
}

std::string Payload(const char* token) {
  ParseResponse r;
  r.mutable_elapsed()->set_nanos(1);
  Grow(r.mutable_uast(), 7, 4, token);  // 4^0 + ... + 4^7 = 21,845 nodes
  Grow(r.mutable_uast()->add_children(), 7, 4, token);
  Grow(r.mutable_uast()->add_children(), 6, 4, token);
  return quorle::rpc::Encode(r);
}

void BM_ProtobufParse(benchmark::State& state) {
  const std::string data = Payload("identifier");
  for (auto _ : state) {
    ParseResponse r;
    benchmark::DoNotOptimize(r.ParseFromString(data));
  }
  state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(data.size()));
}
BENCHMARK(BM_ProtobufParse)->Unit(benchmark::kMillisecond);

void BM_Decode(benchmark::State& state) {
  const std::string data = Payload("identifier");
  for (auto _ : state) {
    ParseResponse r;
    benchmark::DoNotOptimize(quorle::rpc::Decode(data, &r));
  }
  state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(data.size()));
}
BENCHMARK(BM_Decode)->Unit(benchmark::kMillisecond);

// The same into a message on an arena, as a client that decodes many large answers does it: the
// nodes, their strings and positions take no allocation of their own.
void BM_DecodeOnArena(benchmark::State& state) {
  const std::string data = Payload("identifier");
  for (auto _ : state) {
    google::protobuf::Arena arena(quorle::rpc::AnswerArenaOptions());
    auto* r = google::protobuf::Arena::CreateMessage<ParseResponse>(&arena);
    benchmark::DoNotOptimize(quorle::rpc::Decode(data, r));
  }
  state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(data.size()));
}
BENCHMARK(BM_DecodeOnArena)->Unit(benchmark::kMillisecond);

// The same as a client receives it: gRPC's buffer of 8 KiB slices.
void BM_DecodeBufferOnArena(benchmark::State& state) {
  const std::string data = Payload("identifier");
  std::vector<grpc::Slice> slices;
  for (size_t at = 0; at < data.size(); at += 8192) {
    slices.emplace_back(data.data() + at, std::min<size_t>(8192, data.size() - at));
  }
  const grpc::ByteBuffer buffer(slices.data(), slices.size());
  for (auto _ : state) {
    google::protobuf::Arena arena(quorle::rpc::AnswerArenaOptions());
    auto* r = google::protobuf::Arena::CreateMessage<ParseResponse>(&arena);
    benchmark::DoNotOptimize(quorle::rpc::DecodeBuffer(buffer, r));
  }
  state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(data.size()));
}
BENCHMARK(BM_DecodeBufferOnArena)->Unit(benchmark::kMillisecond);

// Tokens that are not UTF-8 send the decoder down its reflection path.
void BM_DecodeNotUtf8(benchmark::State& state) {
  const std::string data = Payload("caf\xE9");
  for (auto _ : state) {
    ParseResponse r;
    benchmark::DoNotOptimize(quorle::rpc::Decode(data, &r));
  }
  state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(data.size()));
}
BENCHMARK(BM_DecodeNotUtf8)->Unit(benchmark::kMillisecond);

// What quorled does to a driver's answer before relaying it: the answer arrives in gRPC's slices
// (`slice` bytes each) and carries a field the daemon does not know.
void ScanFields(benchmark::State& state, size_t slice) {
  const std::string data =
      Payload("identifier") + quorle::rpc::EncodeField(99, std::string(4096, 'x'));
  std::vector<std::string_view> slices;
  for (size_t at = 0; at < data.size(); at += slice) {
    slices.push_back(std::string_view(data).substr(at, slice));
  }
  for (auto _ : state) {
    auto fields = quorle::rpc::ScanFields(slices, ParseResponse::descriptor());
    if (!fields) state.SkipWithError("scan failed");
    benchmark::DoNotOptimize(fields);
  }
  state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(data.size()));
}

// In slices of 8 KiB, as gRPC hands over a large message.
void BM_ScanFields(benchmark::State& state) { ScanFields(state, 8192); }
BENCHMARK(BM_ScanFields)->Unit(benchmark::kMillisecond);

// The same bytes in one piece: what the check costs without any cut.
void BM_ScanFieldsInOnePiece(benchmark::State& state) { ScanFields(state, SIZE_MAX); }
BENCHMARK(BM_ScanFieldsInOnePiece)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();

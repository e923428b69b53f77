/*
 * Runs the unary `Client` and `Service` against each other in one process. For each `UnaryTest`
 * case the fixture starts a server holding an `EchoService` and connects a client over an
 * in-process channel; the test then sends typed messages or raw bytes and checks the status, the
 * error text, the answer and the handler count `calls`. Settings such as `prefix` must be made
 * before the call that reads them, because handlers run on the server's threads. The last test
 * checks the status-to-error conversion alone, without a server.
 */
#include "sdk/rpc/unary.h"

#include <grpcpp/server.h>
#include <grpcpp/server_builder.h>
#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <string>

#include "sdk/protocol/protocol.pb.h"

namespace quorle::rpc {
namespace {

namespace pb = sdk::v1::protocol;

constexpr Method<pb::ParseRequest, pb::ParseResponse> kEcho{"/test.Echo/Parse"};
constexpr Method<pb::VersionRequest, pb::VersionResponse> kFail{"/test.Echo/Fail"};
// Same types as `kEcho`, but registered with HandleBytes: a typed client call on it decodes
// whatever bytes the test chose, which is how malformed answers are produced.
constexpr Method<pb::ParseRequest, pb::ParseResponse> kBytes{"/test.Echo/Bytes"};
// Never registered by `EchoService`, so gRPC itself answers UNIMPLEMENTED.
constexpr Method<pb::ParseRequest, pb::ParseResponse> kMissing{"/test.Echo/Nope"};

// Flattens the slices into one string. An invalid buffer, such as the untouched answer of a failed
// call, gives the empty string.
std::string Join(const grpc::ByteBuffer& buffer) {
  std::vector<grpc::Slice> slices;
  std::string out;
  if (buffer.Valid() && buffer.Dump(&slices).ok()) {
    for (auto& s : slices) out.append(reinterpret_cast<const char*>(s.begin()), s.size());
  }
  return out;
}

grpc::ByteBuffer Buffer(const std::string& data) {
  // The slice copies the string's bytes and the buffer takes its own reference to it, so neither
  // `data` nor `slice` has to outlive the return.
  grpc::Slice slice(data);
  return grpc::ByteBuffer(&slice, 1);
}

// Three methods: one echoing the request's content as an error text (leaving Elapsed unset), one
// failing with a status of its own, and one answering with the bytes it is sent after the bytes of
// `prefix_`.
class EchoService final : public Service {
 public:
  EchoService() {
    Handle(kEcho, this, &EchoService::Echo);
    Handle(kFail, this, &EchoService::Fail);
    HandleBytes(kBytes.path,
                [this](grpc::ServerContext*, const grpc::ByteBuffer& in, grpc::ByteBuffer* out) {
                  ++calls;
                  *out = Buffer(prefix + Join(in));
                  return grpc::Status::OK;
                });
  }

  grpc::Status Echo(grpc::ServerContext*, const pb::ParseRequest& req, pb::ParseResponse* resp) {
    ++calls;
    resp->add_errors(req.content());
    return grpc::Status::OK;
  }
  grpc::Status Fail(grpc::ServerContext*, const pb::VersionRequest&, pb::VersionResponse*) {
    ++calls;
    return grpc::Status(grpc::StatusCode::FAILED_PRECONDITION, "broken on purpose");
  }

  // Atomic because handlers increment it on server threads while the test thread reads it.
  std::atomic<int> calls{0};
  // Not synchronized: tests set it only while no call is running.
  std::string prefix;
};

class UnaryTest : public ::testing::Test {
 protected:
  void SetUp() override {
    grpc::ServerBuilder builder;
    builder.RegisterService(&service_);
    server_ = builder.BuildAndStart();
    ASSERT_NE(server_, nullptr);
    client_ = std::make_unique<Client>(server_->InProcessChannel(grpc::ChannelArguments()));
  }
  void TearDown() override { server_->Shutdown(); }

  // Sends raw bytes and returns the call's status and the raw answer.
  grpc::Status Raw(const char* path, const std::string& data, std::string* response) {
    grpc::ByteBuffer out;
    grpc::ClientContext ctx;
    grpc::Status st = client_->CallBytes(path, &ctx, Buffer(data), &out);
    *response = Join(out);
    return st;
  }

  // Declared before `server_` so that it is destroyed after it: the server keeps a plain pointer
  // to the service.
  EchoService service_;
  std::unique_ptr<grpc::Server> server_;
  std::unique_ptr<Client> client_;
};

TEST_F(UnaryTest, RoundTrip) {
  pb::ParseRequest req;
  req.set_content("hello \xff\xfe");
  grpc::ClientContext ctx;
  auto resp = client_->Call(kEcho, &ctx, req);
  ASSERT_TRUE(resp) << resp.error().Text();
  ASSERT_EQ(resp->errors_size(), 1);
  EXPECT_EQ(resp->errors(0), "hello \xff\xfe") << "any bytes travel in a string";
  // Decode fills this field as well, so this does not show which side wrote it;
  // ResponseCarriesAlwaysWrittenFields checks the server's bytes.
  EXPECT_TRUE(resp->has_elapsed());
  EXPECT_EQ(service_.calls, 1);
}

TEST_F(UnaryTest, AnswersDecodeOnAnArena) {
  // Must outlive every use of the answers, which are only pointers into it.
  google::protobuf::Arena arena;
  pb::ParseRequest req;
  req.set_content("hello \xff\xfe");  // not UTF-8: decoded through reflection
  grpc::ClientContext c1;
  auto resp = client_->Call(kEcho, &c1, req, &arena);
  ASSERT_TRUE(resp) << resp.error().Text();
  EXPECT_EQ((*resp)->GetArena(), &arena);
  ASSERT_EQ((*resp)->errors_size(), 1);
  EXPECT_EQ((*resp)->errors(0), "hello \xff\xfe");
  EXPECT_TRUE((*resp)->has_elapsed());

  // 0x22 is field 4 with wire type 2, and 0x05 announces five bytes, more than 0x0A and the echoed
  // request supply. The explicit size 3 is the count of bytes in the literal.
  service_.prefix = std::string("\x22\x05\x0A", 3);  // a tree longer than the message
  grpc::ClientContext c2;
  auto failed = client_->Call(kBytes, &c2, pb::ParseRequest(), &arena);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().Text(), "rpc error: code = Internal desc = unexpected EOF");
}

TEST_F(UnaryTest, ResponseCarriesAlwaysWrittenFields) {
  std::string response;
  ASSERT_TRUE(Raw(kEcho.path, "", &response).ok());
  // errors = [""], then Elapsed written although the handler never set it.
  EXPECT_EQ(response, std::string("\x12\x00\x1A\x00", 4));
}

TEST_F(UnaryTest, MalformedRequestFailsWithoutCallingTheHandler) {
  // In order: 0x18 is field 3 sent as a varint though declared as a string; 0x00 is field number
  // 0; 0x0A 0x05 announces five bytes with none following. Each stops the walk at its first fault.
  const std::pair<std::string, std::string> cases[] = {
      {std::string("\x18\x01", 2), "proto: wrong wireType = 0 for field Content"},
      {std::string("\x00", 1), "proto: ParseRequest: illegal tag 0 (wire type 0)"},
      {std::string("\x0A\x05", 2), "unexpected EOF"},
  };
  for (const auto& [data, want] : cases) {
    std::string response;
    grpc::Status st = Raw(kEcho.path, data, &response);
    EXPECT_EQ(st.error_code(), grpc::StatusCode::INTERNAL);
    EXPECT_EQ(st.error_message(), want);
  }
  EXPECT_EQ(service_.calls, 0);
}

TEST_F(UnaryTest, FailedCalls) {
  struct Case {
    grpc::Status status;
    std::string text;
  };
  // A ClientContext serves a single call, hence one for each.
  grpc::ClientContext c1, c2;
  pb::VersionResponse version;
  pb::ParseResponse parse;
  const Case cases[] = {
      {client_->Call(kFail, &c1, pb::VersionRequest(), &version),
       "rpc error: code = FailedPrecondition desc = broken on purpose"},
      {client_->Call(kMissing, &c2, pb::ParseRequest(), &parse),
       "rpc error: code = Unimplemented desc = "},
  };
  for (const auto& c : cases) {
    EXPECT_FALSE(c.status.ok());
    // Only the beginning is compared, since the text after "desc = " for an unregistered method is
    // gRPC's own.
    EXPECT_TRUE(StatusError(c.status).Text().starts_with(c.text)) << StatusError(c.status).Text();
    EXPECT_TRUE(ErrRPC.Is(StatusError(c.status)));
  }
  grpc::ClientContext c3;
  auto failed = client_->Call(kFail, &c3, pb::VersionRequest());
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().Text(), "rpc error: code = FailedPrecondition desc = broken on purpose");
}

TEST_F(UnaryTest, BytesPassUnread) {
  // Not a ParseRequest at all: a method taking bytes never decodes them.
  const std::string garbage("\x00\xff\x01", 3);
  std::string response;
  ASSERT_TRUE(Raw(kBytes.path, garbage, &response).ok());
  // `prefix` is empty here, so the answer is exactly the request. As a ParseRequest, its first
  // byte would already be refused as an illegal tag.
  EXPECT_EQ(response, garbage);
  EXPECT_EQ(service_.calls, 1);
}

// Calls on a completion queue: the answer, or the failure, is there when the tag comes out.
TEST_F(UnaryTest, CallsOnACompletionQueue) {
  struct Case {
    const char* path;
    std::string request;
    grpc::StatusCode code;
    std::string answer;
  };
  service_.prefix = "p:";
  const Case cases[] = {
      {kBytes.path, "xyz", grpc::StatusCode::OK, "p:xyz"},
      {kBytes.path, "", grpc::StatusCode::OK, "p:"},
      {kFail.path, "", grpc::StatusCode::FAILED_PRECONDITION, ""},
      {kMissing.path, "xyz", grpc::StatusCode::UNIMPLEMENTED, ""},
  };
  grpc::CompletionQueue queue;
  for (const auto& c : cases) {
    grpc::ClientContext ctx;
    grpc::ByteBuffer out;
    grpc::Status status;
    int tag = 0;
    client_->CallBytesOn(&queue, c.path, &ctx, Buffer(c.request), &out, &status, &tag);
    void* got = nullptr;
    bool ok = false;
    // Blocks until the call finishes. Only one call is outstanding per iteration, so the tag must
    // be this one's.
    ASSERT_TRUE(queue.Next(&got, &ok));
    EXPECT_EQ(got, &tag);
    // True for failed calls too: the outcome of the call is in `status`, not in `ok`.
    EXPECT_TRUE(ok);
    EXPECT_EQ(status.error_code(), c.code) << c.path << " " << status.error_message();
    EXPECT_EQ(Join(out), c.answer) << c.path;
  }
  queue.Shutdown();
}

TEST_F(UnaryTest, AnAnswerThatDoesNotDecodeFailsTheCall) {
  service_.prefix = std::string("\x22\x05\x0A", 3);  // a tree longer than the message
  pb::ParseResponse resp;
  grpc::ClientContext ctx;
  // The handler returned OK; the INTERNAL status is made on the client, when decoding the answer
  // fails.
  grpc::Status st = client_->Call(kBytes, &ctx, pb::ParseRequest(), &resp);
  EXPECT_EQ(st.error_code(), grpc::StatusCode::INTERNAL);
  EXPECT_EQ(st.error_message(), "unexpected EOF");
}

TEST(StatusErrorTest, CodeNames) {
  EXPECT_FALSE(StatusError(grpc::Status::OK));
  EXPECT_EQ(StatusError(grpc::Status(grpc::StatusCode::DEADLINE_EXCEEDED, "late")).Text(),
            "rpc error: code = DeadlineExceeded desc = late");
  // The name is spelled with one "l", unlike the enumerator, and an empty message still leaves the
  // space after "desc =".
  EXPECT_EQ(StatusError(grpc::Status(grpc::StatusCode::CANCELLED, "")).Text(),
            "rpc error: code = Canceled desc = ");
  EXPECT_EQ(CodeName(grpc::StatusCode::UNAVAILABLE), "Unavailable");
  EXPECT_EQ(CodeName(grpc::StatusCode::UNAUTHENTICATED), "Unauthenticated");
  // Passed as plain ints, so that no StatusCode is made outside its range; numbers without a name,
  // negative ones included, are printed as they are.
  EXPECT_EQ(CodeName(42), "Code(42)");
  EXPECT_EQ(CodeName(-1), "Code(-1)");
}

}  // namespace
}  // namespace quorle::rpc

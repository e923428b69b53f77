/*
 * Checks `Reflection::Answer` against descriptors linked into the test. The first test plays one
 * stream: its cases share a `sent` set, so a case's expected files depend on the cases before it,
 * and their order matters. The second test covers the answers that carry no files.
 */
#include "daemon/reflection.h"

#include <google/protobuf/descriptor.pb.h>
#include <grpcpp/support/status_code_enum.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "daemon/proto/health.pb.h"
#include "sdk/protocol/protocol.pb.h"

namespace quorle::daemon {
namespace {

using Request = reflection::ServerReflectionRequest;
using Response = reflection::ServerReflectionResponse;

// The names of the files in a file answer, in the order sent.
std::vector<std::string> Files(const Response& response) {
  std::vector<std::string> names;
  // Each entry is a serialized FileDescriptorProto. An answer of another kind has no entries and
  // gives an empty list.
  for (const std::string& raw : response.file_descriptor_response().file_descriptor_proto()) {
    google::protobuf::FileDescriptorProto proto;
    EXPECT_TRUE(proto.ParseFromString(raw));
    names.push_back(proto.name());
  }
  return names;
}

// Taken from the descriptors because a file is registered under the path protoc was given, which
// the test then need not repeat.
const std::string kProtocolFile =
    quorle::sdk::v1::protocol::ParseRequest::descriptor()->file()->name();
const std::string kHealthFile = grpc::health::v1::HealthCheckRequest::descriptor()->file()->name();

// One stream's requests in turn: what each is answered, files already sent left out.
TEST(ReflectionTest, AnswersAStreamOfRequests) {
  struct Case {
    const char* what;
    Request request;
    std::vector<std::string> files;  // the files sent, in order
    int error;                       // the error response's code, 0 for none
  };
  // Builds a request with a fixed host, which every answer must echo as `valid_host`, and lets
  // `set` choose what is asked.
  auto ask = [](auto set) {
    Request request;
    request.set_host("example:1");
    set(&request);
    return request;
  };
  const Case cases[] = {
      {"the protocol's service",
       ask([](Request* r) {
         // The first request of the stream, so the file comes with its imports, each one after the
         // file that imports it.
         r->set_file_containing_symbol("quorle.sdk.v1.protocol.ProtocolService");
       }),
       {kProtocolFile, "google/protobuf/duration.proto", "google/protobuf/timestamp.proto",
        "sdk/uast/uast.proto"},
       0},
      {"a message of the same file, sent already",
       ask([](Request* r) {
         // Resolves to the file sent by the case before, hence no files and no error.
         r->set_file_containing_symbol("quorle.sdk.v1.protocol.ParseRequest");
       }),
       {},
       0},
      {"a file by name",
       ask([](Request* r) { r->set_file_by_filename(kHealthFile); }),
       {kHealthFile},
       0},
      {"a nested symbol",
       ask([](Request* r) {
         // Protobuf scopes an enum value beside its enum, so the name runs through the message
         // alone. The symbol is found, but its file went out in the previous case.
         r->set_file_containing_symbol("grpc.health.v1.HealthCheckResponse.SERVING");
       }),
       {},
       0},
      {"a file that is not there",
       ask([](Request* r) { r->set_file_by_filename("no/such.proto"); }),
       {},
       ::grpc::StatusCode::NOT_FOUND},
      {"a symbol that is not there",
       ask([](Request* r) { r->set_file_containing_symbol("no.such.Service"); }),
       {},
       ::grpc::StatusCode::NOT_FOUND},
      {"an extension of a type that is not there",
       ask([](Request* r) {
         r->mutable_file_containing_extension()->set_containing_type("no.such.Type");
         // The number plays no part here, since the lookup of the type already fails.
         r->mutable_file_containing_extension()->set_extension_number(100);
       }),
       {},
       ::grpc::StatusCode::NOT_FOUND},
      {"extensions of a type that is not there",
       ask([](Request* r) { r->set_all_extension_numbers_of_type("no.such.Type"); }),
       {},
       ::grpc::StatusCode::NOT_FOUND},
      {"nothing asked", ask([](Request*) {}), {}, ::grpc::StatusCode::UNIMPLEMENTED},
  };
  // The names need no descriptors: listing copies them and does not look them up.
  const Reflection reflection({"a.Service", "b.Service"});
  std::set<std::string> sent;
  for (const Case& c : cases) {
    const Response response = reflection.Answer(c.request, &sent);
    EXPECT_EQ(Files(response), c.files) << c.what;
    // Without an error response the getter returns a default message, whose code is 0.
    EXPECT_EQ(response.error_response().error_code(), c.error) << c.what;
    EXPECT_EQ(response.valid_host(), "example:1") << c.what;
    EXPECT_EQ(response.original_request().SerializeAsString(), c.request.SerializeAsString())
        << c.what;
  }
}

TEST(ReflectionTest, ListsItsServicesAndExtensionNumbers) {
  const Reflection reflection({"a.Service", "b.Service"});
  std::set<std::string> sent;
  Request request;
  // `Answer` looks only at which kind is set and does not read this value.
  request.set_list_services("*");
  const Response listed = reflection.Answer(request, &sent);
  ASSERT_EQ(listed.list_services_response().service_size(), 2);
  EXPECT_EQ(listed.list_services_response().service(0).name(), "a.Service");
  EXPECT_EQ(listed.list_services_response().service(1).name(), "b.Service");

  // The kinds of request form a oneof, so setting this one clears `list_services` and the request
  // can be used again.
  request.set_all_extension_numbers_of_type("google.protobuf.Duration");
  const Response numbers = reflection.Answer(request, &sent);
  EXPECT_FALSE(numbers.has_error_response());
  EXPECT_EQ(numbers.all_extension_numbers_response().base_type_name(), "google.protobuf.Duration");
  // A known type without extensions gives an empty list, unlike an unknown type, which gives
  // NOT_FOUND.
  EXPECT_EQ(numbers.all_extension_numbers_response().extension_number_size(), 0);
  EXPECT_TRUE(sent.empty());
}

}  // namespace
}  // namespace quorle::daemon

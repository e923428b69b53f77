/*
 * Answers server reflection requests from the process's generated descriptor pool. The requests by
 * file name, symbol and extension only look up a file; one shared step at the end of `Answer` then
 * adds it together with its imports. The other kinds fill in the response themselves and leave
 * `file` null. The only state that changes from one request to the next is the caller's `sent`
 * set.
 */
#include "daemon/reflection.h"

#include <google/protobuf/descriptor.h>
#include <google/protobuf/descriptor.pb.h>
#include <grpcpp/support/status.h>

namespace quorle::daemon {
namespace {

namespace gp = ::google::protobuf;

// Adds `file`, then what it imports, unless this stream has sent it already.
void AddFile(const gp::FileDescriptor* file, reflection::FileDescriptorResponse* out,
             std::set<std::string>* sent) {
  // The name is entered before the imports are visited, so an import shared by several files goes
  // out once. If A imports B and C, and both import D, the order is A, B, D, C. Stopping at a
  // known file loses nothing, because its imports were added along with it.
  if (!sent->insert(file->name()).second) return;
  gp::FileDescriptorProto proto;
  file->CopyTo(&proto);
  proto.SerializeToString(out->add_file_descriptor_proto());
  for (int i = 0; i < file->dependency_count(); ++i) AddFile(file->dependency(i), out, sent);
}

// Callers leave `file` null after this, which keeps the error as the final answer.
void SetError(reflection::ServerReflectionResponse* response, grpc::StatusCode code,
              const std::string& message) {
  response->mutable_error_response()->set_error_code(code);
  response->mutable_error_response()->set_error_message(message);
}

}  // namespace

reflection::ServerReflectionResponse Reflection::Answer(
    const reflection::ServerReflectionRequest& request, std::set<std::string>* sent) const {
  const gp::DescriptorPool* pool = gp::DescriptorPool::generated_pool();
  reflection::ServerReflectionResponse response;
  response.set_valid_host(request.host());
  *response.mutable_original_request() = request;
  const gp::FileDescriptor* file = nullptr;
  switch (request.message_request_case()) {
    case reflection::ServerReflectionRequest::kListServices:
      for (const std::string& name : services_) {
        response.mutable_list_services_response()->add_service()->set_name(name);
      }
      return response;
    case reflection::ServerReflectionRequest::kFileByFilename:
      file = pool->FindFileByName(request.file_by_filename());
      if (file == nullptr) SetError(&response, grpc::StatusCode::NOT_FOUND, "File not found.");
      break;
    case reflection::ServerReflectionRequest::kFileContainingSymbol:
      file = pool->FindFileContainingSymbol(request.file_containing_symbol());
      if (file == nullptr) SetError(&response, grpc::StatusCode::NOT_FOUND, "Symbol not found.");
      break;
    case reflection::ServerReflectionRequest::kFileContainingExtension: {
      const auto& ask = request.file_containing_extension();
      const gp::Descriptor* type = pool->FindMessageTypeByName(ask.containing_type());
      // An unknown type skips the lookup by number, so an unknown type and an unknown number get
      // the same error.
      const gp::FieldDescriptor* extension =
          type == nullptr ? nullptr : pool->FindExtensionByNumber(type, ask.extension_number());
      if (extension == nullptr) {
        SetError(&response, grpc::StatusCode::NOT_FOUND, "Extension not found.");
      } else {
        // This is the file that declares the extension, which may differ from the one that
        // declares the extended type.
        file = extension->file();
      }
      break;
    }
    case reflection::ServerReflectionRequest::kAllExtensionNumbersOfType: {
      const gp::Descriptor* type =
          pool->FindMessageTypeByName(request.all_extension_numbers_of_type());
      if (type == nullptr) {
        SetError(&response, grpc::StatusCode::NOT_FOUND, "Type not found.");
        break;
      }
      std::vector<const gp::FieldDescriptor*> extensions;
      pool->FindAllExtensions(type, &extensions);
      // Set before the loop, so a type without extensions is answered with its name and an empty
      // list instead of an error.
      auto* numbers = response.mutable_all_extension_numbers_response();
      numbers->set_base_type_name(type->full_name());
      for (const gp::FieldDescriptor* extension : extensions) {
        numbers->add_extension_number(extension->number());
      }
      break;
    }
    // Also reached when the request has no kind set at all.
    default:
      SetError(&response, grpc::StatusCode::UNIMPLEMENTED, "The request is not implemented.");
      break;
  }
  // The possible answers share a oneof, so touching the file response after an error would replace
  // that error. A file this stream has already sent gives an empty file list, not an error.
  if (file != nullptr) AddFile(file, response.mutable_file_descriptor_response(), sent);
  return response;
}

}  // namespace quorle::daemon

// Server reflection (gRPC's v1alpha protocol): answers from the descriptors of the protocols linked
// into the process, so that generic gRPC tools can call quorled without its .proto files.
//
// A `Reflection` knows the services one listener serves; `Answer` answers one request of a
// reflection stream. Immutable, safe for concurrent use.
#pragma once

#include <set>
#include <string>
#include <vector>

#include "daemon/proto/reflection.pb.h"

namespace quorle::daemon {

namespace reflection = ::grpc::reflection::v1alpha;

class Reflection {
 public:
  // `services`: the full names of the services listed, as a caller may call them.
  explicit Reflection(std::vector<std::string> services) : services_(std::move(services)) {}

  // The answer to `request`. A file is sent with every file it imports, leaving out the files
  // named in `sent`, the ones this stream has already sent; the files sent are added to it. A
  // name or symbol not found is answered with an error response (NOT_FOUND), as is a kind of
  // request this protocol does not have (UNIMPLEMENTED).
  reflection::ServerReflectionResponse Answer(const reflection::ServerReflectionRequest& request,
                                              std::set<std::string>* sent) const;

 private:
  const std::vector<std::string> services_;
};

}  // namespace quorle::daemon

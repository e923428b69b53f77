// A parse-protocol server with no implementation registered, for clients written against the
// .proto files alone. Usage: protocol_interop_server <unix socket path>
//
// Prints "ready <address>" once it serves, then serves until its standard input closes, so it
// never outlives the process that started it.
#include <grpcpp/server_builder.h>

#include <cstdio>
#include <iostream>
#include <string>

#include "sdk/protocol/server.h"
#include "sdk/server/listener.h"

int main(int argc, char** argv) {
  using namespace quorle;
  if (argc != 2) {
    std::cerr << "usage: protocol_interop_server <unix socket path>\n";
    return 2;
  }
  grpc::ServerBuilder builder;
  auto service =
      protocol::RegisterProtocolServiceServer(&builder, protocol::NewProtocolServiceServer());
  std::unique_ptr<grpc::Server> server = builder.BuildAndStart();
  if (!server) {
    std::cerr << "cannot start the gRPC server\n";
    return 1;
  }
  auto listener = server::Listener::Listen("unix", argv[1]);
  if (!listener) {
    std::cerr << listener.error().Text() << "\n";
    return 1;
  }
  {
    server::Serving serving(server.get(), listener->get());
    std::cout << "ready " << (*listener)->address() << std::endl;
    std::string line;
    while (std::getline(std::cin, line)) {
    }
  }
  server->Shutdown();
  return 0;
}

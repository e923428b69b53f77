# The daemon core: driver instances, the pool map, the parse and control services, and the gRPC
# server in front of them with the standard health and reflection protocols.
quorle_proto(quorle_grpc_standard_proto PROTOS proto/health.proto proto/reflection.proto)
quorle_library(quorle_daemon
  SOURCES instance.cc daemon.cc service.cc control_service.cc metrics.cc server_call.cc
          reflection.cc frontend.cc
  DEPS quorle_pool quorle_containers quorle_storage quorle_images quorle_rpc quorle_server
       quorle_lanqo_detect quorle_protocol quorle_control quorle_language_key quorle_listener
       quorle_grpc_standard_proto)
quorle_test(daemon_reflection_test SOURCES reflection_test.cc
  DEPS quorle_daemon quorle_protocol_proto)
quorle_test(daemon_frontend_test SOURCES frontend_test.cc DEPS quorle_daemon)

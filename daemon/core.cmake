# The daemon core: driver instances, the pool map, the parse and control services.
quorle_library(quorle_daemon
  SOURCES instance.cc daemon.cc service.cc control_service.cc metrics.cc
  DEPS quorle_pool quorle_containers quorle_storage quorle_images quorle_rpc quorle_server
       quorle_lanqo_detect quorle_protocol quorle_control quorle_language_key)

# The driver pool: hand-off queue, scaling policy and scaling clock.
quorle_library(quorle_pool
  SOURCES pool.cc pool_policy.cc pool_queue.cc pool_ticker.cc
  DEPS quorle_errors quorle_server quorle_rpc quorle_control_proto quorle_protocol_proto Threads::Threads)
quorle_test(pool_test SOURCES pool_test.cc DEPS quorle_pool TIMEOUT 300)

quorle_benchmark(pool_bench SOURCES pool_bench.cc DEPS quorle_pool benchmark::benchmark)

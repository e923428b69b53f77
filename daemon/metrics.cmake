# The metrics exporter: Prometheus's text format over HTTP, through Debian's prometheus-cpp.
find_package(prometheus-cpp CONFIG REQUIRED)
quorle_library(quorle_metrics SOURCES metrics_exporter.cc
  DEPS quorle_errors quorle_control_proto quorle_protocol quorle_format prometheus-cpp::core prometheus-cpp::pull)
quorle_test(metrics_exporter_test SOURCES metrics_exporter_test.cc
  DEPS quorle_metrics quorle_daemon)

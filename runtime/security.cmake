# Security checks, as root with real containers and a real registry: a driver's confinement, and
# no registry credential in any log line.
add_executable(security_probe testing/security_probe.cc)
target_compile_options(security_probe PRIVATE ${QUORLE_WARNINGS})
target_include_directories(security_probe PRIVATE ${PROJECT_SOURCE_DIR})
target_link_options(security_probe PRIVATE -static)

quorle_test(runtime_security_test SOURCES security_test.cc
  DEPS quorle_containers quorle_storage quorle_images_testing quorle_build_paths
  LABELS registry TIMEOUT 300)
add_dependencies(runtime_security_test security_probe)

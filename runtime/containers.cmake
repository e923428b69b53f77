# The containers that run drivers: configuration, init, cgroups, state, ULIDs, the runtime and
# the bootstrap of a container's init.
quorle_library(quorle_containers
  SOURCES
    ulid.cc container_config.cc container_state.cc cgroup.cc cgroup_bpf.cc seccomp.cc
    container_init.cc factory.cc spawner.cc linux_container.cc container.cc runtime.cc
    bootstrap.cc
  DEPS quorle_base quorle_errors quorle_server quorle_utils quorle_storage
       nlohmann_json::nlohmann_json Threads::Threads PkgConfig::LIBSECCOMP)

# A static program the container tests and the benchmark run inside containers.
add_executable(container_probe testdata/container_probe.cc)
target_compile_options(container_probe PRIVATE ${QUORLE_WARNINGS})
target_include_directories(container_probe PRIVATE ${PROJECT_SOURCE_DIR})
target_link_options(container_probe PRIVATE -static)


quorle_test(runtime_container_unit_test
  SOURCES ulid_test.cc container_config_test.cc DEPS quorle_containers)

# Starts real containers, so it runs as root; it has its own main, which calls Bootstrap.
quorle_test(runtime_container_test SOURCES container_test.cc
  DEPS quorle_containers quorle_build_paths quorle_images_testing)
add_dependencies(runtime_container_test container_probe)

# Benchmark: starting and waiting for containers, this runtime against runc (needs root and runc).
quorle_benchmark(container_bench SOURCES container_bench.cc
  DEPS quorle_containers quorle_build_paths)
add_dependencies(container_bench container_probe)

# Image references, the registry and Docker Engine transports, driver images, and the image
# storage.
quorle_library(quorle_images
  SOURCES
    digest.cc reference.cc http.cc credentials.cc transport_settings.cc image.cc registry.cc
    docker_daemon.cc driver_image.cc
  DEPS
    quorle_base quorle_errors quorle_server quorle_utils PkgConfig::LIBCURL PkgConfig::LIBARCHIVE OpenSSL::SSL
    OpenSSL::Crypto nlohmann_json::nlohmann_json)

quorle_test(runtime_reference_test SOURCES reference_test.cc digest_test.cc credentials_test.cc
  DEPS quorle_images)

# Fixtures of the transport tests: images built in memory, a real registry, a real Docker Engine.
quorle_library(quorle_images_testing SOURCES testing/fixtures.cc
  DEPS quorle_images quorle_build_paths PkgConfig::LIBARCHIVE nlohmann_json::nlohmann_json)

quorle_test(runtime_registry_test SOURCES registry_test.cc
  DEPS quorle_images quorle_storage quorle_images_testing LABELS registry)

quorle_library(quorle_storage SOURCES storage.cc storage_lock.cc
  DEPS quorle_base quorle_images quorle_manifest)
quorle_test(runtime_storage_test SOURCES storage_test.cc
  DEPS quorle_storage quorle_images_testing)
quorle_test(runtime_docker_daemon_test SOURCES docker_daemon_test.cc
  DEPS quorle_storage quorle_images_testing LABELS engine RESOURCES dockerd)
quorle_test(runtime_http_test SOURCES http_test.cc DEPS quorle_images quorle_images_testing)

# Install from a local registry against skopeo + tar, side by side: install_bench [megabytes].
quorle_benchmark(install_bench SOURCES testing/install_bench.cc
  DEPS quorle_images quorle_images_testing)

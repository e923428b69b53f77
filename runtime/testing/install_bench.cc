// Times a driver image install from a local registry against the same work done by skopeo and
// tar, side by side, and prints the ratio.
//
//   install_bench [megabytes]
//
// Builds an image of one layer holding `megabytes` (default 100) of mixed small and large files,
// pushes it to a docker-registry on 127.0.0.1 (TLS), then times:
//   ours:      DriverImage::WriteTo (download, digest check and unpack, streamed)
//   reference: skopeo copy docker://... dir:<tmp>, then tar -xzf of the layer
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <random>
#include <string>

#include "runtime/driver_image.h"
#include "runtime/testing/fixtures.h"
#include "runtime/transport_settings.h"

namespace fs = std::filesystem;
using namespace quorle::runtime;

int main(int argc, char** argv) {
  size_t megabytes = argc > 1 ? std::stoul(argv[1]) : 100;
  std::mt19937_64 rng(42);
  std::vector<testing::Entry> entries;
  size_t total = 0;
  for (int i = 0; total < megabytes << 20; ++i) {
    // Nine small text files for each large, half-random one.
    bool large = i % 10 == 0;
    size_t size = large ? (4 << 20) : 2000 + rng() % 30000;
    std::string content(size, '\0');
    for (size_t j = 0; j < size; ++j) {
      content[j] = large && j % 2 == 0 ? static_cast<char>(rng()) : "abcdefgh \n"[rng() % 10];
    }
    entries.push_back(
        testing::File("d" + std::to_string(i % 50) + "/f" + std::to_string(i), std::move(content)));
    total += size;
  }
  auto layer = testing::MakeLayer(entries);
  testing::TempDir work;
  testing::WriteOciLayout(work.path() + "/layout", "bench", {layer}, {});
  testing::Registry registry(false);
  registry.Push(work.path() + "/layout", "bench", "quorle/bench:1", true);
  DefaultTransportSettings().certs_dir = registry.CertsDir();

  auto image = NewDriverImage("docker://" + registry.Host() + "/quorle/bench:1");
  auto start = std::chrono::steady_clock::now();
  auto err = (*image)->WriteTo(work.path() + "/ours");
  double ours = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  if (err) {
    std::fprintf(stderr, "install failed: %s\n", err.Text().c_str());
    return 1;
  }

  start = std::chrono::steady_clock::now();
  testing::Run({"skopeo", "copy", "--insecure-policy", "--src-cert-dir",
                registry.CertsDir() + "/" + registry.Host(),
                "docker://" + registry.Host() + "/quorle/bench:1", "dir:" + work.path() + "/dir"});
  fs::create_directories(work.path() + "/theirs");
  testing::Run({"tar", "-xzf", work.path() + "/dir/" + testing::Sha256(layer.gz).substr(7), "-C",
                work.path() + "/theirs"});
  double theirs = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();

  std::printf("layer: %zu MB of files, %zu MB gzip\n", total >> 20, layer.gz.size() >> 20);
  std::printf("install (WriteTo):      %.2f s\n", ours);
  std::printf("skopeo copy + tar -xzf: %.2f s\n", theirs);
  std::printf("ratio ours/reference:   %.2f\n", ours / theirs);
  return 0;
}

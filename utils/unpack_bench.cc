// Unpacking speed: UntarGzip against GNU tar on the same gzip layer, side by side.
//
//   unpack_bench [WORK_DIR] [ROUNDS]
//
// Makes a tree of mixed small and large files (about 130 MB, about 110 MB as a gzip layer) in
// WORK_DIR (default: a new directory under /tmp, removed afterwards), packs it with "tar -czf",
// then unpacks it ROUNDS times (default 3) with "tar -xzf" and with UntarGzip, alternating, into
// fresh directories on the same file system, and prints the best wall-clock and CPU times of each
// and their ratios (CPU time is the steadier figure on a busy machine).
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>

#include "utils/unpack.h"

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

namespace {

// Content that compresses about 2:1, like binaries and libraries do.
std::string content(std::mt19937_64& rng, size_t size) {
  std::string out(size, '\0');
  for (size_t i = 0; i < size; i += 8) {
    uint64_t v = rng();
    if ((i / 4096) % 2 == 0) v &= 0x0f0f0f0f0f0f0f0fULL;  // half of each page low-entropy
    std::memcpy(out.data() + i, &v, std::min<size_t>(8, size - i));
  }
  return out;
}

void MakeTree(const fs::path& root) {
  std::mt19937_64 rng(42);
  for (int d = 0; d < 200; ++d) {
    fs::path dir = root / ("lib" + std::to_string(d % 20)) / ("pkg" + std::to_string(d));
    fs::create_directories(dir);
    for (int f = 0; f < 100; ++f) {
      std::ofstream(dir / ("file" + std::to_string(f) + ".py"), std::ios::binary)
          << content(rng, 512 + rng() % 8192);
    }
  }
  fs::create_directories(root / "bin");
  for (int f = 0; f < 8; ++f) {
    std::ofstream(root / "bin" / ("big" + std::to_string(f)), std::ios::binary)
        << content(rng, 5 << 20);
  }
}

int shell(const std::string& cmd) {
  int status = std::system(cmd.c_str());
  if (status != 0) {
    std::fprintf(stderr, "failed (%d): %s\n", status, cmd.c_str());
    std::exit(1);
  }
  return 0;
}

double seconds(Clock::duration d) { return std::chrono::duration<double>(d).count(); }

// User and system CPU time of `who` (RUSAGE_SELF or RUSAGE_CHILDREN), in seconds.
double cpu(int who) {
  struct rusage ru;
  getrusage(who, &ru);
  return ru.ru_utime.tv_sec + ru.ru_stime.tv_sec +
         (ru.ru_utime.tv_usec + ru.ru_stime.tv_usec) / 1e6;
}

}  // namespace

int main(int argc, char** argv) {
  fs::path work;
  bool own = argc < 2;
  if (own) {
    char tmpl[] = "/tmp/quorle-unpack-bench-XXXXXX";
    if (mkdtemp(tmpl) == nullptr) return 1;
    work = tmpl;
  } else {
    work = argv[1];
    fs::create_directories(work);
  }
  const int rounds = argc > 2 ? std::atoi(argv[2]) : 3;
  const fs::path tree = work / "tree", layer = work / "layer.tar.gz";
  if (!fs::exists(layer)) {
    MakeTree(tree);
    shell("tar -C " + tree.string() + " -czf " + layer.string() + " .");
    fs::remove_all(tree);
  }
  std::printf("layer: %s, %.1f MB gzip\n", layer.c_str(), fs::file_size(layer) / 1e6);

  double best_tar = 1e9, best_ours = 1e9, cpu_tar = 1e9, cpu_ours = 1e9;
  for (int r = 0; r < rounds; ++r) {
    const fs::path a = work / "out-tar", b = work / "out-untar";
    fs::remove_all(a);
    fs::remove_all(b);
    fs::create_directories(a);
    fs::create_directories(b);
    shell("sync");

    const double c0 = cpu(RUSAGE_CHILDREN);
    auto t0 = Clock::now();
    shell("tar -C " + a.string() + " -xzf " + layer.string());
    auto t1 = Clock::now();
    const double c1 = cpu(RUSAGE_CHILDREN), c2 = cpu(RUSAGE_SELF);
    auto reader = quorle::utils::FdReader::Open(layer.string());
    if (!reader) return 1;
    if (auto err = quorle::utils::UntarGzip(b.string(), **reader)) {
      std::fprintf(stderr, "UntarGzip: %s\n", err.Text().c_str());
      return 1;
    }
    auto t2 = Clock::now();
    const double c3 = cpu(RUSAGE_SELF);
    std::printf("round %d: tar -xzf %.3f s (cpu %.3f s), UntarGzip %.3f s (cpu %.3f s)\n", r + 1,
                seconds(t1 - t0), c1 - c0, seconds(t2 - t1), c3 - c2);
    cpu_tar = std::min(cpu_tar, c1 - c0);
    cpu_ours = std::min(cpu_ours, c3 - c2);
    best_tar = std::min(best_tar, seconds(t1 - t0));
    best_ours = std::min(best_ours, seconds(t2 - t1));
  }
  std::printf("best wall: tar -xzf %.3f s, UntarGzip %.3f s, ratio UntarGzip/tar = %.2f\n",
              best_tar, best_ours, best_ours / best_tar);
  std::printf("best cpu:  tar -xzf %.3f s, UntarGzip %.3f s, ratio UntarGzip/tar = %.2f\n", cpu_tar,
              cpu_ours, cpu_ours / cpu_tar);
  fs::remove_all(work / "out-tar");
  fs::remove_all(work / "out-untar");
  if (own) fs::remove_all(work);
  return 0;
}

#include "runtime/ulid.h"

#include <atomic>
#include <chrono>
#include <memory>
#include <random>
#include <vector>

#include "base/mutex.h"

namespace quorle::runtime {
namespace {

constexpr char kCrockford[] = "0123456789ABCDEFGHJKMNPQRSTVWXYZ";

// The shared pool of generators. A generator is owned by one call at a time: it is taken out of
// the pool under the lock, used without it, and put back.
class GeneratorPool {
 public:
  std::unique_ptr<std::mt19937_64> Take() {
    {
      base::MutexLock lock(mu_);
      if (!free_.empty()) {
        auto g = std::move(free_.back());
        free_.pop_back();
        return g;
      }
    }
    // Seeded with the time in nanoseconds; a per-process counter is mixed in so that two
    // generators made in the same nanosecond by two threads still draw different sequences.
    uint64_t now = std::chrono::duration_cast<std::chrono::nanoseconds>(
                       std::chrono::system_clock::now().time_since_epoch())
                       .count();
    uint64_t n = made_.fetch_add(1, std::memory_order_relaxed);
    std::seed_seq seq{static_cast<uint32_t>(now), static_cast<uint32_t>(now >> 32),
                      static_cast<uint32_t>(n)};
    return std::make_unique<std::mt19937_64>(seq);
  }

  void Put(std::unique_ptr<std::mt19937_64> g) {
    base::MutexLock lock(mu_);
    free_.push_back(std::move(g));
  }

 private:
  std::atomic<uint64_t> made_{0};
  base::Mutex mu_;
  std::vector<std::unique_ptr<std::mt19937_64>> free_ GUARDED_BY(mu_);
};

GeneratorPool& Pool() {
  static GeneratorPool* pool = new GeneratorPool();  // never destroyed: used until exit
  return *pool;
}

}  // namespace

uint64_t ULID::Time() const {
  uint64_t t = 0;
  for (int i = 0; i < 6; ++i) t = (t << 8) | bytes[i];
  return t;
}

std::string ULID::String() const {
  // 128 bits as 26 five-bit groups; the first group holds only the top 3 bits (two leading
  // zero bits of padding).
  unsigned __int128 v = 0;
  for (uint8_t b : bytes) v = (v << 8) | b;
  std::string out(26, '0');
  for (int i = 25; i >= 0; --i) {
    out[i] = kCrockford[static_cast<int>(v & 31)];
    v >>= 5;
  }
  return out;
}

ULID NewULID() {
  auto g = Pool().Take();
  ULID id;
  uint64_t ms = std::chrono::duration_cast<std::chrono::milliseconds>(
                    std::chrono::system_clock::now().time_since_epoch())
                    .count();
  for (int i = 5; i >= 0; --i) {
    id.bytes[i] = static_cast<uint8_t>(ms);
    ms >>= 8;
  }
  uint64_t hi = (*g)();
  uint64_t lo = (*g)();
  for (int i = 0; i < 2; ++i) id.bytes[6 + i] = static_cast<uint8_t>(hi >> (8 * (1 - i)));
  for (int i = 0; i < 8; ++i) id.bytes[8 + i] = static_cast<uint8_t>(lo >> (8 * (7 - i)));
  Pool().Put(std::move(g));
  return id;
}

}  // namespace quorle::runtime

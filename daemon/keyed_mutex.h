// KeyedMutex: one mutex per key, for work that must run once at a time per key while work on
// other keys goes on (installing a language's driver while other languages are served).
//
// A key's mutex is made on first use and dropped once nobody holds it or waits for it, so keys
// that arrive from outside (language names sent by clients) leave nothing behind. Safe to use
// from several threads; a Lock belongs to the thread that took it.
#pragma once

#include <map>
#include <memory>
#include <mutex>
#include <string>

#include "base/mutex.h"

namespace quorle::daemon {

class KeyedMutex {
 public:
  KeyedMutex() = default;
  KeyedMutex(const KeyedMutex&) = delete;
  KeyedMutex& operator=(const KeyedMutex&) = delete;

  // Holds one key's mutex until it is destroyed.
  class Lock {
   public:
    Lock(Lock&& other) noexcept : owner_(other.owner_), key_(std::move(other.key_)) {
      other.owner_ = nullptr;
    }
    Lock(const Lock&) = delete;
    Lock& operator=(const Lock&) = delete;
    Lock& operator=(Lock&&) = delete;
    ~Lock() {
      if (owner_ != nullptr) owner_->Release(key_);
    }

   private:
    friend class KeyedMutex;
    Lock(KeyedMutex* owner, std::string key) : owner_(owner), key_(std::move(key)) {}
    KeyedMutex* owner_;
    std::string key_;
  };

  // Waits until no other Lock of `key` is held, and takes it.
  Lock Acquire(const std::string& key) {
    Entry* e;
    {
      base::MutexLock guard(mu_);
      auto& slot = entries_[key];
      if (!slot) slot = std::make_unique<Entry>();
      e = slot.get();
      ++e->users;
    }
    e->mu.lock();
    return Lock(this, key);
  }

  // How many keys have a mutex now (held or waited for).
  size_t Size() const {
    base::MutexLock guard(mu_);
    return entries_.size();
  }

 private:
  struct Entry {
    std::mutex mu;
    int users = 0;  // holders and waiters; guarded by KeyedMutex::mu_
  };

  void Release(const std::string& key) {
    base::MutexLock guard(mu_);
    auto it = entries_.find(key);
    it->second->mu.unlock();
    if (--it->second->users == 0) entries_.erase(it);
  }

  mutable base::Mutex mu_;  // guards entries_ and every entry's `users`
  std::map<std::string, std::unique_ptr<Entry>> entries_ GUARDED_BY(mu_);
};

}  // namespace quorle::daemon

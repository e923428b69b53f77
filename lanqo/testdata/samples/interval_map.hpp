// interval_map.hpp - a map from half-open key intervals to values, kept as
// the minimal set of boundaries.
#pragma once

#include <cassert>
#include <functional>
#include <iterator>
#include <map>
#include <optional>
#include <ostream>
#include <utility>

namespace geo {

// Each entry of `bounds_` starts a run of keys that reaches up to the next entry; keys below the
// first entry have `initial_`. No entry may repeat the value just before it.
template <typename K, typename V, typename Less = std::less<K>>
class interval_map {
 public:
  explicit interval_map(V initial) : initial_(std::move(initial)) {}

  // Assigns `value` to every key in [lo, hi). An empty interval changes nothing.
  void assign(const K& lo, const K& hi, const V& value) {
    if (!less_(lo, hi)) return;
    // The value that applies just after hi, before anything is changed.
    V after = at(hi);
    auto first = bounds_.lower_bound(lo);
    auto last = bounds_.lower_bound(hi);
    // Removes the boundaries in [lo, hi) but leaves one at hi itself, which is settled below.
    bounds_.erase(first, last);
    const V& before = at_before(lo);
    if (!(before == value)) bounds_.emplace(lo, value);
    // With 10: low and 20: none, assigning high to [15, 30) drops 20, adds 15: high, and restores
    // none at 30.
    if (!(after == value)) {
      bounds_.insert_or_assign(hi, std::move(after));
    } else if (auto it = bounds_.find(hi); it != bounds_.end()) {
      // The run starting at hi has the assigned value too, so its boundary would separate equal
      // neighbours.
      bounds_.erase(it);
    }
    check();
  }

  const V& at(const K& key) const {
    // upper_bound finds the first boundary above key, so the entry before it is the last one at or
    // below key.
    auto it = bounds_.upper_bound(key);
    return it == bounds_.begin() ? initial_ : std::prev(it)->second;
  }

  std::size_t boundaries() const noexcept { return bounds_.size(); }

  template <typename F>
  void for_each(F&& f) const {
    for (const auto& [key, value] : bounds_) f(key, value);
  }

  friend std::ostream& operator<<(std::ostream& os, const interval_map& m) {
    os << "{-inf: " << m.initial_;
    m.for_each([&](const K& k, const V& v) { os << ", " << k << ": " << v; });
    return os << '}';
  }

 private:
  const V& at_before(const K& key) const {
    // lower_bound passes over a boundary at key itself, which gives the value just left of it.
    auto it = bounds_.lower_bound(key);
    return it == bounds_.begin() ? initial_ : std::prev(it)->second;
  }

  void check() const {
#ifndef NDEBUG
    const V* previous = &initial_;
    for (const auto& entry : bounds_) {
      assert(!(entry.second == *previous) && "adjacent intervals must differ");
      previous = &entry.second;
    }
#endif
  }

  V initial_;
  std::map<K, V, Less> bounds_;
  Less less_;
};

}  // namespace geo

#ifdef INTERVAL_MAP_DEMO
#include <iostream>
#include <string>
int main() {
  geo::interval_map<int, std::string> m("none");
  m.assign(10, 20, "low");
  m.assign(15, 30, "high");
  m.assign(0, 5, "none");
  std::cout << m << " with " << m.boundaries() << " boundaries\n";
  return m.at(17) == "high" && m.at(12) == "low" && m.at(35) == "none" ? 0 : 1;
}
#endif

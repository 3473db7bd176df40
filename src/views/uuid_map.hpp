#pragma once
// A map keyed by UUID for the render context's per-request tables: a few hundred users, built once
// per view request, looked up per row and dropped with the request. Node maps spent more on an
// allocation per entry and on freeing them than the look-ups cost; this one keeps its entries in
// one vector (in insertion order) and their positions in a power-of-two open-addressing table.
//
//   UuidMap<std::string> names;
//   names.reserve(ids.size());
//   names.try_emplace(id, "Ana");
//   if (auto it = names.find(id); it != names.end()) use(it->second);
//
// The members are those of std::unordered_map that the context's readers use. Unlike a node map,
// an insertion may move the entries: iterators and references last until the next insertion.
// Entries are never erased. A plain value: one thread at a time, like any container.

#include <algorithm>
#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <stdexcept>
#include <tuple>
#include <utility>
#include <vector>

#include "common/uuid.hpp"

namespace talvenor::views {

template <class V>
class UuidMap {
 public:
  using value_type = std::pair<common::Uuid, V>;
  using iterator = value_type*;
  using const_iterator = const value_type*;

  std::size_t size() const { return entries_.size(); }
  bool empty() const { return entries_.empty(); }
  iterator begin() { return entries_.data(); }
  iterator end() { return entries_.data() + entries_.size(); }
  const_iterator begin() const { return entries_.data(); }
  const_iterator end() const { return entries_.data() + entries_.size(); }

  void reserve(std::size_t n) {
    entries_.reserve(n);
    if (slots_for(n) > slots_.size()) rehash(slots_for(n));
  }

  const_iterator find(const common::Uuid& id) const {
    if (slots_.empty()) return end();
    const Words key = words(id);
    for (std::size_t i = start(key);; i = (i + 1) & (slots_.size() - 1)) {
      const std::uint32_t at = slots_[i];
      if (at == 0) return end();
      if (words(entries_[at - 1].first) == key) return entries_.data() + (at - 1);
    }
  }
  iterator find(const common::Uuid& id) {
    return const_cast<iterator>(std::as_const(*this).find(id));
  }
  bool contains(const common::Uuid& id) const { return find(id) != end(); }

  const V& at(const common::Uuid& id) const {
    auto it = find(id);
    if (it == end()) throw std::out_of_range("UuidMap::at");
    return it->second;
  }

  // As std::unordered_map's: an entry already there is kept (and the arguments are not used).
  template <class... A>
  std::pair<iterator, bool> try_emplace(const common::Uuid& id, A&&... args) {
    if (auto it = find(id); it != end()) return {it, false};
    return {insert_new(id, std::forward<A>(args)...), true};
  }
  template <class A>
  std::pair<iterator, bool> emplace(const common::Uuid& id, A&& value) {
    return try_emplace(id, std::forward<A>(value));
  }
  template <class A>
  std::pair<iterator, bool> insert_or_assign(const common::Uuid& id, A&& value) {
    if (auto it = find(id); it != end()) {
      it->second = V(std::forward<A>(value));
      return {it, false};
    }
    return {insert_new(id, std::forward<A>(value)), true};
  }

 private:
  // At most half the slots taken, so that probes stay short.
  static std::size_t slots_for(std::size_t n) { return n ? std::bit_ceil(2 * n) : 0; }
  // The id as two words: compared and hashed without a byte loop or a call to memcmp.
  using Words = std::pair<std::uint64_t, std::uint64_t>;
  static Words words(const common::Uuid& id) {
    Words w;
    std::memcpy(&w.first, id.bytes.data(), 8);
    std::memcpy(&w.second, id.bytes.data() + 8, 8);
    return w;
  }
  // Multiplicative hashing, the slot taken from the product's high bits, where every byte of the
  // id counts (ids of one kind often differ only in a few bytes at either end).
  std::size_t start(const Words& w) const {
    const std::uint64_t h = (w.first ^ std::rotl(w.second, 32)) * 0x9E3779B97F4A7C15ull;
    return static_cast<std::size_t>(h >> shift_);
  }
  void place(std::uint32_t at) {
    std::size_t i = start(words(entries_[at - 1].first));
    while (slots_[i] != 0) i = (i + 1) & (slots_.size() - 1);
    slots_[i] = at;
  }
  void rehash(std::size_t slots) {
    slots_.assign(slots, 0);
    shift_ = 64 - std::countr_zero(slots);
    for (std::size_t k = 0; k < entries_.size(); ++k) place(static_cast<std::uint32_t>(k + 1));
  }
  template <class... A>
  iterator insert_new(const common::Uuid& id, A&&... args) {
    entries_.emplace_back(std::piecewise_construct, std::forward_as_tuple(id),
                          std::forward_as_tuple(std::forward<A>(args)...));
    if (slots_for(entries_.size()) > slots_.size()) {
      rehash(std::max<std::size_t>(16, slots_for(entries_.size())));
    } else {
      place(static_cast<std::uint32_t>(entries_.size()));
    }
    return &entries_.back();
  }

  std::vector<value_type> entries_;
  std::vector<std::uint32_t> slots_;  // 0: free; else the entry's index plus one
  int shift_ = 64;                     // 64 - log2(slots_.size())
};

}  // namespace talvenor::views

// PositionIndex: a hash index from text keys to positions in an
// insertion-ordered vector that owns the keys. Open addressing with linear
// probing over one flat array of 8-byte slots (hash tag, position), so a
// lookup touches one slot run and the key it compares, and the keys are not
// stored a second time. Used by the column registry and large coefficient
// maps, where a node-based map spent most of a build in cache misses.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <string_view>
#include <utility>
#include <vector>

namespace zarvo::sparse {

class PositionIndex {
 public:
  static constexpr std::size_t npos = static_cast<std::size_t>(-1);

  PositionIndex() = default;
  PositionIndex(const PositionIndex&) = default;
  PositionIndex& operator=(const PositionIndex&) = default;
  // A moved-from index is empty, like the moved-from vector of its keys.
  PositionIndex(PositionIndex&& o) noexcept : slots_(std::move(o.slots_)), mask_(o.mask_), count_(o.count_) {
    o.reset();
  }
  PositionIndex& operator=(PositionIndex&& o) noexcept {
    if (this != &o) {
      slots_ = std::move(o.slots_);
      mask_ = o.mask_;
      count_ = o.count_;
      o.reset();
    }
    return *this;
  }

  // Position of `key`, or npos. `key_at(position)` gives the key stored at
  // a position of the owning vector.
  template <class KeyAt>
  std::size_t find(std::string_view key, const KeyAt& key_at) const {
    return find_hashed(key, hash(key), key_at);
  }
  // find() and insert() with the key's hash computed once by the caller.
  template <class KeyAt>
  std::size_t find_hashed(std::string_view key, std::uint64_t h, const KeyAt& key_at) const {
    if (slots_.empty()) return npos;
    std::uint64_t tag = h >> 32;
    for (std::size_t i = h & mask_;; i = (i + 1) & mask_) {
      std::uint64_t s = slots_[i];
      if (s == 0) return npos;
      if ((s >> 32) == tag) {
        std::size_t pos = static_cast<std::size_t>(s & 0xffffffffu) - 1;
        if (std::string_view(key_at(pos)) == key) return pos;
      }
    }
  }

  // Records `pos` for `key`, which must not be present yet. Keys are
  // recorded in position order: `pos` is the number of keys recorded before.
  template <class KeyAt>
  void insert(std::string_view key, std::size_t pos, const KeyAt& key_at) {
    insert_hashed(hash(key), pos, key_at);
  }
  template <class KeyAt>
  void insert_hashed(std::uint64_t h, std::size_t pos, const KeyAt& key_at) {
    if (2 * (count_ + 1) > slots_.size()) grow(key_at);
    place(h, pos);
    ++count_;
  }

  std::size_t size() const { return count_; }

  // Keeps the first `n` keys only (positions 0 .. n - 1).
  template <class KeyAt>
  void truncate(std::size_t n, const KeyAt& key_at) {
    if (n >= count_) return;
    count_ = n;
    grow_to(slots_.empty() ? 16 : slots_.size(), key_at);
  }
  static std::uint64_t hash(std::string_view key) { return std::hash<std::string_view>{}(key); }

  void prefetch(std::string_view key) const {
    if (!slots_.empty()) __builtin_prefetch(&slots_[hash(key) & mask_]);
  }

  // Makes room for `n` keys in all, so that adding them re-hashes nothing.
  template <class KeyAt>
  void reserve(std::size_t n, const KeyAt& key_at) {
    std::size_t want = slots_.empty() ? 16 : slots_.size();
    while (want < 2 * n) want *= 2;
    if (want > slots_.size()) grow_to(want, key_at);
  }

 private:
  void reset() {
    slots_.clear();
    mask_ = 0;
    count_ = 0;
  }

  void place(std::uint64_t h, std::size_t pos) {
    std::size_t i = h & mask_;
    while (slots_[i] != 0) i = (i + 1) & mask_;
    slots_[i] = ((h >> 32) << 32) | (static_cast<std::uint64_t>(pos) + 1);
  }

  template <class KeyAt>
  void grow(const KeyAt& key_at) {
    grow_to(slots_.empty() ? 16 : 2 * slots_.size(), key_at);
  }

  // The keys are re-hashed in position order (positions 0 .. count - 1 are
  // exactly the keys held), a batch at a time with the batch's new slots
  // fetched ahead, so that neither the keys nor the slots are read in random
  // order one miss at a time.
  template <class KeyAt>
  void grow_to(std::size_t n, const KeyAt& key_at) {
    slots_.assign(n, 0);
    mask_ = n - 1;
    constexpr std::size_t kBatch = 16;
    std::uint64_t hashes[kBatch];
    for (std::size_t first = 0; first < count_; first += kBatch) {
      const std::size_t m = std::min(kBatch, count_ - first);
      for (std::size_t b = 0; b < m; ++b) {
        hashes[b] = hash(key_at(first + b));
        __builtin_prefetch(&slots_[hashes[b] & mask_]);
      }
      for (std::size_t b = 0; b < m; ++b) place(hashes[b], first + b);
    }
  }

  std::vector<std::uint64_t> slots_;
  std::size_t mask_ = 0;
  std::size_t count_ = 0;
};

}  // namespace zarvo::sparse

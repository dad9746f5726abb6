#pragma once
// The object type of base::Json: pairs kept in insertion order in a vector, as
// nlohmann's ordered_map keeps them, with a hash table of positions once an object
// holds more than a few keys, so a lookup costs the same in an object of three
// keys and in one of 300,000 (and a parse is linear in its text).

#include <concepts>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <initializer_list>
#include <iterator>
#include <memory>
#include <stdexcept>
#include <string_view>
#include <utility>
#include <vector>

namespace base {

// Keyed with a random key per process (SipHash), so no outside text can choose keys
// that all land in one slot.
std::uint64_t json_key_hash(std::string_view key);

template <class Key, class T, class IgnoredLess = std::less<Key>,
          class Allocator = std::allocator<std::pair<const Key, T>>>
class IndexedOrderedMap : public std::vector<std::pair<const Key, T>, Allocator> {
 public:
  using key_type = Key;
  using mapped_type = T;
  using Container = std::vector<std::pair<const Key, T>, Allocator>;
  using iterator = typename Container::iterator;
  using const_iterator = typename Container::const_iterator;
  using size_type = typename Container::size_type;
  using value_type = typename Container::value_type;
  using key_compare = std::equal_to<>;

  IndexedOrderedMap() = default;
  explicit IndexedOrderedMap(const Allocator& alloc) : Container(alloc) {}
  template <class It>
  IndexedOrderedMap(It first, It last, const Allocator& alloc = Allocator()) : Container(alloc) {
    insert(first, last);
  }
  IndexedOrderedMap(std::initializer_list<value_type> init, const Allocator& alloc = Allocator()) : Container(alloc) {
    insert(init.begin(), init.end());
  }

  // A key already present keeps its place and its value.
  template <class K>
  requires std::convertible_to<const K&, std::string_view> std::pair<iterator, bool> emplace(K&& key, T&& value) {
    if (auto at = position(key); at != kNone) return {this->begin() + static_cast<std::ptrdiff_t>(at), false};
    Container::emplace_back(std::forward<K>(key), std::move(value));
    indexed_last();
    return {std::prev(this->end()), true};
  }

  template <class K>
  requires std::convertible_to<const K&, std::string_view> T& operator[](K&& key) {
    return emplace(std::forward<K>(key), T{}).first->second;
  }
  template <class K>
  requires std::convertible_to<const K&, std::string_view>
  const T& operator[](const K& key) const { return at(key); }

  template <class K>
  requires std::convertible_to<const K&, std::string_view> T& at(const K& key) {
    auto it = find(key);
    if (it == this->end()) throw std::out_of_range("key not found");
    return it->second;
  }
  template <class K>
  requires std::convertible_to<const K&, std::string_view>
  const T& at(const K& key) const {
    auto it = find(key);
    if (it == this->end()) throw std::out_of_range("key not found");
    return it->second;
  }

  template <class K>
  requires std::convertible_to<const K&, std::string_view> iterator find(const K& key) {
    auto at = position(key);
    return at == kNone ? this->end() : this->begin() + static_cast<std::ptrdiff_t>(at);
  }
  template <class K>
  requires std::convertible_to<const K&, std::string_view> const_iterator find(const K& key)
  const {
    auto at = position(key);
    return at == kNone ? this->end() : this->begin() + static_cast<std::ptrdiff_t>(at);
  }

  template <class K>
  requires std::convertible_to<const K&, std::string_view> size_type count(const K& key)
  const { return position(key) == kNone ? 0 : 1; }

  template <class K>
  requires std::convertible_to<const K&, std::string_view> size_type erase(const K& key) {
    auto at = position(key);
    if (at == kNone) return 0;
    erase(this->begin() + static_cast<std::ptrdiff_t>(at));
    return 1;
  }
  iterator erase(iterator pos) { return erase(pos, std::next(pos)); }
  // Later pairs move up and keep their order; const keys cannot be assigned, so each
  // is made again in place.
  iterator erase(iterator first, iterator last) {
    if (first == last) return first;
    const auto gap = std::distance(first, last);
    const auto offset = std::distance(this->begin(), first);
    for (auto it = first; std::next(it, gap) != this->end(); ++it) {
      it->~value_type();
      new (&*it) value_type{std::move(*std::next(it, gap))};
    }
    Container::resize(this->size() - static_cast<size_type>(gap));
    reindex();
    return this->begin() + offset;
  }

  void clear() noexcept {
    Container::clear();
    slots_.clear();
  }

  std::pair<iterator, bool> insert(value_type&& pair) { return emplace(pair.first, std::move(pair.second)); }
  std::pair<iterator, bool> insert(const value_type& pair) {
    if (auto at = position(pair.first); at != kNone) return {this->begin() + static_cast<std::ptrdiff_t>(at), false};
    Container::push_back(pair);
    indexed_last();
    return {std::prev(this->end()), true};
  }
  template <class It>
  requires std::convertible_to<typename std::iterator_traits<It>::iterator_category, std::input_iterator_tag>
  void insert(It first, It last) {
    for (; first != last; ++first) insert(*first);
  }

 private:
  // Mutators of the vector that would bypass the index.
  using Container::assign;
  using Container::emplace_back;
  using Container::pop_back;
  using Container::push_back;
  using Container::resize;
  using Container::swap;

  static constexpr size_type kNone = static_cast<size_type>(-1);
  // Below this many keys a scan is as quick as hashing, and small objects carry no table.
  static constexpr size_type kIndexFrom = 16;

  const Key& key_at(size_type i) const { return Container::operator[](i).first; }

  size_type position(std::string_view key) const {
    if (slots_.empty()) {
      for (size_type i = 0; i < this->size(); ++i) {
        if (std::string_view(key_at(i)) == key) return i;
      }
      return kNone;
    }
    const size_type mask = slots_.size() - 1;
    for (size_type s = json_key_hash(key) & mask;; s = (s + 1) & mask) {
      const size_type held = slots_[s];
      if (held == 0) return kNone;
      if (std::string_view(key_at(held - 1)) == key) return held - 1;
    }
  }

  void place(size_type i) {
    const size_type mask = slots_.size() - 1;
    size_type s = json_key_hash(key_at(i)) & mask;
    while (slots_[s] != 0) s = (s + 1) & mask;
    slots_[s] = i + 1;
  }

  // The table stays at most half full.
  void reindex() {
    slots_.clear();
    if (this->size() < kIndexFrom) return;
    size_type capacity = 2 * kIndexFrom;
    while (capacity < 2 * this->size()) capacity *= 2;
    slots_.assign(capacity, 0);
    for (size_type i = 0; i < this->size(); ++i) place(i);
  }

  void indexed_last() {
    if (slots_.empty() ? this->size() >= kIndexFrom : 2 * this->size() > slots_.size()) {
      reindex();
      return;
    }
    if (!slots_.empty()) place(this->size() - 1);
  }

  std::vector<size_type> slots_;  // a position plus one; 0 is a free slot
};

}  // namespace base

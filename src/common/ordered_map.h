// An insertion-ordered map: entries in the order of first insertion, looked up by hash.
#pragma once

#include "common/hash_map.h"

#include <cstddef>
#include <utility>
#include <vector>

namespace tarvo {

// Inserting a key that is already present keeps its place and replaces its value.
// Lookups accept any type the hash and equality accept (a string_view for a string key).
template <class K, class V, class H = KeyedHash>
class OrderedMap {
public:
    using value_type = std::pair<K, V>;

    OrderedMap() = default;

    // Puts the entry; an existing key keeps its position and takes the new value.
    V& insert_or_assign(K key, V value) {
        auto [it, inserted] = index_.try_emplace(key, entries_.size());
        if (inserted) {
            entries_.emplace_back(std::move(key), std::move(value));
            return entries_.back().second;
        }
        entries_[it->second].second = std::move(value);
        return entries_[it->second].second;
    }

    // Returns the value of the key, inserting a default-made one at the end when absent,
    // together with whether it was inserted.
    std::pair<V*, bool> try_emplace(K key) {
        auto [it, inserted] = index_.try_emplace(key, entries_.size());
        if (inserted) entries_.emplace_back(std::move(key), V{});
        return {&entries_[it->second].second, inserted};
    }

    template <class Q>
    const V* find(const Q& key) const {
        auto it = index_.find(key);
        return it == index_.end() ? nullptr : &entries_[it->second].second;
    }
    template <class Q>
    V* find(const Q& key) {
        auto it = index_.find(key);
        return it == index_.end() ? nullptr : &entries_[it->second].second;
    }
    template <class Q>
    bool contains(const Q& key) const { return index_.contains(key); }

    // Position of the key in insertion order, or -1.
    template <class Q>
    std::ptrdiff_t position(const Q& key) const {
        auto it = index_.find(key);
        return it == index_.end() ? -1 : static_cast<std::ptrdiff_t>(it->second);
    }

    std::size_t size() const noexcept { return entries_.size(); }
    bool empty() const noexcept { return entries_.empty(); }
    void reserve(std::size_t n) {
        entries_.reserve(n);
        index_.reserve(n);
    }

    auto begin() const noexcept { return entries_.begin(); }
    auto end() const noexcept { return entries_.end(); }
    const value_type& operator[](std::size_t i) const { return entries_[i]; }

private:
    std::vector<value_type> entries_;
    HashMap<K, std::size_t, H> index_;
};

}  // namespace tarvo

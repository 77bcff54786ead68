// An insertion-ordered map: entries in the order of first insertion, looked up by hash.
#pragma once

#include "common/hash_map.h"

#include <cstddef>
#include <deque>
#include <string>
#include <string_view>
#include <utility>

namespace tarvo {

namespace detail {

// What the hash index holds for a key: the key itself, or for text a view of the entry's
// own text, so that every text is stored once.
template <class K>
struct IndexKeyOf {
    using type = K;
};
template <>
struct IndexKeyOf<std::string> {
    using type = std::string_view;
};

}  // namespace detail

// Inserting a key that is already present keeps its place and replaces its value.
// Lookups accept any type the hash and equality accept (a string_view for a string key).
//
// The entries live in a deque, whose elements never move once appended (also not when the
// map is moved), so the index can refer to the entries' own texts.
template <class K, class V, class H = KeyedHash>
class OrderedMap {
    using IndexKey = typename detail::IndexKeyOf<K>::type;

public:
    using value_type = std::pair<K, V>;

    OrderedMap() = default;
    OrderedMap(OrderedMap&&) = default;
    OrderedMap& operator=(OrderedMap&&) = default;
    OrderedMap(const OrderedMap& other) : entries_(other.entries_) { rebuild_index(); }
    OrderedMap& operator=(const OrderedMap& other) {
        if (this != &other) {
            entries_ = other.entries_;
            rebuild_index();
        }
        return *this;
    }

    // Puts the entry; an existing key keeps its position and takes the new value.
    V& insert_or_assign(K key, V value) {
        if (auto it = index_.find(IndexKey(key)); it != index_.end()) {
            V& slot = entries_[it->second].second;
            slot = std::move(value);
            return slot;
        }
        return append(std::move(key), std::move(value));
    }

    // Returns the value of the key, inserting a default-made one at the end when absent,
    // together with whether it was inserted.
    std::pair<V*, bool> try_emplace(K key) {
        if (auto it = index_.find(IndexKey(key)); it != index_.end()) return {&entries_[it->second].second, false};
        return {&append(std::move(key), V{}), true};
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
    bool contains(const Q& key) const {
        return index_.contains(key);
    }

    // Position of the key in insertion order, or -1.
    template <class Q>
    std::ptrdiff_t position(const Q& key) const {
        auto it = index_.find(key);
        return it == index_.end() ? -1 : static_cast<std::ptrdiff_t>(it->second);
    }

    std::size_t size() const noexcept { return entries_.size(); }
    bool empty() const noexcept { return entries_.empty(); }
    void reserve(std::size_t n) { index_.reserve(n); }

    auto begin() const noexcept { return entries_.begin(); }
    auto end() const noexcept { return entries_.end(); }
    const value_type& operator[](std::size_t i) const { return entries_[i]; }

private:
    V& append(K key, V value) {
        entries_.emplace_back(std::move(key), std::move(value));
        index_.emplace(IndexKey(entries_.back().first), entries_.size() - 1);
        return entries_.back().second;
    }

    void rebuild_index() {
        index_.clear();
        index_.reserve(entries_.size());
        for (std::size_t i = 0; i < entries_.size(); ++i) index_.emplace(IndexKey(entries_[i].first), i);
    }

    std::deque<value_type> entries_;
    HashMap<IndexKey, std::size_t, H> index_;
};

}  // namespace tarvo

// Insertion-ordered maps with a hash index, for modules that fill a map key by
// key in a loop (symbol tables, alias tables, counters). A replaced key keeps
// the place of its first insertion, as a Python dict does, and every lookup
// and insertion is constant time on average, so filling a map stays linear.
// Header only; values are owned. Not safe to change from several threads.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "vesk_runtime/py/value.hpp"

namespace vesk::py {

// Hashing and equality of text keys that also take string_views, so lookups
// never build a temporary string.
struct TextHash {
  using is_transparent = void;
  std::size_t operator()(std::string_view s) const noexcept { return std::hash<std::string_view>()(s); }
};
struct TextEqual {
  using is_transparent = void;
  bool operator()(std::string_view a, std::string_view b) const noexcept { return a == b; }
};
using TextIndex = std::unordered_map<std::string, std::size_t, TextHash, TextEqual>;

// An ordered map from text keys to values of type T.
template <class T>
class OrderedMap {
 public:
  using Entry = std::pair<std::string, T>;

  // Sets `key` to `value`; a key already present keeps its position.
  // Returns the stored value.
  T& set(std::string_view key, T value) {
    auto it = index_.find(key);
    if (it != index_.end()) {
      entries_[it->second].second = std::move(value);
      return entries_[it->second].second;
    }
    index_.emplace(std::string(key), entries_.size());
    entries_.emplace_back(std::string(key), std::move(value));
    return entries_.back().second;
  }
  // The value stored under `key`, inserting `fallback` at the end when absent.
  T& get_or_insert(std::string_view key, T fallback = T()) {
    auto it = index_.find(key);
    if (it != index_.end()) return entries_[it->second].second;
    return set(key, std::move(fallback));
  }
  // Null when absent. The pointer stays valid until the next insertion.
  const T* find(std::string_view key) const {
    auto it = index_.find(key);
    return it == index_.end() ? nullptr : &entries_[it->second].second;
  }
  T* find(std::string_view key) {
    auto it = index_.find(key);
    return it == index_.end() ? nullptr : &entries_[it->second].second;
  }
  bool contains(std::string_view key) const { return find(key) != nullptr; }
  std::size_t size() const noexcept { return entries_.size(); }
  bool empty() const noexcept { return entries_.empty(); }
  // (key, value) pairs in insertion order.
  const std::vector<Entry>& entries() const noexcept { return entries_; }
  auto begin() const noexcept { return entries_.begin(); }
  auto end() const noexcept { return entries_.end(); }

 private:
  std::vector<Entry> entries_;
  TextIndex index_;
};

// A text-to-text map with its JSON object form.
class OrderedTextMap : public OrderedMap<std::string> {
 public:
  // A JSON object of the pairs in insertion order.
  Value to_value() const {
    Value out = Value::object();
    auto& members = static_cast<Value::object_t::Container&>(out.get_ref<Value::object_t&>());
    members.reserve(size());
    for (const auto& [k, v] : entries()) members.emplace_back(k, Value(v));
    return out;
  }
};

// Builds a JSON object key by key in linear time: keys are looked up through
// an index instead of the object's own linear search. A repeated key keeps its
// first place and takes the new value.
class ObjectBuilder {
 public:
  ObjectBuilder() : value_(Value::object()) {}
  Value& set(std::string_view key, Value v) {
    auto& members = static_cast<Value::object_t::Container&>(value_.get_ref<Value::object_t&>());
    auto it = index_.find(key);
    if (it != index_.end()) {
      members[it->second].second = std::move(v);
      return members[it->second].second;
    }
    index_.emplace(std::string(key), members.size());
    members.emplace_back(std::string(key), std::move(v));
    return members.back().second;
  }
  // Null when absent; valid until the next insertion.
  Value* find(std::string_view key) {
    auto it = index_.find(key);
    if (it == index_.end()) return nullptr;
    auto& members = static_cast<Value::object_t::Container&>(value_.get_ref<Value::object_t&>());
    return &members[it->second].second;
  }
  // The finished object; the builder is left empty.
  Value take() {
    index_.clear();
    Value out = std::move(value_);
    value_ = Value::object();
    return out;
  }

 private:
  Value value_;
  TextIndex index_;
};

}  // namespace vesk::py

// List helpers: removal of repeated elements (keeping the order of first occurrence) and the split of a
// text into a list.
#pragma once

#include <functional>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

#include "json/json.h"

namespace service::array {

// The pieces of `s` between each `sep`, empty ones included: "a,,b" gives "a", "", "b"; "" gives "".
std::vector<std::string> Split(std::string_view s, char sep);

// The elements in their order, each only at its first occurrence. Elements are told apart by `hash` and
// `eq` in one pass, so a list of 100,000 ids costs no comparison of every pair.
template <class T, class Hash = std::hash<T>, class Eq = std::equal_to<T>>
std::vector<T> RemoveDuplicates(const std::vector<T>& list, Hash hash = {}, Eq eq = {}) {
  auto h = [&hash](const T* e) { return hash(*e); };
  auto same = [&eq](const T* a, const T* b) { return eq(*a, *b); };
  std::unordered_set<const T*, decltype(h), decltype(same)> seen(list.size(), h, same);
  std::vector<T> out;
  out.reserve(list.size());
  for (const auto& e : list) {
    if (seen.insert(&e).second) out.push_back(e);
  }
  return out;
}

// For a JSON list: numbers compare by their values (1 and 1.0 are one element, 1 and "1" are two, 2^53
// and 2^53 + 1 are two). A list that holds a list or a map is returned unchanged; anything that is not
// a list as well.
json::Value RemoveDuplicates(const json::Value& list);

}  // namespace service::array

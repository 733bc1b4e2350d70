// The in-memory entry of the caches whose readers choose the type they decode into (table records,
// worksheet definitions): the value decoded for the read that stored it, shared read-only with every
// later reader that can hold it, and the JSON text beside it for readers of another type.
#pragma once

#include <array>
#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <type_traits>
#include <typeindex>
#include <typeinfo>
#include <unordered_map>
#include <vector>

#include <fmt/format.h>

#include "errors/errors.h"
#include "json/json.h"

namespace service::cache {

struct SharedEntry {
  std::shared_ptr<const void> Data;
  std::type_index type = typeid(void);                 // of *Data
  std::string name;                                    // of Data's type, as the reuse test compares it
  std::function<json::Result<json::Value>()> toValue;  // Data as a generic value
  std::string Bs;
};

namespace detail {

template <class T>
struct StripList {
  using type = T;
};
template <class U, class A>
struct StripList<std::vector<U, A>> {
  using type = U;
};
template <class U, size_t N>
struct StripList<std::array<U, N>> {
  using type = U;
};

template <class T>
struct Unnamed : std::false_type {};
template <>
struct Unnamed<json::Value> : std::true_type {};
template <class... A>
struct Unnamed<std::map<A...>> : std::true_type {};
template <class... A>
struct Unnamed<std::unordered_map<A...>> : std::true_type {};
template <class... A>
struct Unnamed<std::vector<A...>> : std::true_type {};
template <class U, size_t N>
struct Unnamed<std::array<U, N>> : std::true_type {};

// Maps, lists and generic values all share the empty name; one level of list is looked through.
template <class T>
std::string ReuseName() {
  using U = typename StripList<T>::type;
  if constexpr (Unnamed<U>::value) {
    return {};
  } else {
    return typeid(U).name();
  }
}

}  // namespace detail

// The reuse test: the stored value goes to a reader whose type has the same name and can hold it (the
// same type, or a generic value reading a map or list). False: decode `Bs` instead.
template <class T>
bool Reuse(const SharedEntry& e, std::shared_ptr<const T>& out) {
  if (e.name != detail::ReuseName<T>()) return false;
  if (e.type == std::type_index(typeid(T))) {
    out = std::static_pointer_cast<const T>(e.Data);
    return true;
  }
  if constexpr (std::is_same_v<T, json::Value>) {
    if (e.toValue) {
      if (auto v = e.toValue()) {
        out = std::make_shared<const json::Value>(std::move(*v));
        return true;
      }
    }
  }
  return false;
}

template <class T>
std::shared_ptr<const SharedEntry> MakeEntry(std::shared_ptr<const T> data, std::string bs) {
  auto entry = std::make_shared<SharedEntry>();
  entry->type = typeid(T);
  entry->name = detail::ReuseName<T>();
  entry->toValue = [data]() -> json::Result<json::Value> { return json::ToValue(*data); };
  entry->Data = std::move(data);
  entry->Bs = std::move(bs);
  return entry;
}

// Memory first (the stored value, or a decode of its JSON for a reader of another type), then `fetch`,
// which reads on, decodes the bytes it found with the decoder it is given and answers them; the
// decoded value and the bytes are then stored under `key` for `ttl`. `memoryDecodeText` formats a
// failed decode of a stored entry.
template <class T, class MC, class Fetch>
errors::Result<std::string> ReadShared(MC& mc, const std::string& key, std::chrono::system_clock::duration ttl,
                                       const char* memoryDecodeText, Fetch&& fetch, std::shared_ptr<const T>& result) {
  if (auto hit = mc.Get(key); hit && *hit) {
    const SharedEntry& e = **hit;
    if (Reuse(e, result)) return e.Bs;
    auto fresh = std::make_shared<T>();
    if (auto err = json::Unmarshal(e.Bs, *fresh)) {
      return errors::Fail(errors::Plain(fmt::format(fmt::runtime(memoryDecodeText), errors::Text(err))));
    }
    result = std::move(fresh);
    return e.Bs;
  }
  std::shared_ptr<T> fresh;
  errors::Result<std::string> bs = fetch([&](const std::string& bytes) -> errors::Error {
    auto v = std::make_shared<T>();
    if (auto err = json::Unmarshal(bytes, *v)) return err;
    fresh = std::move(v);
    return nullptr;
  });
  if (!bs) return bs;
  std::shared_ptr<const T> held = fresh;
  mc.Set(key, MakeEntry(held, *bs), ttl);
  result = std::move(held);
  return bs;
}

}  // namespace service::cache

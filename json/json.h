// The service's JSON form, compatible with the platform's other services: record members in
// declaration order, map keys sorted, "<" ">" "&" escaped, shortest float text, omit-empty members,
// byte lists as Base64; decoding matches member names exactly, then without regard to case, and ignores
// unknown members. Invalid UTF-8 is replaced by U+FFFD both ways, never an error or a crash.
//
// Describe a record once, in its own namespace, after the type:
//   struct Item { std::string ID; int64_t Count = 0; std::optional<std::string> Note; };
//   JSON_FIELDS(Item, JF(ID, "id"), JF(Count, "count", json::kOmitEmpty), JF(Note, "note"))
// Supported members: bool, integers, floating point, std::string, std::vector, std::map/unordered_map
// with text (or integer) keys, std::optional and std::shared_ptr (null when empty), json::Value,
// json::Raw, json::Bytes (Base64), enums (as their number), other described records, and any type with
// a json::Codec specialization.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "errors/errors.h"

namespace json {

using errors::Error;
template <class T>
using Result = errors::Result<T>;

// An untyped JSON value (objects keep their keys sorted, so they encode like maps).
using Value = nlohmann::json;

// JSON text kept as it is: written unchanged (compacted), and decoded as the member's own text.
struct Raw {
  std::string text;
  bool operator==(const Raw&) const = default;
};
// Bytes written as Base64 text.
using Bytes = std::vector<uint8_t>;

// Member options.
enum Flags : unsigned {
  kNone = 0,
  kOmitEmpty = 1,  // left out when false, 0, empty text/list/map, empty optional/pointer, null value
  kString = 2,     // a number or boolean written as a JSON text ("5"), read back from one
  kEmbed = 4,      // the member's own members are written and read inline, as if declared here
};

// The JSON form of a type this package does not know (a time type, say), given by its own package:
//   template <> struct json::Codec<Celsius> {
//     static void Encode(json::Writer& w, const Celsius& c);         // writes exactly one value
//     static json::Error Decode(const json::Value& v, Celsius& c);   // gets null too
//     static bool IsEmpty(const Celsius& c);                          // optional: for kOmitEmpty
//     static constexpr const char* kName = "Celsius";                 // optional: for error texts
//   };
// Declare it before the first use of the type with this package. A specialization wins over the
// built-in forms; `Enable` allows partial specializations with std::enable_if_t.
template <class T, class Enable = void>
struct Codec;

class Writer;

// Encoding.
template <class T>
Result<std::string> Marshal(const T& v);
template <class T>
Result<std::string> MarshalIndent(const T& v, std::string_view prefix, std::string_view indent);
// Decoding: text that is not exactly one JSON document (empty text included) fails.
template <class T>
Error Unmarshal(std::string_view text, T& out);
Result<Value> Parse(std::string_view text);
// Between typed values and untyped ones.
template <class T>
Result<Value> ToValue(const T& v);
template <class T>
Error FromValue(const Value& v, T& out);
// Encodes src and decodes the text into dst.
template <class D, class S>
Error CopyByJson(D* dst, const S* src);
// The shortest decimal text that reads back as v, never with an exponent (1e21 is
// "1000000000000000000000", 1.2345678901234567e19 is "12345678901234567000"); v must be finite.
void AppendFloatText(std::string& out, double v);
// Re-indents compact JSON text.
std::string Indent(std::string_view compact, std::string_view prefix, std::string_view indent);

}  // namespace json

// The templates and the record description macros.
#include "json/json_impl.h"  // IWYU pragma: export

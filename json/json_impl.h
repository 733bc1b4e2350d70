// Templates behind json.h: the writer, the record descriptions and the typed encoder and decoder.
#pragma once

#include <algorithm>
#include <array>
#include <charconv>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <exception>
#include <limits>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <unordered_map>
#include <utility>
#include <vector>

namespace json {

// Appends JSON text to one buffer. Codec specializations write exactly one value with it. The
// first failure is kept (and the text is then thrown away by the caller).
class Writer {
 public:
  // The encoders append brackets, commas and member keys here directly, so whoever uses it must
  // keep the text well formed. The reference names the string object itself and stays valid while
  // nested values grow the buffer.
  std::string& Out() { return out_; }
  void Null() { out_.append("null", 4); }
  void Bool(bool b) { b ? out_.append("true", 4) : out_.append("false", 5); }
  void Int(int64_t v);
  void Uint(uint64_t v);
  void Double(double v);  // NaN and infinities fail
  void Float(float v);    // shortest text that reads back as the same float
  void String(std::string_view s);
  void Base64(const Bytes& b);
  void RawText(std::string_view text);  // checked and compacted; empty text is null
  void Untyped(const Value& v);
  // Encodes any supported type through the same dispatch as Marshal, so a Codec can hand on a
  // nested value and have it count as the one value it must write.
  template <class T>
  void Write(const T& v);

  // Encoding does not stop at a failure: the callers go on appending, and a later error is dropped
  // because the first one is already set.
  void Fail(Error e) {
    if (!err_) err_ = std::move(e);
  }
  const Error& error() const { return err_; }
  // Moves the buffer out, so the writer's text must not be relied on afterwards.
  std::string Take() { return std::move(out_); }

 private:
  std::string out_;
  Error err_;
};

namespace detail {

// ---- record descriptions -------------------------------------------------------------------------

template <class C, class M>
struct FieldDesc {
  M C::*mp;
  const char* name;
  unsigned flags;
};

// An empty name counts as no name: JF(Count, "", json::kOmitEmpty) keeps "Count", the text the
// macro made from the member's own identifier.
constexpr const char* NameOr(const char* name, const char* dflt) { return name && *name ? name : dflt; }

template <class C, class M>
constexpr FieldDesc<C, M> MakeField(M C::*mp, const char* dflt) {
  return {mp, dflt, 0};
}
template <class C, class M>
constexpr FieldDesc<C, M> MakeField(M C::*mp, const char* dflt, const char* name) {
  return {mp, NameOr(name, dflt), 0};
}
template <class C, class M>
constexpr FieldDesc<C, M> MakeField(M C::*mp, const char* dflt, const char* name, unsigned flags) {
  return {mp, NameOr(name, dflt), flags};
}
// Lets JF(Count, json::kOmitEmpty) give flags without a name. The overloads are told apart by the
// type of the third argument, text or number.
template <class C, class M>
constexpr FieldDesc<C, M> MakeField(M C::*mp, const char* dflt, unsigned flags) {
  return {mp, dflt, flags};
}

// The described members, each in a base of its own index: far lighter to build than a std::tuple of as
// many members, and every file that includes a record's header builds its description.
template <size_t I, class F>
struct FieldSlot {
  F field;
};
template <class Seq, class... F>
struct FieldPack;
// Inherits one slot for each index, so two members of the same type still have distinct bases.
// kSize is the number of JF entries, with an embedded record counted as one.
template <size_t... I, class... F>
struct FieldPack<std::index_sequence<I...>, F...> : FieldSlot<I, F>... {
  static constexpr size_t kSize = sizeof...(F);
};
template <size_t I, class F>
constexpr const F& Get(const FieldSlot<I, F>& s) {
  return s.field;
}

template <class... F>
struct FieldList {
  const char* type;
  FieldPack<std::index_sequence_for<F...>, F...> list;
};
// The inner braces initialize one FieldSlot base each, in the order of the JF entries, and that
// order becomes the order of the members in the text.
template <class... F>
constexpr FieldList<F...> MakeFields(const char* type, F... f) {
  return {type, {{f}...}};
}

// True when an unqualified JsonFields call accepts a const T*. The function is found through T's
// namespace, which is why JSON_FIELDS has to stand there. The null pointer only carries the type
// and is not read.
template <class T>
concept Described = requires {
  JsonFields(static_cast<const T*>(nullptr));
};

// The description as a compile-time constant, so member pointers and flags taken from it can steer
// templates and if constexpr.
template <class T>
inline constexpr auto kFields = JsonFields(static_cast<const T*>(nullptr));

// The primary Codec is declared but not defined, so this is false unless a specialization with a
// fitting Encode is visible. It is tested first in Encode, Decode, IsEmpty and TypeName, which is
// how a specialization wins over the built-in forms.
template <class T>
concept HasCodec = requires(Writer& w, const T& v) {
  Codec<T>::Encode(w, v);
};

// ---- type classes ---------------------------------------------------------------------------------

template <class T>
struct IsVector : std::false_type {};
template <class E, class A>
struct IsVector<std::vector<E, A>> : std::true_type {};
template <class T>
struct IsArray : std::false_type {};
template <class E, size_t N>
struct IsArray<std::array<E, N>> : std::true_type {};
template <class T>
struct IsOptional : std::false_type {};
template <class E>
struct IsOptional<std::optional<E>> : std::true_type {};
template <class T>
struct IsShared : std::false_type {};
template <class E>
struct IsShared<std::shared_ptr<E>> : std::true_type {};
template <class T>
struct IsMap : std::false_type {};
template <class K, class V, class C, class A>
struct IsMap<std::map<K, V, C, A>> : std::true_type {};
template <class K, class V, class H, class E, class A>
struct IsMap<std::unordered_map<K, V, H, E, A>> : std::true_type {};
// Maps whose own order is the byte order of their text keys.
template <class T>
struct IsSortedTextMap : std::false_type {};
// std::string compares its characters as unsigned bytes, the same order that EncodeMap's sort
// gives, so these maps can be written straight through. A map with another comparator, such as
// std::greater, does not match and is sorted first.
template <class V, class A>
struct IsSortedTextMap<std::map<std::string, V, std::less<std::string>, A>> : std::true_type {};
template <class V, class A>
struct IsSortedTextMap<std::map<std::string, V, std::less<>, A>> : std::true_type {};

// std::optional names its content value_type while std::shared_ptr names it element_type; this
// gives TypeName one spelling for both.
template <class T>
struct Pointee {
  using type = typename T::value_type;
};
template <class E>
struct Pointee<std::shared_ptr<E>> {
  using type = E;
};

// Whether an int64_t or uint64_t value fits T.
template <class T, class U>
constexpr bool InRange(U u) {
  using L = std::numeric_limits<T>;
  // The branches keep each comparison within one signedness, because comparing mixed types would
  // convert a negative number into a huge unsigned one.
  if constexpr (std::is_signed_v<U>) {
    if constexpr (std::is_signed_v<T>) {
      return u >= static_cast<int64_t>(L::min()) && u <= static_cast<int64_t>(L::max());
    } else {
      // The sign is tested before the cast: -1 cast to uint64_t is 2^64-1, which would pass as a
      // valid uint64_t.
      return u >= 0 && static_cast<uint64_t>(u) <= static_cast<uint64_t>(L::max());
    }
  } else {
    // Only the upper bound matters for an unsigned source: 200 does not fit int8_t, whose maximum
    // is 127, but fits uint8_t.
    return u <= static_cast<uint64_t>(L::max());
  }
}

// Leaves out bool, which the language counts as an integral type but which is true or false in
// JSON.
template <class T>
inline constexpr bool kIsInteger = std::is_integral_v<T> && !std::is_same_v<T, bool>;
template <class T>
inline constexpr bool kIsText = std::is_same_v<T, std::string> || std::is_same_v<T, std::string_view> ||
                                std::is_same_v<T, const char*> || std::is_same_v<T, char*>;

template <class>
inline constexpr bool kAlwaysFalse = false;

// ---- decoding state --------------------------------------------------------------------------------

struct DecodeState {
  // Decoding goes on after a failure, so the members that do fit are still filled in; only the
  // first error is reported.
  Error first;
  const char* record = nullptr;  // innermost record being decoded
  // Only records add to it, not list positions or map keys: a bad "count" in an element of the
  // list "items" has the path "items.count".
  std::string path;              // member names from the outermost record, joined by "."

  void Fail(Error e) {
    if (!first) first = std::move(e);
  }
  // "json: cannot unmarshal <what> into Go ... of type <type>"
  void Mismatch(std::string_view what, const std::string& type);
  void MismatchKind(const Value& j, const std::string& type);    // what = the JSON kind
  void MismatchNumber(const Value& j, const std::string& type);  // what = "number <text>"
};

// ---- non-template helpers (json.cpp) ---------------------------------------------------------------

std::string IntTypeName(bool is_signed, size_t bytes);
Error DecodeBase64(std::string_view text, Bytes& out);
bool EqualFold(std::string_view a, std::string_view b);  // equal ignoring ASCII case
bool FoldLess(std::string_view a, std::string_view b);   // ordered ignoring ASCII case
std::string IntKeyText(int64_t v);
std::string UintKeyText(uint64_t v);
bool ParseIntKey(std::string_view s, int64_t& v);
bool ParseUintKey(std::string_view s, uint64_t& v);
std::string EncodeUntyped(const Value& v);  // our text of an untyped value (Raw's decoded text)
void AppendQuotedString(std::string& out, std::string_view s);

using EncodeFn = void (*)(Writer&, const void*, unsigned);
using EmptyFn = bool (*)(const void*);
using DecodeFn = void (*)(const Value&, void*, unsigned, DecodeState&);
using SubFn = void* (*)(void*);

struct FieldInfo {
  // Points to text that is not owned here. The names come from string literals in the
  // descriptions, which live as long as the program.
  const char* name = "";
  std::string key;  // the quoted name and ':'
  unsigned flags = 0;
  // These three functions take the address of the record that declares the member, not of the
  // outermost one. Follow path from the outer record first, then pass the resulting pointer.
  EncodeFn encode = nullptr;
  EmptyFn empty = nullptr;
  DecodeFn decode = nullptr;
  std::vector<SubFn> path;  // from the record to the embedded record holding the member
  bool fold_first = true;   // no earlier member's name folds to its name
};

struct RecordInfo {
  const char* name = "";
  std::vector<FieldInfo> fields;
};

// The member of an object that decodes into f: the exact name, else a name that folds to f's and is
// no other member's exact name (only for the first member of names that fold together).
const Value* FindField(const Value::object_t& obj, const RecordInfo& info, const FieldInfo& f);
// The member that the object's name k decodes into, or none.
const FieldInfo* FieldOf(const RecordInfo& info, std::string_view k);

// The document order of the names of the objects in which two names fold together (by the address
// of their member map), kept while a text is decoded into typed values: such members are applied in
// document order, so the last of them wins.
struct KeyOrder {
  // The keys are addresses inside one parsed document, so the entries mean something only while
  // that document lives unchanged. DecodeRecord looks up each listed name without checking the
  // result, so every listed name must be present in its object.
  std::unordered_map<const Value::object_t*, std::vector<const std::string*>> objects;
};
Result<Value> ParseOrdered(std::string_view text, KeyOrder& order);
// Null when no object of the text being decoded needs its document order. Being per thread, it
// keeps decodings that run at the same time from seeing each other's addresses.
extern thread_local const KeyOrder* tl_key_order;

FieldInfo MakeFieldInfo(const char* name, unsigned flags, EncodeFn e, EmptyFn m, DecodeFn d);
void AddEmbedded(std::vector<FieldInfo>& all, const RecordInfo& sub, SubFn to_sub);
// Go's rule for names that occur more than once: the shallowest wins, a tie drops them all.
RecordInfo Resolve(const char* name, std::vector<FieldInfo> all);

template <class T>
const RecordInfo& Info();

// ---- type names for decoding errors ----------------------------------------------------------------

template <class T>
std::string TypeName() {
  // Builds the name recursively: std::map<std::string, std::vector<std::string>> gives
  // "map[string][]string". Optionals and shared pointers add nothing of their own, and an enum is
  // named as its underlying integer.
  if constexpr (HasCodec<T>) {
    if constexpr (requires { Codec<T>::kName; }) {
      return std::string(Codec<T>::kName);
    } else {
      return "value";
    }
  } else if constexpr (std::is_same_v<T, bool>) {
    return "bool";
  } else if constexpr (std::is_enum_v<T>) {
    return TypeName<std::underlying_type_t<T>>();
  } else if constexpr (std::is_integral_v<T>) {
    return IntTypeName(std::is_signed_v<T>, sizeof(T));
  } else if constexpr (std::is_same_v<T, float>) {
    return "float32";
  } else if constexpr (std::is_floating_point_v<T>) {
    return "float64";
  } else if constexpr (std::is_same_v<T, std::string>) {
    return "string";
  } else if constexpr (std::is_same_v<T, Value>) {
    return "interface {}";
  } else if constexpr (std::is_same_v<T, Raw>) {
    return "json.Raw";
  } else if constexpr (IsOptional<T>::value || IsShared<T>::value) {
    // remove_cv makes std::shared_ptr<const T> report the same name as std::shared_ptr<T>.
    return TypeName<std::remove_cv_t<typename Pointee<T>::type>>();
  } else if constexpr (IsVector<T>::value) {
    return "[]" + TypeName<typename T::value_type>();
  } else if constexpr (IsArray<T>::value) {
    // appended piece by piece: the sum of texts trips GCC 12's -Wrestrict on the library's own copy
    std::string s = "[";
    s.append(std::to_string(std::tuple_size_v<T>)).append("]").append(TypeName<typename T::value_type>());
    return s;
  } else if constexpr (IsMap<T>::value) {
    return "map[" + TypeName<typename T::key_type>() + "]" + TypeName<typename T::mapped_type>();
  } else if constexpr (Described<T>) {
    return kFields<T>.type;
  } else {
    return "value";
  }
}

// ---- encoding --------------------------------------------------------------------------------------

template <class T>
void Encode(Writer& w, const T& v);

// Decides what kOmitEmpty leaves out. A described record is never empty, even with all its members
// empty, and neither is a type whose Codec has no IsEmpty.
template <class T>
bool IsEmpty(const T& v) {
  if constexpr (HasCodec<T>) {
    if constexpr (requires { Codec<T>::IsEmpty(v); }) {
      return Codec<T>::IsEmpty(v);
    } else {
      return false;
    }
  } else if constexpr (std::is_same_v<T, bool>) {
    return !v;
  } else if constexpr (std::is_arithmetic_v<T>) {
    // Negative zero equals 0 and so is empty too. NaN is not, so it reaches the writer and fails
    // there.
    return v == 0;
  } else if constexpr (std::is_enum_v<T>) {
    return static_cast<std::underlying_type_t<T>>(v) == 0;
  } else if constexpr (std::is_same_v<T, Value>) {
    return v.is_null();
  } else if constexpr (std::is_same_v<T, Raw>) {
    return v.text.empty();
  } else if constexpr (IsOptional<T>::value || IsShared<T>::value) {
    // Only the missing value is empty: an optional that holds 0 is still written as 0, which lets
    // a record tell "not given" from "zero".
    return !v;
  } else if constexpr (kIsText<T>) {
    return std::string_view(v).empty();
  } else if constexpr (IsVector<T>::value || IsArray<T>::value || IsMap<T>::value) {
    // A std::array has a fixed size, so it is empty only when that size is 0, whatever its
    // elements hold.
    return v.empty();
  } else {
    return false;
  }
}

template <class M>
void EncodeMap(Writer& w, const M& m) {
  using K = typename M::key_type;
  static_assert(std::is_same_v<K, std::string> || kIsInteger<K>, "json: map keys must be text or integers");
  std::string& out = w.Out();
  if (m.empty()) {
    out.append("{}", 2);
    return;
  }
  out.push_back('{');
  if constexpr (IsSortedTextMap<M>::value) {
    bool first = true;
    for (const auto& [k, v] : m) {
      if (!first) out.push_back(',');
      first = false;
      AppendQuotedString(out, k);
      out.push_back(':');
      Encode(w, v);
    }
  } else {
    // Other maps are sorted by the text of their keys, so the output does not depend on hash
    // order. Only pointers to the values are kept, which avoids copying them; the map must not
    // change until the loop below has ended.
    std::vector<std::pair<std::string, const typename M::mapped_type*>> items;
    items.reserve(m.size());
    for (const auto& [k, v] : m) {
      if constexpr (std::is_same_v<K, std::string>) {
        items.emplace_back(k, &v);
      } else if constexpr (std::is_signed_v<K>) {
        items.emplace_back(IntKeyText(k), &v);
      } else {
        items.emplace_back(UintKeyText(k), &v);
      }
    }
    // Integer keys are compared as text as well, not as numbers: the keys 2 and 10 come out as
    // "10", then "2".
    std::sort(items.begin(), items.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
    bool first = true;
    for (const auto& [k, v] : items) {
      if (!first) out.push_back(',');
      first = false;
      AppendQuotedString(out, k);
      out.push_back(':');
      Encode(w, *v);
    }
  }
  out.push_back('}');
}

template <class L>
void EncodeList(Writer& w, const L& l) {
  std::string& out = w.Out();
  out.push_back('[');
  bool first = true;
  // Naming the element type, not auto, makes std::vector<bool> work: its packed bits are turned
  // into a real bool before Encode picks a form by type.
  for (const typename L::value_type& e : l) {
    if (!first) out.push_back(',');
    first = false;
    Encode(w, e);
  }
  out.push_back(']');
}

template <class T>
void EncodeRecord(Writer& w, const T& v) {
  const RecordInfo& info = Info<T>();
  std::string& out = w.Out();
  out.push_back('{');
  bool first = true;
  for (const FieldInfo& f : info.fields) {
    const void* p = &v;
    // Each step turns the address of a record into that of the record embedded in it. The
    // functions take a non-const pointer because decoding shares them; here they only compute
    // addresses, so casting const away changes nothing.
    for (SubFn s : f.path) p = s(const_cast<void*>(p));
    // The test comes before the comma is written, so a left-out member leaves no stray comma, even
    // when it would have been the first.
    if ((f.flags & kOmitEmpty) && f.empty(p)) continue;
    if (!first) out.push_back(',');
    first = false;
    out.append(f.key);
    f.encode(w, p, f.flags);
  }
  out.push_back('}');
}

// The order of the cases matters: a Codec comes before all else, bool before the integers it also
// belongs to, and Bytes before the general list, or it would become an array of numbers.
template <class T>
void Encode(Writer& w, const T& v) {
  if constexpr (HasCodec<T>) {
    Codec<T>::Encode(w, v);
  } else if constexpr (std::is_same_v<T, bool>) {
    w.Bool(v);
  } else if constexpr (std::is_enum_v<T>) {
    // Encodes the underlying type, so an enum based on an unsigned type is written as unsigned.
    Encode(w, static_cast<std::underlying_type_t<T>>(v));
  } else if constexpr (std::is_integral_v<T>) {
    if constexpr (std::is_signed_v<T>) {
      w.Int(static_cast<int64_t>(v));
    } else {
      w.Uint(static_cast<uint64_t>(v));
    }
  } else if constexpr (std::is_same_v<T, float>) {
    w.Float(v);
  } else if constexpr (std::is_floating_point_v<T>) {
    w.Double(static_cast<double>(v));
  } else if constexpr (std::is_same_v<T, Value>) {
    w.Untyped(v);
  } else if constexpr (std::is_same_v<T, Raw>) {
    w.RawText(v.text);
  } else if constexpr (std::is_convertible_v<const T&, std::string_view>) {
    // Covers std::string, std::string_view and C strings. A C string must not be null, since
    // std::string_view would read through it.
    w.String(std::string_view(v));
  } else if constexpr (std::is_same_v<T, Bytes>) {
    w.Base64(v);
  } else if constexpr (IsOptional<T>::value || IsShared<T>::value) {
    if (v) {
      Encode(w, *v);
    } else {
      w.Null();
    }
  } else if constexpr (IsMap<T>::value) {
    EncodeMap(w, v);
  } else if constexpr (IsVector<T>::value || IsArray<T>::value) {
    EncodeList(w, v);
  } else if constexpr (Described<T>) {
    EncodeRecord(w, v);
  } else {
    static_assert(kAlwaysFalse<T>, "json: the type has no JSON form (describe it with JSON_FIELDS or a json::Codec)");
  }
}

// A member with kString: numbers and booleans inside a JSON text, a text quoted twice.
template <class T>
void EncodeString(Writer& w, const T& v) {
  if constexpr (HasCodec<T>) {
    // A Codec ignores kString and writes its usual form. DecodeString makes the same exception, so
    // the two stay in step.
    Encode(w, v);
  } else if constexpr (IsOptional<T>::value || IsShared<T>::value) {
    if (v) {
      EncodeString(w, *v);
    } else {
      // An empty optional is a bare null, not the text "null".
      w.Null();
    }
  } else if constexpr (std::is_same_v<T, std::string>) {
    // Quoted once into inner, then again as a whole: the text ab becomes "\"ab\"" in the output.
    std::string inner;
    AppendQuotedString(inner, v);
    w.String(inner);
  } else if constexpr (std::is_arithmetic_v<T> || std::is_enum_v<T>) {
    // Numbers and booleans contain nothing that needs escaping, so plain quotes around the usual
    // text are enough.
    w.Out().push_back('"');
    Encode(w, v);
    w.Out().push_back('"');
  } else {
    Encode(w, v);
  }
}

// ---- decoding --------------------------------------------------------------------------------------

template <class T>
void Decode(const Value& j, T& v, DecodeState& st);

template <class T>
void DecodeInteger(const Value& j, T& v, DecodeState& st) {
  // Must be tested before is_number_integer, which the library also answers with true for unsigned
  // values: 2^63 read as int64_t would turn negative.
  if (j.is_number_unsigned()) {
    uint64_t u = j.get<uint64_t>();
    if (InRange<T>(u)) {
      v = static_cast<T>(u);
    } else {
      st.MismatchNumber(j, TypeName<T>());
    }
  } else if (j.is_number_integer()) {
    int64_t i = j.get<int64_t>();
    // On a mismatch v keeps its old value: 300 for a uint8_t records an error and writes nothing.
    if (InRange<T>(i)) {
      v = static_cast<T>(i);
    } else {
      st.MismatchNumber(j, TypeName<T>());
    }
  } else if (j.is_number_float() && j.get<double>() == 0 && std::signbit(j.get<double>())) {
    v = 0;  // the number -0, which the parser keeps as a float to keep its sign
  } else if (j.is_number()) {
    // Any other number held as a float is refused, even with a whole value such as 1.0.
    st.MismatchNumber(j, TypeName<T>());
  } else {
    st.MismatchKind(j, TypeName<T>());
  }
}

// Out of a float's range only where a value would round to infinity: 3.4028235e+38, the encoder's
// text of the largest float, reads back as that float. Halfway between the largest float and 2^128.
inline constexpr double kFloatOverflow = 0x1.ffffffp127;

template <class T>
void DecodeFloat(const Value& j, T& v, DecodeState& st) {
  if (!j.is_number()) {
    st.MismatchKind(j, TypeName<T>());
    return;
  }
  double d = j.get<double>();
  if constexpr (std::is_same_v<T, float>) {
    // Written as a negated "less than" so that NaN is refused as well. The check must precede the
    // cast below, which could not represent a larger value as a finite float.
    if (!(std::fabs(d) < kFloatOverflow)) {
      st.MismatchNumber(j, TypeName<T>());
      return;
    }
  }
  v = static_cast<T>(d);
}

template <class M>
void DecodeMap(const Value& j, M& m, DecodeState& st) {
  using K = typename M::key_type;
  using V = typename M::mapped_type;
  if (!j.is_object()) {
    st.MismatchKind(j, TypeName<M>());
    return;
  }
  // Entries already in m stay unless the object has the same key, so decoding into a filled map
  // merges the two.
  for (const auto& [key, val] : j.get_ref<const Value::object_t&>()) {
    K k{};
    if constexpr (std::is_same_v<K, std::string>) {
      k = key;
    } else if constexpr (std::is_signed_v<K>) {
      int64_t i = 0;
      if (!ParseIntKey(key, i) || !InRange<K>(i)) {
        st.Mismatch("number " + key, TypeName<K>());
        // Skips only this entry; the error is recorded and the rest of the object is still
        // decoded.
        continue;
      }
      k = static_cast<K>(i);
    } else {
      uint64_t u = 0;
      if (!ParseUintKey(key, u) || !InRange<K>(u)) {
        st.Mismatch("number " + key, TypeName<K>());
        continue;
      }
      k = static_cast<K>(u);
    }
    // Starts from a fresh value, so an existing entry is replaced whole and none of its old
    // members survive. An element that fails to decode is still stored, with whatever was filled
    // in.
    V elem{};
    Decode(val, elem, st);
    m.insert_or_assign(std::move(k), std::move(elem));
  }
}

template <class L>
void DecodeList(const Value& j, L& l, DecodeState& st) {
  if (!j.is_array()) {
    st.MismatchKind(j, TypeName<L>());
    return;
  }
  const auto& arr = j.get_ref<const Value::array_t&>();
  using E = typename L::value_type;
  if constexpr (IsArray<L>::value) {
    // A fixed array takes what fits: surplus elements are ignored and missing ones reset. For
    // [1,2] a std::array<int, 3> ends as 1, 2, 0. The first elements are decoded in place, over
    // their old contents.
    for (size_t i = 0; i < l.size(); ++i) {
      if (i < arr.size()) {
        Decode(arr[i], l[i], st);
      } else {
        l[i] = E{};
      }
    }
  } else {
    l.clear();
    l.reserve(arr.size());
    for (const Value& e : arr) {
      if constexpr (std::is_same_v<E, bool>) {
        // std::vector<bool> has no bool to refer to inside it, so the element is decoded into a
        // local and then added.
        bool b = false;
        Decode(e, b, st);
        l.push_back(b);
      } else {
        // Added before decoding, so a bad element keeps its place with its default value:
        // [1,"x",3] into a vector of int gives 1, 0, 3 and an error.
        l.emplace_back();
        Decode(e, l.back(), st);
      }
    }
  }
}

template <class T>
void DecodeRecord(const Value& j, T& v, DecodeState& st) {
  if (!j.is_object()) {
    st.MismatchKind(j, TypeName<T>());
    return;
  }
  // Members that the object lacks are not touched, so v keeps their earlier values or the defaults
  // from its declaration.
  const RecordInfo& info = Info<T>();
  const auto& obj = j.get_ref<const Value::object_t&>();
  auto apply = [&](const FieldInfo& f, const Value& m) {
    void* p = &v;
    for (SubFn s : f.path) p = s(p);
    // Saved and put back below, because decoding f may enter further records that set their own
    // name and extend the path. Without this the next member's error would name the wrong record.
    const char* saved_record = st.record;
    size_t saved_len = st.path.size();
    st.record = info.name;
    if (!st.path.empty()) st.path.push_back('.');
    st.path.append(f.name);
    // p now points to the record that declares the member, which may be embedded several levels
    // down; the pointer must match the type FieldOps casts it back to.
    f.decode(m, p, f.flags, st);
    st.record = saved_record;
    st.path.resize(saved_len);
  };
  // The parsed object is sorted and has lost the order of the text. Where names fold together, the
  // loop follows the recorded order: with a single member "id", {"id":1,"ID":2} ends with 2
  // although "ID" sorts first.
  if (tl_key_order != nullptr) {
    if (auto it = tl_key_order->objects.find(&obj); it != tl_key_order->objects.end()) {
      for (const std::string* k : it->second) {
        if (const FieldInfo* f = FieldOf(info, *k)) apply(*f, obj.find(*k)->second);
      }
      return;
    }
  }
  // The usual path goes by the described members, not by the object's names, so unknown names are
  // passed over without being looked at.
  for (const FieldInfo& f : info.fields) {
    if (const Value* m = FindField(obj, info, f)) apply(f, *m);
  }
}

template <class T>
void Decode(const Value& j, T& v, DecodeState& st) {
  if constexpr (HasCodec<T>) {
    // A Codec, an untyped value and Raw are handled before the null test further down, so they
    // receive null like any other value.
    if (Error e = Codec<T>::Decode(j, v)) st.Fail(std::move(e));
  } else if constexpr (std::is_same_v<T, Value>) {
    v = j;
  } else if constexpr (std::is_same_v<T, Raw>) {
    // The text is rebuilt from the parsed value, so spacing in the document is not kept; a null
    // becomes the text null, not empty text.
    v.text = EncodeUntyped(j);
  } else if constexpr (IsOptional<T>::value) {
    if (j.is_null()) {
      v.reset();
    } else {
      // A present value is kept and decoded into, so members that the text does not mention
      // survive in it.
      if (!v) v.emplace();
      Decode(j, *v, st);
    }
  } else if constexpr (IsShared<T>::value) {
    using E = std::remove_cv_t<typename T::element_type>;
    if (j.is_null()) {
      v.reset();
    } else {
      // Works on a copy and then replaces the pointer, so other owners of the old object do not
      // see it change. Members that the text lacks carry over from the copy. It also allows a
      // pointer to const, which could not be written through.
      auto n = v ? std::make_shared<E>(*v) : std::make_shared<E>();
      Decode(j, *n, st);
      v = std::move(n);
    }
  } else if constexpr (IsVector<T>::value || IsMap<T>::value) {
    if (j.is_null()) {
      // Null empties a list or map, while an empty object leaves the map's present entries in
      // place.
      v.clear();
    } else if constexpr (std::is_same_v<T, Bytes>) {
      if (j.is_string()) {
        // Bytes also accept an array of numbers, through DecodeList below.
        if (Error e = DecodeBase64(j.get_ref<const std::string&>(), v)) st.Fail(std::move(e));
      } else {
        DecodeList(j, v, st);
      }
    } else if constexpr (IsMap<T>::value) {
      DecodeMap(j, v, st);
    } else {
      DecodeList(j, v, st);
    }
  } else if (j.is_null()) {
    // null leaves other kinds as they are
  } else if constexpr (std::is_same_v<T, bool>) {
    if (j.is_boolean()) {
      v = j.get<bool>();
    } else {
      st.MismatchKind(j, TypeName<T>());
    }
  } else if constexpr (std::is_enum_v<T>) {
    auto u = static_cast<std::underlying_type_t<T>>(v);
    DecodeInteger(j, u, st);  // unchanged on failure
    v = static_cast<T>(u);
  } else if constexpr (std::is_integral_v<T>) {
    DecodeInteger(j, v, st);
  } else if constexpr (std::is_floating_point_v<T>) {
    DecodeFloat(j, v, st);
  } else if constexpr (std::is_same_v<T, std::string>) {
    if (j.is_string()) {
      v = j.get_ref<const std::string&>();
    } else {
      st.MismatchKind(j, TypeName<T>());
    }
  } else if constexpr (IsArray<T>::value) {
    DecodeList(j, v, st);
  } else if constexpr (Described<T>) {
    DecodeRecord(j, v, st);
  } else {
    static_assert(kAlwaysFalse<T>, "json: the type has no JSON form (describe it with JSON_FIELDS or a json::Codec)");
  }
}

Error StringTagError(const Value& j, const std::string& type);

// A member with kString: the value comes inside a JSON text.
template <class T>
void DecodeString(const Value& j, T& v, DecodeState& st) {
  if constexpr (IsOptional<T>::value) {
    // Both a bare null and the text "null" empty the optional; without the second test the text
    // would create a value and leave it at its default.
    if (j.is_null() || (j.is_string() && j.get_ref<const std::string&>() == "null")) {
      v.reset();
    } else {
      if (!v) v.emplace();
      DecodeString(j, *v, st);
    }
  } else if constexpr (IsShared<T>::value) {
    using E = std::remove_cv_t<typename T::element_type>;
    if (j.is_null()) {
      v.reset();
    } else {
      auto n = v ? std::make_shared<E>(*v) : std::make_shared<E>();
      DecodeString(j, *n, st);
      v = std::move(n);
    }
  } else if constexpr (!HasCodec<T> &&
                       (std::is_same_v<T, std::string> || std::is_arithmetic_v<T> || std::is_enum_v<T>)) {
    // A null, bare or as the text "null" below, leaves the member as it is and is no error.
    if (j.is_null()) return;
    if (!j.is_string()) {
      st.Fail(StringTagError(j, TypeName<T>()));
      return;
    }
    // The text holds exactly one literal, nothing around it: " 1" and "1 " are refused.
    const std::string& t = j.get_ref<const std::string&>();
    if (t == "null") return;
    if constexpr (std::is_same_v<T, std::string>) {
      // Both quotes are checked before parsing, so spaces around the inner text are refused and
      // not skipped by the parser. The size test keeps a lone quote from counting as both ends. A
      // text that fails the check becomes a null value, which the next test turns into the error.
      auto inner = t.size() >= 2 && t.front() == '"' && t.back() == '"' ? Parse(t) : Result<Value>(Value());
      if (!inner || !inner->is_string()) {
        st.Fail(StringTagError(j, TypeName<T>()));
        return;
      }
      v = inner->template get<std::string>();
    } else if constexpr (std::is_same_v<T, bool>) {
      if (t == "true" || t == "false") {
        v = t == "true";
      } else {
        st.Fail(StringTagError(j, TypeName<T>()));
      }
    } else {
      // The first character picks the error: "abc" or "+5" is no number literal at all, while "5x"
      // starts like one and is reported below as a number that does not fit.
      if (t.empty() || (t.front() != '-' && (t.front() < '0' || t.front() > '9'))) {
        st.Fail(StringTagError(j, TypeName<T>()));
        return;
      }
      const char* end = t.data() + t.size();
      if constexpr (std::is_floating_point_v<T>) {
        double d = 0;
        auto r = std::from_chars(t.data(), end, d);
        // The parse must reach the end of the text, so "5x" fails although from_chars reads the 5.
        bool bad = r.ec != std::errc() || r.ptr != end;
        if constexpr (std::is_same_v<T, float>) bad = bad || !(std::fabs(d) < kFloatOverflow);
        if (bad) {
          st.Mismatch("number " + t, TypeName<T>());
          return;
        }
        v = static_cast<T>(d);
      } else {
        using I = typename std::conditional_t<std::is_enum_v<T>, std::underlying_type<T>, std::type_identity<T>>::type;
        using W = std::conditional_t<std::is_signed_v<I>, int64_t, uint64_t>;
        // Parsed at 64 bits and then narrowed by a range check, which works for enums and every
        // integer width alike: "300" parses well but is refused for uint8_t, and "1.5" stops at
        // the point and is refused too.
        W w = 0;
        auto r = std::from_chars(t.data(), end, w);
        if (r.ec != std::errc() || r.ptr != end || !InRange<I>(w)) {
          st.Mismatch("number " + t, TypeName<T>());
          return;
        }
        v = static_cast<T>(w);
      }
    }
  } else {
    Decode(j, v, st);
  }
}

// ---- per-member operations -------------------------------------------------------------------------

template <class T, size_t I>
struct FieldOps {
  // The member pointer is a compile-time constant, so each member gets functions of its own whose
  // addresses fit the untyped table in FieldInfo.
  static constexpr auto mp = Get<I>(kFields<T>.list).mp;
  using M = std::remove_cvref_t<decltype(std::declval<T&>().*mp)>;

  static void Encode(Writer& w, const void* rec, unsigned flags) {
    // rec must be the address of a T exactly; nothing checks this at run time.
    const M& m = static_cast<const T*>(rec)->*mp;
    if (flags & kString) {
      EncodeString(w, m);
    } else {
      detail::Encode(w, m);
    }
  }
  static bool Empty(const void* rec) { return IsEmpty(static_cast<const T*>(rec)->*mp); }
  static void Decode(const Value& j, void* rec, unsigned flags, DecodeState& st) {
    M& m = static_cast<T*>(rec)->*mp;
    if (flags & kString) {
      DecodeString(j, m, st);
    } else {
      detail::Decode(j, m, st);
    }
  }
  // The step that FieldInfo::path stores for an embedded record: it only adds the member's offset.
  static void* Sub(void* rec) { return &(static_cast<T*>(rec)->*mp); }
};

template <class T, size_t I>
void AddField(std::vector<FieldInfo>& all) {
  using Ops = FieldOps<T, I>;
  constexpr auto desc = Get<I>(kFields<T>.list);
  // Only a described record held by value is embedded. An optional or pointer with kEmbed falls
  // through and stays an ordinary member under its own name.
  if constexpr (Described<typename Ops::M> && (desc.flags & kEmbed) != 0) {
    // Takes the finished member list of the embedded record, so records embedded inside it have
    // already been flattened.
    AddEmbedded(all, Info<typename Ops::M>(), &Ops::Sub);
  } else {
    all.push_back(MakeFieldInfo(desc.name, desc.flags, &Ops::Encode, &Ops::Empty, &Ops::Decode));
  }
}

template <class T, size_t... I>
RecordInfo BuildInfo(std::index_sequence<I...>) {
  std::vector<FieldInfo> all;
  // Room for the direct members only; an embedded record may add several, and then the vector
  // grows.
  all.reserve(sizeof...(I));
  (AddField<T, I>(all), ...);
  return Resolve(kFields<T>.type, std::move(all));
}

template <class T>
const RecordInfo& Info() {
  // Built once per type at the first use, and the language makes that safe when several threads
  // arrive together. Building takes the addresses of the member functions without calling them, so
  // a record that holds a list of its own type does not enter its own initialization again.
  static const RecordInfo info = BuildInfo<T>(std::make_index_sequence<decltype(kFields<T>.list)::kSize>{});
  return info;
}

Result<std::string> Finish(Writer& w);
Error ExceptionError(const std::exception& e);
bool ValidUtf8(std::string_view s);

}  // namespace detail

template <class T>
void Writer::Write(const T& v) {
  detail::Encode(*this, v);
}

template <class T>
Result<std::string> Marshal(const T& v) {
  Writer w;
  try {
    // Inside the try because allocating may throw as well.
    w.Out().reserve(256);
    detail::Encode(w, v);
  } catch (const std::exception& e) {  // from a Codec or the allocator: never past this call
    return errors::Fail(detail::ExceptionError(e));
  }
  return detail::Finish(w);
}

template <class T>
Result<std::string> MarshalIndent(const T& v, std::string_view prefix, std::string_view indent) {
  auto text = Marshal(v);
  if (!text) return text;
  return Indent(*text, prefix, indent);
}

template <class T>
Error FromValue(const Value& v, T& out) {
  detail::DecodeState st;
  try {
    detail::Decode(v, out, st);
  } catch (const std::exception& e) {
    st.Fail(detail::ExceptionError(e));
  }
  // The move is spelled out because st.first is a member, which a return statement would otherwise
  // copy.
  return std::move(st.first);
}

template <class T>
Error Unmarshal(std::string_view text, T& out) {
  if constexpr (std::is_same_v<T, Value>) {
    auto v = Parse(text);
    // For an untyped target out is assigned only after the whole text has parsed, so a syntax
    // error leaves it untouched.
    if (!v) return std::move(v.error());
    out = std::move(*v);
    return nullptr;
  } else {
    detail::KeyOrder order;
    auto v = detail::ParseOrdered(text, order);
    if (!v) return std::move(v.error());
    // Saves the pointer before the next line replaces it and restores it on every way out. A Codec
    // may call Unmarshal while an outer text is being decoded, and the outer decoding then goes on
    // with its own order. Declared after v and order, it is destroyed before them, so the pointer
    // does not outlive what it refers to.
    struct Scope {
      const detail::KeyOrder* saved = detail::tl_key_order;
      ~Scope() { detail::tl_key_order = saved; }
    } scope;
    // Set to null, not left alone, when this text needs no order: a nested call must not look up
    // its objects among the addresses of the outer document.
    detail::tl_key_order = order.objects.empty() ? nullptr : &order;
    return FromValue(*v, out);
  }
}

template <class T>
Result<Value> ToValue(const T& v) {
  if constexpr (std::is_same_v<T, Value>) {
    return v;
  } else if constexpr (std::is_same_v<T, bool> || (detail::kIsInteger<T> && !detail::HasCodec<T>)) {
    return Value(v);
  } else if constexpr (std::is_same_v<T, std::string> || std::is_same_v<T, double>) {
    // the common log fields, without a round trip through text
    if constexpr (std::is_same_v<T, double>) {
      // Holds for finite values only: NaN differs from itself, and infinity minus infinity is NaN.
      // The others go on to Marshal, which reports the failure.
      if (v == v && v - v == 0) return Value(v);
    } else if (detail::ValidUtf8(v)) {
      // Text with invalid UTF-8 takes the longer way below, where the writer replaces the bad
      // bytes.
      return Value(v);
    }
    auto text = Marshal(v);
    if (!text) return errors::Fail(std::move(text.error()));
    return Parse(*text);
  } else {
    auto text = Marshal(v);
    if (!text) return errors::Fail(std::move(text.error()));
    return Parse(*text);
  }
}

template <class D, class S>
Error CopyByJson(D* dst, const S* src) {
  if (dst == nullptr) return errors::Plain("dst cannot be nil");
  if (src == nullptr) return errors::Plain("src cannot be nil");
  // Finishes the text before dst is touched, so a failure to encode leaves dst as it was.
  auto text = Marshal(*src);
  if (!text) return errors::Errorf("unable to marshal src: {}", text.error());
  // Decodes over what dst already holds. A member left out by kOmitEmpty is not cleared: with
  // Count 0 in src and 5 in dst, dst keeps 5. Start from a fresh dst to get an exact copy.
  if (Error e = Unmarshal(*text, *dst)) return errors::Errorf("unable to unmarshal into dst: {}", e);
  return nullptr;
}

}  // namespace json

// JF(member, "name", flags): one member of the record described by JSON_FIELDS; the name defaults to
// the member's own.
#define JF(member, ...) ::json::detail::MakeField(&JsonSelf_::member, #member __VA_OPT__(, ) __VA_ARGS__)

// JSON_FIELDS(Type, JF(...), ...): describes Type's JSON members in order. Place it in Type's namespace.
#define JSON_FIELDS(Type, ...)                                           \
  [[maybe_unused]] constexpr auto JsonFields(const Type*) {              \
    using JsonSelf_ = Type;                                              \
    return ::json::detail::MakeFields(#Type __VA_OPT__(, ) __VA_ARGS__); \
  }

// JSON_FIELDS_AS(Type, "name", JF(...), ...): the same, with the name decoding errors give the record
// ("Go struct field <name>.<member>") in place of the type's own.
#define JSON_FIELDS_AS(Type, name, ...)                                 \
  [[maybe_unused]] constexpr auto JsonFields(const Type*) {             \
    using JsonSelf_ = Type;                                             \
    return ::json::detail::MakeFields(name __VA_OPT__(, ) __VA_ARGS__); \
  }

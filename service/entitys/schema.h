// What every platform entity shares: the table names, the JSON member types whose absence matters,
// the text of a scalar (toString) and Conv, the member-by-member converter between a row and its
// API shape. A converter is a chain of one call per member; the first failure stops the chain:
//   Conv c;
//   c.IfSet(row.Email, Email).Time(row.SubmitTime, SubmitTime, "userSchema field SubmitTime err, {}");
//   if (c.Err()) return errors::Fail(c.Err());
// Texts take the cause's text at "{}" (list texts: the index, then the cause's text). The entities of the
// project and platform-user tables report business errors instead: Conv(code) takes the member's JSON key.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "errors/codes.h"
#include "errors/errors.h"
#include "json/json.h"
#include "service/util/timex/json_time.h"

namespace service::entitys {

namespace timex = service::timex;

// Table names of the platform's entities.
namespace table {
inline constexpr const char* kCatalog = "catalog";
inline constexpr const char* kDashboard = "dashboard";
inline constexpr const char* kDept = "dept";
inline constexpr const char* kEvent = "event";
inline constexpr const char* kEventHandler = "event_handler";
inline constexpr const char* kFlow = "flow";
inline constexpr const char* kLog = "log";
inline constexpr const char* kProject = "project";
inline constexpr const char* kReport = "report";
inline constexpr const char* kRole = "role";
inline constexpr const char* kSite = "site";
inline constexpr const char* kSpmUser = "user";
inline constexpr const char* kSystemVariable = "system_variable";
inline constexpr const char* kTable = "table";
inline constexpr const char* kTheme = "theme";
inline constexpr const char* kUser = "user";
inline constexpr const char* kWarning = "warning";
}  // namespace table

// Most members of the shapes are left out of JSON when empty.
inline constexpr unsigned kOmit = json::kOmitEmpty;

// A JSON object or list that may be absent: absent is written null, and an absent or empty one counts
// as empty for omitted members. The converters tell absent (not stored) from empty (stored "{}", "[]").
template <class T>
struct Nullable : std::optional<T> {
  using std::optional<T>::optional;
  using std::optional<T>::operator=;
  bool operator==(const Nullable&) const = default;
};

using JSONMap = std::map<std::string, json::Value>;
// A JSON object: text keys to any JSON values.
using Object = Nullable<JSONMap>;
// A list of values.
template <class T>
using List = Nullable<std::vector<T>>;

}  // namespace service::entitys

template <class T>
struct json::Codec<service::entitys::Nullable<T>> {
  static void Encode(json::Writer& w, const service::entitys::Nullable<T>& v) {
    if (!v) {
      w.Null();
      return;
    }
    w.Write(*v);
  }
  static json::Error Decode(const json::Value& j, service::entitys::Nullable<T>& v) {
    if (j.is_null()) {
      v.reset();
      return nullptr;
    }
    T inner{};
    if (auto e = json::FromValue(j, inner)) return e;
    v = std::move(inner);
    return nullptr;
  }
  static bool IsEmpty(const service::entitys::Nullable<T>& v) { return !v || v->empty(); }
};

namespace service::entitys {

// The text of a dynamically typed scalar: texts as they are, booleans, integers in decimal, numbers as
// the shortest plain decimal; null, objects and lists give "".
std::string toString(const json::Value& t);

// Converts a row's or a shape's members one by one (see the top of this file).
class Conv {
 public:
  // Plain errors: the member's text, formatted with the cause's text.
  Conv() = default;
  // Business errors of this row (its status, the cause's text); the member's argument is its JSON key.
  explicit Conv(errors::code::Detailed code) : code_(code) {}

  const errors::Error& Err() const { return err_; }
  bool ok() const { return !err_; }

  // copy: as it is.
  template <class T>
  Conv& Copy(T& dst, const T& src) {
    if (ok()) dst = src;
    return *this;
  }
  // if set: a text when not empty, an optional value when present.
  Conv& IfSet(std::string& dst, const std::string& src) {
    if (ok() && !src.empty()) dst = src;
    return *this;
  }
  Conv& IfSet(std::optional<std::string>& dst, const std::string& src) {
    if (ok() && !src.empty()) dst = src;
    return *this;
  }
  Conv& IfSet(std::string& dst, const std::optional<std::string>& src) {
    if (ok() && src) dst = *src;
    return *this;
  }
  template <class T>
  Conv& IfSet(std::optional<T>& dst, const std::optional<T>& src) {
    if (ok() && src) dst = src;
    return *this;
  }

  // JSON, towards the row: a present object or list becomes compact JSON text.
  template <class T>
  Conv& JSON(std::optional<std::string>& dst, const std::optional<T>& src, std::string_view what) {
    if (ok() && src) Encode(dst, *src, what);
    return *this;
  }
  // JSON if not empty (JSON if members), towards the row: only a list or object with elements.
  template <class T>
  Conv& JSONIfNotEmpty(std::optional<std::string>& dst, const std::optional<T>& src, std::string_view what) {
    if (ok() && src && !src->empty()) Encode(dst, *src, what);
    return *this;
  }
  // JSON towards the row that never fails: a present object or list that does not encode stays unset.
  template <class T>
  Conv& JSONIfEncodes(std::optional<std::string>& dst, const std::optional<T>& src) {
    if (!ok() || !src) return *this;
    if (auto text = json::Marshal(*src)) dst = std::move(*text);
    return *this;
  }
  // JSON towards a plain (not optional) text column.
  template <class T>
  Conv& JSONText(std::string& dst, const std::optional<T>& src, std::string_view what) {
    if (!ok() || !src) return *this;
    std::optional<std::string> text;
    Encode(text, *src, what);
    if (text) dst = std::move(*text);
    return *this;
  }
  // JSON if not empty, from a plain (not optional) text column.
  template <class T>
  Conv& JSONTextIfNotEmpty(T& dst, const std::string& src, std::string_view what) {
    if (ok() && !src.empty()) Decode(dst, src, what);
    return *this;
  }
  // JSON, from the row: present text is decoded into the member (an empty text fails).
  template <class T>
  Conv& JSON(T& dst, const std::optional<std::string>& src, std::string_view what) {
    if (ok() && src) Decode(dst, *src, what);
    return *this;
  }
  // JSON if not empty, from the row: only non-empty text is decoded.
  template <class T>
  Conv& JSONIfNotEmpty(T& dst, const std::optional<std::string>& src, std::string_view what) {
    if (ok() && src && !src->empty()) Decode(dst, *src, what);
    return *this;
  }
  // JSON from the row into an object that is empty, not absent, when the row has no text.
  Conv& JSONOrEmpty(Object& dst, const std::optional<std::string>& src, std::string_view what) {
    if (!ok()) return *this;
    if (!src) {
      dst = JSONMap{};
      return *this;
    }
    Decode(dst, *src, what);
    return *this;
  }

  // time, towards the row: a non-empty text read as a clock reading with the layout its shape selects.
  Conv& Time(std::optional<timex::Time>& dst, const std::string& src, std::string_view what);
  // time, from the row: RFC 3339 to the second in the local zone.
  Conv& Time(std::string& dst, const std::optional<timex::Time>& src);

  // id of: the id of a present nested shape, an empty one too.
  template <class P, class D>
  Conv& IdOf(D& dst, const P& nested) {
    if (ok() && nested) dst = nested->ID;
    return *this;
  }
  // record id: toString of the "id" member of a present worksheet record.
  Conv& RecordID(std::string& dst, const Object& record);
  Conv& RecordID(std::optional<std::string>& dst, const Object& record);

  // shape: a loaded related row through its own shape's FromEntity.
  template <class S, class P>
  Conv& Shape(S& dst, const P& row, std::string_view what) {
    if (!ok() || !row) return *this;
    typename Pointee<S>::type s;
    auto r = s.FromEntity(&*row);
    if (!r) return Fail(r.error(), what);
    Assign(dst, std::move(s));
    return *this;
  }
  // shape that never fails: a loaded row that does not convert gives an empty shape instead.
  template <class S, class P>
  Conv& ShapeOrEmpty(S& dst, const P& row) {
    if (!ok() || !row) return *this;
    typename Pointee<S>::type s;
    if (s.FromEntity(&*row)) {
      Assign(dst, std::move(s));
    } else {
      Assign(dst, typename Pointee<S>::type{});
    }
    return *this;
  }
  // list: loaded rows one by one, appended; their id list only when some are loaded.
  template <class S, class R, class Ids>
  Conv& ShapeList(std::vector<S>& dst, Ids& dst_ids, const std::vector<R>& rows, const Ids& ids,
                  std::string_view what) {
    if (!ok()) return *this;
    for (size_t i = 0; i < rows.size(); ++i) {
      S s;
      auto r = s.FromEntity(&rows[i]);
      if (!r) return FailAt(r.error(), what, i);
      dst.push_back(std::move(s));
    }
    if (!rows.empty()) dst_ids = ids;
    return *this;
  }

  // JSON of any value, towards the row: anything but null.
  Conv& JSON(std::optional<std::string>& dst, const json::Value& src, std::string_view what) {
    if (ok() && !src.is_null()) Encode(dst, src, what);
    return *this;
  }
  // record ids of a batch, towards the row: toString of every non-null "id" of the records, in order,
  // as a JSON list of texts ("[]" when none has one); an absent or empty list stores nothing.
  Conv& RecordIDs(std::optional<std::string>& dst, const List<JSONMap>& records, std::string_view what);
  // shape, or a shape holding only the id when the row is not loaded but its id is set.
  template <class S, class P>
  Conv& ShapeOrID(S& dst, const P& row, const std::string& id, std::string_view what) {
    if (!ok()) return *this;
    if (row) return Shape(dst, row, what);
    if (!id.empty()) {
      typename Pointee<S>::type s;
      s.ID = id;
      Assign(dst, std::move(s));
    }
    return *this;
  }
  // list, towards the row: shapes one by one through their ToEntity, appended.
  template <class R, class S>
  Conv& EntityList(std::vector<R>& dst, const std::vector<S>& shapes, std::string_view what) {
    if (!ok()) return *this;
    for (size_t i = 0; i < shapes.size(); ++i) {
      auto r = shapes[i].ToEntity();
      if (!r) return FailAt(r.error(), what, i);
      dst.push_back(std::move(*r));
    }
    return *this;
  }
  // A member's own rule that failed with `cause` (nothing when cause is null).
  Conv& Check(const errors::Error& cause, std::string_view what) {
    if (cause) Fail(cause, what);
    return *this;
  }

  // The member's failure from its cause.
  errors::Error Wrap(const errors::Error& cause, std::string_view what) const;

 private:
  template <class P>
  struct Pointee {
    using type = typename P::value_type;
  };
  template <class E>
  struct Pointee<std::shared_ptr<E>> {
    using type = E;
  };
  template <class E>
  static void Assign(std::shared_ptr<E>& dst, E&& v) {
    dst = std::make_shared<E>(std::move(v));
  }
  template <class O, class E>
  static void Assign(O& dst, E&& v) {
    dst = std::move(v);
  }

  template <class T>
  void Encode(std::optional<std::string>& dst, const T& v, std::string_view what) {
    auto text = json::Marshal(v);
    if (!text) {
      Fail(text.error(), what);
      return;
    }
    dst = std::move(*text);
  }
  template <class T>
  void Decode(T& dst, const std::string& text, std::string_view what) {
    if (auto e = json::Unmarshal(text, dst)) Fail(e, what);
  }
  Conv& Fail(const errors::Error& cause, std::string_view what);
  Conv& FailAt(const errors::Error& cause, std::string_view what, size_t index);

  std::optional<errors::code::Detailed> code_;
  errors::Error err_;
};

}  // namespace service::entitys

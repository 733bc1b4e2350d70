// How stored records map to columns. A record type describes its columns once, after the type:
//   struct Row { std::string ID; std::string Name; int64_t Count = 0; service::timex::Time CreateTime; };
//   ORM_FIELDS(Row, OF(ID, "id", ormdb::kPrimaryKey, "varchar(64)"), OF(Name, "", ormdb::kUniqueIndex),
//              OF(Count), OF(CreateTime, "", ormdb::kAutoCreateTime).Index("idx_time", ormdb::kDesc))
// A column is named like its member unless the description names it. Members of types the store has no
// column kind for are kept as JSON text. Indexes and comments are created with the table, and migration
// adds the indexes a table lacks.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <variant>
#include <vector>

#include "ctx/clock.h"
#include "errors/errors.h"
#include "json/json.h"
#include "service/util/timex/json_time.h"

namespace service::ormdb {

// A bound statement parameter.
using Value = std::variant<std::monostate, bool, int64_t, double, std::string>;

// Column flags.
enum ColumnFlags : unsigned {
  kPrimaryKey = 1,
  kNotNull = 2,
  kAutoCreateTime = 4,  // filled with the current time on insert when empty
  kAutoUpdateTime = 8,  // set to the current time on every insert and update
  kUniqueIndex = 16,    // a unique index of its own, named idx_<table>_<column> (a primary key is one already)
  kIndex = 32,          // a plain index of its own, named idx_<table>_<column>
};

// The order of a column inside an index.
enum IndexSort { kAsc, kDesc };

// A named index a column belongs to. The columns that name the same index form it by position, those
// of one position in declaration order.
struct ColumnIndex {
  std::string name;
  IndexSort sort = kAsc;
  bool unique = false;
  int position = 0;
};

// An index of a table as the store creates it.
struct IndexDef {
  std::string name;  // as declared; the store may qualify it per server (see Migrate)
  bool unique = false;
  std::vector<std::pair<std::string, IndexSort>> columns;
};

enum class ColumnKind { kBool, kInt, kFloat, kText, kJSON, kTime };

// A statement's answer: columns and rows as text (nullopt for NULL), and the rows it affected.
struct Rows {
  std::vector<std::string> columns;
  std::vector<std::vector<std::optional<std::string>>> rows;
  int64_t affected = 0;
  // The kind of each column as the server declared it; empty when the connection does not say.
  std::vector<ColumnKind> kinds;
};

struct Column {
  std::string field;  // member name
  std::string name;   // column name
  ColumnKind kind = ColumnKind::kText;
  unsigned flags = 0;
  std::string type;  // declared database type; empty: chosen by the dialect from the kind
  std::function<Value(const void*)> get;
  std::function<bool(const void*)> zero;
  std::function<errors::Error(void*, const std::optional<std::string>&)> set;
  std::string comment;               // written into the table definition
  std::vector<ColumnIndex> indexes;  // named indexes
  bool primary() const { return flags & kPrimaryKey; }
  // Whether an index reads this column (text columns then get a type that servers can index).
  bool indexed() const { return (flags & (kUniqueIndex | kIndex)) || !indexes.empty(); }

  // Declarations chained after OF(...):
  //   OF(Time, "time", kNotNull).Index("idx_time", kDesc).Index("idx_status_time", kDesc).Comment("创建时间")
  // A position puts a column behind columns declared after it (OF(ID, ...).Index("idx_time_id", kAsc, 1)).
  Column Comment(std::string text) && {
    comment = std::move(text);
    return std::move(*this);
  }
  Column Index(std::string name, IndexSort sort = kAsc, int position = 0) && {
    indexes.push_back({std::move(name), sort, false, position});
    return std::move(*this);
  }
  Column UniqueIndex(std::string name, IndexSort sort = kAsc, int position = 0) && {
    indexes.push_back({std::move(name), sort, true, position});
    return std::move(*this);
  }
};

struct Schema {
  std::string type;
  std::vector<Column> columns;
  const Column* Primary() const {
    for (const auto& c : columns)
      if (c.primary()) return &c;
    return nullptr;
  }
  const Column* Find(std::string_view name) const {
    for (const auto& c : columns)
      if (c.name == name) return &c;
    return nullptr;
  }
  // The declared indexes of the table `table`: the columns' own unique and plain indexes first, then
  // the named ones in the order their names first appear.
  std::vector<IndexDef> Indexes(std::string_view table) const;
};

// Database text of times. Sessions run in the local zone, as the platform's stored times do:
// FormatDBTime writes the local reading with its offset, "YYYY-MM-DD HH:MM:SS.ffffff+08:00";
// FormatDBLocalTime the local reading alone, for columns that keep no zone (MySQL's datetime).
std::string FormatDBTime(ctx::Time t);
std::string FormatDBLocalTime(ctx::Time t);
// The same of whole seconds since the epoch and microseconds, for any four-digit year.
std::string FormatDBTimeAt(int64_t secs, int64_t micros, bool with_offset);
// Reads a time the database wrote, "YYYY-MM-DD HH:MM:SS" with an optional fraction and an optional
// zone ("Z", "+08", "+05:30", "+08:05:43"); a text without a zone is a local reading.
errors::Result<ctx::Time> ParseDBTime(std::string_view text);
errors::Result<bool> ParseDBBool(std::string_view text);

namespace detail {

template <class T>
struct IsOptional : std::false_type {};
template <class T>
struct IsOptional<std::optional<T>> : std::true_type {};

template <class M>
struct ColumnCodec {
  static constexpr ColumnKind Kind() {
    if constexpr (std::is_same_v<M, bool>)
      return ColumnKind::kBool;
    else if constexpr (std::is_integral_v<M> || std::is_enum_v<M>)
      return ColumnKind::kInt;
    else if constexpr (std::is_floating_point_v<M>)
      return ColumnKind::kFloat;
    else if constexpr (std::is_same_v<M, std::string>)
      return ColumnKind::kText;
    else if constexpr (std::is_same_v<M, service::timex::Time>)
      return ColumnKind::kTime;
    else if constexpr (IsOptional<M>::value)
      return ColumnCodec<typename M::value_type>::Kind();
    else
      return ColumnKind::kJSON;
  }
  static Value Get(const M& v) {
    if constexpr (std::is_same_v<M, bool>)
      return v;
    else if constexpr (std::is_enum_v<M>)
      return static_cast<int64_t>(v);
    else if constexpr (std::is_integral_v<M>)
      return static_cast<int64_t>(v);
    else if constexpr (std::is_floating_point_v<M>)
      return static_cast<double>(v);
    else if constexpr (std::is_same_v<M, std::string>)
      return v;
    else if constexpr (std::is_same_v<M, service::timex::Time>) {
      if (v.IsZero()) return std::monostate{};
      return FormatDBTime(v.Point());
    } else if constexpr (IsOptional<M>::value) {
      if (!v) return std::monostate{};
      return ColumnCodec<typename M::value_type>::Get(*v);
    } else {
      auto text = json::Marshal(v);
      if (!text) return std::monostate{};
      return *text;
    }
  }
  static bool Zero(const M& v) {
    if constexpr (std::is_same_v<M, std::string>)
      return v.empty();
    else if constexpr (std::is_arithmetic_v<M> || std::is_enum_v<M>)
      return v == M{};
    else if constexpr (std::is_same_v<M, service::timex::Time>)
      return v.IsZero();
    else if constexpr (IsOptional<M>::value)
      return !v.has_value();
    else {
      auto text = json::Marshal(v);
      return !text || *text == "null" || *text == "[]" || *text == "{}" || *text == "\"\"";
    }
  }
  static errors::Error Set(M& v, const std::optional<std::string>& text) {
    if (!text) {
      v = M{};
      return nullptr;
    }
    const std::string& s = *text;
    if constexpr (std::is_same_v<M, bool>) {
      auto b = ParseDBBool(s);
      if (!b) return b.error();
      v = *b;
    } else if constexpr (std::is_integral_v<M> || std::is_enum_v<M>) {
      try {
        if constexpr (std::is_enum_v<M>)
          v = static_cast<M>(std::stoll(s));
        else if constexpr (std::is_unsigned_v<M>)
          v = static_cast<M>(std::stoull(s));
        else
          v = static_cast<M>(std::stoll(s));
      } catch (const std::exception&) {
        return errors::Errorf("列值不是整数: {}", s);
      }
    } else if constexpr (std::is_floating_point_v<M>) {
      try {
        v = static_cast<M>(std::stod(s));
      } catch (const std::exception&) {
        return errors::Errorf("列值不是数字: {}", s);
      }
    } else if constexpr (std::is_same_v<M, std::string>) {
      v = s;
    } else if constexpr (std::is_same_v<M, service::timex::Time>) {
      auto t = ParseDBTime(s);
      if (!t) return t.error();
      v = service::timex::Time(*t);
    } else if constexpr (IsOptional<M>::value) {
      typename M::value_type inner{};
      if (auto e = ColumnCodec<typename M::value_type>::Set(inner, text)) return e;
      v = std::move(inner);
    } else {
      return json::Unmarshal(s, v);
    }
    return nullptr;
  }
};

template <class C, class M>
Column MakeColumn(M C::*mp, const char* field, const char* name = "", unsigned flags = 0, const char* type = "") {
  Column c;
  c.field = field;
  c.name = (name && *name) ? name : field;
  c.kind = ColumnCodec<M>::Kind();
  c.flags = flags;
  c.type = type ? type : "";
  c.get = [mp](const void* rec) { return ColumnCodec<M>::Get(static_cast<const C*>(rec)->*mp); };
  c.zero = [mp](const void* rec) { return ColumnCodec<M>::Zero(static_cast<const C*>(rec)->*mp); };
  c.set = [mp](void* rec, const std::optional<std::string>& text) {
    return ColumnCodec<M>::Set(static_cast<C*>(rec)->*mp, text);
  };
  return c;
}
template <class C, class M>
Column MakeColumn(M C::*mp, const char* field, unsigned flags, const char* type = "") {
  return MakeColumn(mp, field, "", flags, type);
}

}  // namespace detail

template <class T>
concept Stored = requires {
  OrmFields(static_cast<const T*>(nullptr));
};

template <class T>
const Schema& SchemaOf() {
  return OrmFields(static_cast<const T*>(nullptr));
}

// A record argument: one record, a pointer to one, a list of records (or a pointer to one), or a map of
// column name to value (a JSON object). Views the caller's value; keep that alive while it is used.
class Record {
 public:
  Record() = default;
  template <Stored T>
  Record(const T& v) : schema_(&SchemaOf<T>()), count_(1), at_([p = &v](size_t) -> const void* { return p; }) {}
  template <Stored T>
  Record(const T* v) : Record(*v) {}
  template <Stored T>
  Record(T* v) : Record(*static_cast<const T*>(v)) {}
  template <Stored T>
  Record(const std::vector<T>& v)
      : schema_(&SchemaOf<T>()),
        list_(true),
        count_(v.size()),
        at_([p = &v](size_t i) -> const void* { return &(*p)[i]; }) {}
  template <Stored T>
  Record(const std::vector<T>* v) : Record(*v) {}
  template <Stored T>
  Record(std::vector<T>* v) : Record(*static_cast<const std::vector<T>*>(v)) {}
  Record(const json::Value& map) : map_(&map), count_(1) {}
  Record(const json::Value* map) : Record(*map) {}
  // A record type without values: a model for creating or migrating a table.
  static Record OfSchema(const Schema* s) {
    Record r;
    r.schema_ = s;
    r.list_ = true;
    return r;
  }

  // The record type's columns; nullptr for a map.
  const Schema* schema() const { return schema_; }
  const json::Value* map() const { return map_; }
  bool list() const { return list_; }
  size_t size() const { return count_; }
  const void* at(size_t i) const { return at_(i); }

 private:
  const Schema* schema_ = nullptr;
  const json::Value* map_ = nullptr;
  bool list_ = false;
  size_t count_ = 0;
  std::function<const void*(size_t)> at_;
};

// A find's destination: a pointer to a record, to a list of records, or to a list of maps (column
// name to value).
class Dest {
 public:
  template <Stored T>
  Dest(T* v)
      : schema_(&SchemaOf<T>()),
        clear_([] {}),
        add_([v, n = 0]() mutable -> void* { return n++ == 0 ? v : nullptr; }) {}
  template <Stored T>
  Dest(std::vector<T>* v)
      : schema_(&SchemaOf<T>()),
        list_(true),
        clear_([v] { v->clear(); }),
        add_([v]() -> void* { return &v->emplace_back(); }) {}
  Dest(std::vector<json::Value>* maps)
      : schema_(nullptr), list_(true), clear_([maps] { maps->clear(); }), maps_(maps) {}

  // The record type; nullptr for maps.
  const Schema* schema() const { return schema_; }
  bool list() const { return list_; }
  // A list destination is emptied before the rows are added.
  void Clear() const { clear_(); }
  // The next record to fill; nullptr when the destination holds no more rows (or takes maps).
  void* Add() const { return add_ ? add_() : nullptr; }
  // Adds row i of the answer; false when the destination holds no more rows.
  errors::Result<bool> Take(const Rows& rows, size_t i) const;
  // The model this destination stands for in column repairs.
  const Schema* model() const { return schema_; }

 private:
  const Schema* schema_;
  bool list_ = false;
  std::function<void()> clear_;
  std::function<void*()> add_;
  std::vector<json::Value>* maps_ = nullptr;
};

// One row as a map of column name to value: numbers and booleans typed where the server declared
// them, times as RFC 3339 text in the local zone, everything else as text.
json::Value RowMap(const Rows& rows, size_t row);

// Fills one record from a row, matching columns by name.
errors::Error ScanRow(const Schema& s, const Rows& rows, size_t row, void* rec);

}  // namespace service::ormdb

#define OF(member, ...) ::service::ormdb::detail::MakeColumn(&OrmSelf_::member, #member __VA_OPT__(, ) __VA_ARGS__)

#define ORM_FIELDS(Type, ...)                                     \
  inline const ::service::ormdb::Schema& OrmFields(const Type*) { \
    static const ::service::ormdb::Schema schema = [] {           \
      using OrmSelf_ = Type;                                      \
      return ::service::ormdb::Schema{#Type, {__VA_ARGS__}};      \
    }();                                                          \
    return schema;                                                \
  }

/*
 * Converts driver events between their API form and the stored row, where the free-form event data
 * becomes a text plus the name of its kind. ToEntity picks both through DataText, and FromEntity
 * rebuilds the JSON value from them through DataValue, which hands the text to the parser for that
 * kind. The two directions must agree on the kind names and number formats, or stored events can
 * no longer be read. The parsers accept only a text they can consume whole.
 */
#include "internal/model/entity/driver_event.h"

#include <cerrno>
#include <cctype>
#include <charconv>
#include <cmath>
#include <cstdlib>
#include <limits>
#include <string>

#include <fmt/format.h>

#include "errors/codes.h"

namespace internal::entity {

namespace {

// These names are stored with the rows: after a rename, DataValue would refuse the rows that carry
// the old one.
constexpr const char* kString = "string";
constexpr const char* kArray = "array";
constexpr const char* kObject = "object";
// Only read, never written here: DataText gives every floating-point number the 64-bit kind.
constexpr const char* kFloat32 = "float32";
constexpr const char* kFloat64 = "float64";
constexpr const char* kBool = "bool";
constexpr const char* kInt = "int";

errors::Error SyntaxError(std::string_view what, const std::string& text) {
  return errors::Errorf("{}: parsing \"{}\": invalid syntax", what, text);
}

// Decimal integer with one optional sign, 64 bits.
errors::Result<int64_t> ParseInt(const std::string& text) {
  std::string_view digits = text;
  bool plus = !digits.empty() && digits.front() == '+';
  if (plus) digits.remove_prefix(1);
  // from_chars takes a minus of its own, so after a plus only a digit may follow
  if (digits.empty() || (plus && !std::isdigit(static_cast<unsigned char>(digits.front()))))
    return errors::Fail(SyntaxError("ParseInt", text));
  int64_t v = 0;
  auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), v);
  // 9223372036854775808, one above the signed maximum, ends here, and DataValue then tries it as
  // unsigned.
  if (ec == std::errc::result_out_of_range)
    return errors::Fail(errors::Errorf("ParseInt: parsing \"{}\": value out of range", text));
  // from_chars stops at the first character it cannot use, so for "12a" the end pointer shows the
  // leftover.
  if (ec != std::errc() || end != digits.data() + digits.size()) return errors::Fail(SyntaxError("ParseInt", text));
  return v;
}

errors::Result<bool> ParseBool(const std::string& text) {
  for (const char* t : {"1", "t", "T", "TRUE", "true", "True"})
    if (text == t) return true;
  for (const char* f : {"0", "f", "F", "FALSE", "false", "False"})
    if (text == f) return false;
  return errors::Fail(SyntaxError("ParseBool", text));
}

// A number at 32 or 64 bits of precision; a value too large for that precision fails, one too small
// becomes zero or subnormal.
errors::Result<double> ParseFloat(const std::string& text, bool single) {
  // strtod would skip leading blanks, and an empty text would pass the end check below as 0.
  if (text.empty() || std::isspace(static_cast<unsigned char>(text.front())))
    return errors::Fail(SyntaxError("ParseFloat", text));
  // The C parsers set errno on a range error but never clear it, so an older ERANGE could be taken
  // for this call's.
  errno = 0;
  char* end = nullptr;
  // Single precision rounds before widening: "0.1" gives about 0.100000001, and "1e39" is too
  // large although it fits 64 bits.
  double v = single ? static_cast<double>(std::strtof(text.c_str(), &end)) : std::strtod(text.c_str(), &end);
  if (end != text.c_str() + text.size()) return errors::Fail(SyntaxError("ParseFloat", text));
  // ERANGE can also mean underflow; only an infinite result with it is an overflow.
  if (errno == ERANGE && std::isinf(v))
    return errors::Fail(errors::Errorf("ParseFloat: parsing \"{}\": value out of range", text));
  return v;
}

// Six decimals, unless they read back another value (1e-7 would become 0): then the shortest text
// that reads back the same.
std::string FloatText(double v) {
  // 2.5 is kept as "2.500000"; 1e-7 would read back as 0 from "0.000000" and becomes "1e-07".
  std::string fixed = fmt::format("{:.6f}", v);
  if (std::strtod(fixed.c_str(), nullptr) == v) return fixed;
  return fmt::format("{}", v);
}

errors::Error FieldError(const errors::Error& cause) {
  return errors::WrapCodedWithField(cause, "tableData", errors::code::kDriverEventField);
}

// The stored text of the event data and its kind; nothing when the data has no text.
void DataText(const json::Value& data, std::optional<std::string>& text, std::optional<std::string>& kind) {
  // Both results are gathered in locals and handed over together at the end, so each early return
  // leaves the row's text and kind as they were.
  std::string t;
  const char* k = nullptr;
  switch (data.type()) {
    case json::Value::value_t::string:
      t = data.get<std::string>();
      k = kString;
      break;
    case json::Value::value_t::array:
    case json::Value::value_t::object: {
      auto encoded = json::Marshal(data);
      if (!encoded) return;
      t = std::move(*encoded);
      k = data.is_array() ? kArray : kObject;
      break;
    }
    // integers keep every digit, up to 2^64 - 1
    case json::Value::value_t::number_integer:
      t = std::to_string(data.get<int64_t>());
      k = kInt;
      break;
    case json::Value::value_t::number_unsigned:
      t = std::to_string(data.get<uint64_t>());
      k = kInt;
      break;
    case json::Value::value_t::number_float:
      t = FloatText(data.get<double>());
      k = kFloat64;
      break;
    case json::Value::value_t::boolean:
      t = data.get<bool>() ? "true" : "false";
      k = kBool;
      break;
    default:
      return;
  }
  // Only the string case can get here empty; an empty array still has the text "[]".
  if (t.empty()) return;
  text = std::move(t);
  kind = k;
}

// Above 64 signed bits an integer is unsigned: a decimal text of digits alone, optionally after "+".
std::optional<uint64_t> ParseUnsigned(const std::string& text) {
  std::string_view digits = text;
  if (!digits.empty() && digits.front() == '+') digits.remove_prefix(1);
  if (digits.empty() || !std::isdigit(static_cast<unsigned char>(digits.front()))) return std::nullopt;
  uint64_t v = 0;
  auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), v);
  if (ec != std::errc() || end != digits.data() + digits.size()) return std::nullopt;
  return v;
}

errors::Result<json::Value> DataValue(const std::string& text, const std::string& kind) {
  if (kind == kInt) {
    auto v = ParseInt(text);
    if (v) return json::Value(*v);
    // Signed comes first, so the unsigned form is used just for 2^63 to 2^64 - 1. When both fail,
    // the signed parser's error is the one reported.
    if (auto u = ParseUnsigned(text)) return json::Value(*u);
    return errors::Fail(FieldError(v.error()));
  }
  if (kind == kBool) {
    auto v = ParseBool(text);
    if (!v) return errors::Fail(FieldError(v.error()));
    return json::Value(*v);
  }
  if (kind == kArray || kind == kObject) {
    auto v = json::Parse(text);
    if (!v) return errors::Fail(FieldError(v.error()));
    bool want_array = kind == kArray;
    // The text "null" passes for either kind and gives a null value; other mismatches, such as an
    // object stored as an array, fail.
    if (!v->is_null() && (want_array ? !v->is_array() : !v->is_object()))
      return errors::Fail(FieldError(errors::Errorf("cannot decode {} text into {}", v->type_name(), kind)));
    return std::move(*v);
  }
  if (kind == kString) return json::Value(text);
  if (kind == kFloat32 || kind == kFloat64) {
    auto v = ParseFloat(text, kind == kFloat32);
    if (!v) return errors::Fail(FieldError(v.error()));
    return json::Value(*v);
  }
  return errors::Fail(errors::CodedWithField("tableData", errors::code::kDriverEventDataType, ""));
}

}  // namespace

errors::Result<DriverEvent> DriverEventSchema::ToEntity() const {
  DriverEvent row;
  row.ID = ID;
  row.Event = Event;
  service::entitys::Conv c(errors::code::kDriverEventField);
  c.Time(row.Time, Time, "time");
  if (c.Err()) return errors::Fail(c.Err());
  if (TableData) {
    // A record that is given must carry a text id, or the whole conversion fails; without a record
    // the row's field stays empty.
    auto it = TableData->find("id");
    if (it == TableData->end() || !it->second.is_string())
      return errors::Fail(errors::CodedWithField("tableData", errors::code::kDriverEventRecordID));
    row.TableData = it->second.get<std::string>();
  }
  if (Table && !Table->ID.empty()) row.Table = Table->ID;
  DataText(Data, row.Data, row.DataType);
  return row;
}

errors::Result<DriverEventSchema*> DriverEventSchema::FromEntity(const DriverEvent* e) {
  if (!e) return errors::Fail(errors::Coded(errors::code::kDriverEventNil));
  // The work is done on a copy, so a failure leaves this object unchanged, and members the row
  // does not supply keep their earlier values.
  DriverEventSchema s = *this;
  s.ID = e->ID;
  s.Event = e->Event;
  service::entitys::Conv().Time(s.Time, e->Time);
  if (!e->Table.empty()) {
    // A fresh table drops whatever the earlier one held, since the row knows only the id.
    s.Table = service::entitys::TableSchema{};
    s.Table->ID = e->Table;
  }
  if (!e->TableData.empty()) s.TableData = JSONMap{{"id", json::Value(e->TableData)}};
  // The text cannot be decoded without its kind; if either is missing, the earlier Data stays.
  if (e->Data && e->DataType) {
    auto v = DataValue(*e->Data, *e->DataType);
    if (!v) return errors::Fail(v.error());
    s.Data = std::move(*v);
  }
  *this = std::move(s);
  // The pointer is to this same object, so the caller gains no ownership.
  return this;
}

}  // namespace internal::entity

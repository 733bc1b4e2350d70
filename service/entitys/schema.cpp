/*
 * Holds the Conv steps that need no template: building errors, reading and writing times, and
 * taking ids out of worksheet records. Each step does nothing once an error is stored, which is
 * what lets callers chain them without checks in between.
 */
#include "service/entitys/schema.h"

#include "service/util/formatx/formatx.h"
#include "service/util/timex/timex.h"

namespace service::entitys {

std::string toString(const json::Value& t) { return service::formatx::InterfaceTypeToString(t); }

// With a code, what is passed on as the field name; without one it is a format text, and an empty
// one returns the cause unchanged.
errors::Error Conv::Wrap(const errors::Error& cause, std::string_view what) const {
  if (code_) return errors::WrapCodedWithField(cause, std::string(what), *code_);
  if (what.empty()) return cause;
  return errors::Plain(fmt::format(fmt::runtime(what), errors::Text(cause)));
}

Conv& Conv::Fail(const errors::Error& cause, std::string_view what) {
  // Keeps the first error; later ones are dropped.
  if (ok()) err_ = Wrap(cause, what);
  return *this;
}

Conv& Conv::FailAt(const errors::Error& cause, std::string_view what, size_t index) {
  if (!ok()) return *this;
  // With a code the index is not reported, as what is then a key and not a format text.
  if (code_) {
    err_ = Wrap(cause, what);
  } else {
    err_ = errors::Plain(fmt::format(fmt::runtime(what), index, errors::Text(cause)));
  }
  return *this;
}

Conv& Conv::Time(std::optional<timex::Time>& dst, const std::string& src, std::string_view what) {
  if (!ok() || src.empty()) return *this;
  // a text without a zone is a local clock reading; one with "Z" or an offset is read in that zone
  auto t = timex::ConvertStringToTime(timex::FormatTimeFormat(src), src, timex::Zone::Local());
  if (!t) return Fail(t.error(), what);
  dst = timex::Time(*t);
  return *this;
}

Conv& Conv::Time(std::string& dst, const std::optional<timex::Time>& src) {
  // An unset or zero time leaves dst as it was.
  if (ok() && src && !src->IsZero()) dst = timex::FormatRFC3339(src->Point(), timex::Zone::Local());
  return *this;
}

Conv& Conv::RecordID(std::string& dst, const Object& record) {
  if (!ok() || !record) return *this;
  // A null id sets dst to "", while a missing one leaves it alone.
  if (auto it = record->find("id"); it != record->end()) dst = toString(it->second);
  return *this;
}

Conv& Conv::RecordID(std::optional<std::string>& dst, const Object& record) {
  if (!ok() || !record) return *this;
  if (auto it = record->find("id"); it != record->end()) dst = toString(it->second);
  return *this;
}

Conv& Conv::RecordIDs(std::optional<std::string>& dst, const List<JSONMap>& records, std::string_view what) {
  if (!ok() || !records || records->empty()) return *this;
  std::vector<std::string> ids;
  for (const auto& r : *records) {
    // Skips null ids, but an object as id still adds "".
    if (auto it = r.find("id"); it != r.end() && !it->second.is_null()) ids.push_back(toString(it->second));
  }
  Encode(dst, ids, what);
  return *this;
}

}  // namespace service::entitys

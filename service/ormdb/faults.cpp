#include "service/ormdb/conn.h"

namespace service::ormdb {

namespace {

ServerFault PgFault(const std::string& code) {
  if (code.size() != 5) return ServerFault::kNone;
  if (code == "3F000") return ServerFault::kNoDB;
  if (code == "42P01") return ServerFault::kNoTable;
  if (code == "42703") return ServerFault::kNoColumn;
  if (code == "23505") return ServerFault::kDuplicate;
  if (code == "23502") return ServerFault::kNull;
  // class 22: data exceptions (a text that reads as no time or number, a value out of range, ...)
  if (code.starts_with("22")) return ServerFault::kBadValue;
  // class 23: integrity constraint violations
  if (code.starts_with("23")) return ServerFault::kConstraint;
  return ServerFault::kNone;
}

ServerFault MySQLFault(unsigned number) {
  switch (number) {
    case 1049:
      return ServerFault::kNoDB;
    case 1146:
      return ServerFault::kNoTable;
    case 1054:
      return ServerFault::kNoColumn;
    case 1062:  // duplicate entry for a key
    case 1586:  // the same, naming the key
      return ServerFault::kDuplicate;
    case 1048:  // column cannot be null
      return ServerFault::kNull;
    case 1139:  // an expression the regular expressions cannot read
    case 1264:  // out of range
    case 1265:  // data truncated
    case 1292:  // incorrect or truncated time or number
    case 1366:  // incorrect value for a column (a text that is no number, an invalid character)
    case 1367:  // illegal double value
    case 1406:  // data too long for its column
    case 1411:  // incorrect value for a function
    case 1690:  // value out of range in an expression
    case 3140:  // invalid JSON text
    case 4038:  // syntax error in JSON text (MariaDB)
      return ServerFault::kBadValue;
    case 1451:  // a foreign key refuses
    case 1452:
    case 3819:  // a check constraint refuses (MySQL)
    case 4025:  // (MariaDB)
      return ServerFault::kConstraint;
    default:
      return ServerFault::kNone;
  }
}

}  // namespace

ServerFault FaultOf(const errors::Error& err) {
  if (auto* pg = errors::As<PgError>(err)) return PgFault(pg->Code);
  if (auto* my = errors::As<MySQLError>(err)) return MySQLFault(my->Number);
  return ServerFault::kNone;
}

namespace {

class ValueField final : public errors::ErrorValue {
 public:
  ValueField(std::string field, errors::Error cause) : field_(std::move(field)), cause_(std::move(cause)) {}
  std::string Text() const override { return errors::Text(cause_); }
  errors::Error Unwrap() const override { return cause_; }
  const std::string& Field() const { return field_; }

 private:
  std::string field_;
  errors::Error cause_;
};

}  // namespace

errors::Error WithValueField(errors::Error err, const std::vector<std::string>& fields) {
  auto* pg = errors::As<PgError>(err);
  if (!pg || pg->Param <= 0 || static_cast<size_t>(pg->Param) > fields.size()) return err;
  const std::string& field = fields[static_cast<size_t>(pg->Param) - 1];
  if (field.empty()) return err;
  return std::make_shared<ValueField>(field, std::move(err));
}

namespace {

class Ended final : public errors::ErrorValue {
 public:
  Ended(errors::Error why, errors::Error report) : why_(std::move(why)), report_(std::move(report)) {}
  std::string Text() const override {
    return report_ ? errors::Text(why_) + ": " + errors::Text(report_) : errors::Text(why_);
  }
  errors::Error Unwrap() const override { return why_; }

 private:
  errors::Error why_;
  errors::Error report_;
};

}  // namespace

errors::Error EndedByContext(const ctx::Context& c, const errors::Error& report) {
  // the server may answer the cancel before the context's own timer has fired
  errors::Error why = ctx::Ended(c);
  if (!why) return nullptr;
  return std::make_shared<Ended>(std::move(why), report);
}

errors::Result<std::unique_ptr<Conn>> OpenWithin(
    const ctx::Context& c, std::chrono::seconds bound,
    const std::function<errors::Result<std::unique_ptr<Conn>>(const ctx::Context&)>& open) {
  auto [within, cancel] = ctx::WithTimeout(c, bound);
  auto r = open(within);
  // before the cancel below, which ends `within` as well
  const bool overBound = ctx::Ended(within) != nullptr;
  cancel();
  if (r) return r;
  if (auto why = ctx::Ended(c)) {
    // the opening's own report of the end names it already
    return errors::Fail(errors::Is(r.error(), why) ? r.error() : EndedByContext(c, r.error()));
  }
  // the bound's end is no deadline of the caller's
  if (overBound) {
    return errors::Fail(errors::Errorf("the server did not open the connection within {}s", bound.count()));
  }
  return r;
}

const std::string* ValueFieldOf(const errors::Error& err) {
  auto* v = errors::As<ValueField>(err);
  return v ? &v->Field() : nullptr;
}

}  // namespace service::ormdb

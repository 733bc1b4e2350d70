/*
 * Converts driver instructions and their log entries between API records and rows. An instruction
 * stores only the ids of its user, table and records, so reading it back gives objects that hold
 * nothing but an id. Its conversions report failures, while those of the log return no error.
 */
#include "internal/model/entity/driver_instruct.h"

#include "errors/codes.h"
#include "service/util/timex/timex.h"

namespace internal::entity {

errors::Result<DriverInstruct> DriverInstructSchema::ToEntity() const {
  DriverInstruct row;
  service::entitys::Conv c(errors::code::kDriverInstructField);
  c.IfSet(row.ID, ID).Time(row.Time, Time, "time");
  if (User) row.User = User->ID;
  if (Table) row.Table = Table->ID;
  c.JSON(row.Command, Command, "command").JSON(row.Tag, Tag, "tag");
  if (c.Err()) return errors::Fail(c.Err());
  if (TableData) {
    std::vector<std::string> ids;
    ids.reserve(TableData->size());
    // One record without a string id fails the whole conversion: with ids "d1" and 7, the second
    // ends it and no row is returned.
    for (const auto& record : *TableData) {
      auto it = record.find("id");
      if (it == record.end() || !it->second.is_string())
        return errors::Fail(errors::CodedWithField("tableData", errors::code::kDriverInstructRecordID));
      ids.push_back(it->second.get<std::string>());
    }
    c.JSON(row.TableData, std::optional(ids), "tableData");
    if (c.Err()) return errors::Fail(c.Err());
  }
  return row;
}

errors::Result<DriverInstructSchema*> DriverInstructSchema::FromEntity(const DriverInstruct* e) {
  if (!e) return errors::Fail(errors::Coded(errors::code::kDriverInstructNil));
  // Works on a copy, so a failed conversion leaves this record as it was.
  DriverInstructSchema s = *this;
  s.ID = e->ID;
  service::entitys::Conv c(errors::code::kDriverInstructField);
  c.Time(s.Time, e->Time);
  if (!e->User.empty()) {
    s.User = service::entitys::UserSchema{};
    s.User->ID = e->User;
  }
  if (!e->Table.empty()) {
    s.Table = service::entitys::TableSchema{};
    s.Table->ID = e->Table;
  }
  c.JSON(s.Command, e->Command, "command").JSON(s.Tag, e->Tag, "tag");
  if (e->TableData) {
    std::vector<std::string> ids;
    c.JSON(ids, e->TableData, "tableData");
    // Records are built only from a list that decoded; otherwise the check below returns the
    // error. The text ["d1","d2"] becomes [{"id":"d1"},{"id":"d2"}].
    if (c.ok()) {
      std::vector<JSONMap> records;
      records.reserve(ids.size());
      for (auto& id : ids) records.push_back(JSONMap{{"id", json::Value(std::move(id))}});
      s.TableData = std::move(records);
    }
  }
  if (c.Err()) return errors::Fail(c.Err());
  *this = std::move(s);
  return this;
}

DriverInstructLog DriverInstructLogSchema::ToEntity() const {
  DriverInstructLog row;
  row.ID = ID;
  row.Type = Type;
  row.SerialNo = SerialNo;
  row.Status = Status;
  row.Desc = Desc;
  // a time that does not parse leaves the row without one
  service::entitys::Conv c;
  c.Time(row.Time, Time, "");
  if (c.Err()) row.Time.reset();
  return row;
}

// Writes straight into this record without a copy, and a null row changes nothing.
DriverInstructLogSchema* DriverInstructLogSchema::FromEntity(const DriverInstructLog* e) {
  if (!e) return this;
  ID = e->ID;
  Type = e->Type;
  SerialNo = e->SerialNo;
  Status = e->Status;
  Desc = e->Desc;
  service::entitys::Conv().Time(Time, e->Time);
  return this;
}

}  // namespace internal::entity

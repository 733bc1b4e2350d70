// The join of a page of instruction rows into instruction records, which the live list (records of
// "driver_instruct") and the archived list (of "driver_instruct_archive") share: each record gets its
// user, its table, the records of its table in the row's own order and the status logs of its serial
// numbers (relation by relation, each in time order). The two lists differ only in what they log and
// in one reading of the table records, both given by an InstructJoin.
#pragma once

#include <functional>
#include <string>
#include <vector>

#include "ctx/context.h"
#include "errors/errors.h"
#include "internal/model/entity/driver_instruct.h"
#include "internal/model/model/record_platform.h"
#include "internal/model/model/record_store.h"

namespace internal::bll {

// Where the join reads: the platform (users, tables, table records) and the relations and status logs
// of the live or the archive tables, for the queries the join makes.
struct InstructSources {
  template <class Row>
  using Reader = std::function<errors::Result<model::QueryResult<Row>>(const ctx::Context&, const std::string& project,
                                                                       model::QueryOption& q)>;
  const model::RecordPlatform* platform = nullptr;
  Reader<entity::DriverInstructRelation> relations;
  Reader<entity::DriverInstructLog> logs;
};

// What one list logs (nullptr: nothing), and how it reads the records of its tables.
struct InstructJoin {
  const char* debugUsers = nullptr;         // the user ids asked for
  const char* debugRecords = nullptr;       // the record ids asked for, by table
  const char* warnUserWithoutID = nullptr;  // a user the platform gave without id
  const char* errorTable = nullptr;         // a table that cannot be read, with its id
  const char* errorRecords = nullptr;       // the records of a table that cannot be read, with its id
  const char* warnRelationWithoutInstruct = nullptr;
  const char* warnRelationWithoutSerial = nullptr;
  const char* warnRecordWithoutID = nullptr;
  const char* warnRecordWithoutSerial = nullptr;
  // Whether a table of which no record was found leaves its records' ids as they are (else their lists
  // become empty).
  bool keepIDsWhenNoneFound = false;
};

// The live list and the archived list.
extern const InstructJoin kLiveInstructs;
extern const InstructJoin kArchivedInstructs;

// The records of the rows, in their order. A row that does not convert fails as its conversion does, a
// user query that fails is 130040016; the sources' errors are returned unchanged; a table or its
// records that cannot be read are passed over (and logged as the list says).
errors::Result<std::vector<entity::DriverInstructSchema>> JoinInstructs(const ctx::Context& c,
                                                                        const std::string& project,
                                                                        const std::vector<entity::DriverInstruct>& rows,
                                                                        const InstructSources& from,
                                                                        const InstructJoin& how);

}  // namespace internal::bll

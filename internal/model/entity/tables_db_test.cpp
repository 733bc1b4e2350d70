// The driver tables as the store creates them on both servers: their indexes, the uniqueness of an
// instance's name, and the column comments.
#include <gtest/gtest.h>

#include <algorithm>

#include "internal/model/entity/driver_event.h"
#include "internal/model/entity/driver_instance.h"
#include "internal/model/entity/driver_instruct.h"
#include "service/ormdb/ormdb_testing.h"

namespace internal::entity {
namespace {

using service::ormdb::testing::CodeOf;
using service::ormdb::testing::StoreTest;

// Runs every test once per server, with the parameter naming the dialect. The helpers read indexes
// and column comments back from the server itself, so the tests compare what was really created
// and not what the entities declare.
class DriverTablesTest : public StoreTest {
 protected:
  bool Pg() const { return GetParam() == "postgres"; }
  // The indexes of a table, apart from its primary key, as declared: a PostgreSQL name is qualified by
  // its table, so the qualification is taken off again.
  std::vector<std::string> Indexes(const std::string& table) {
    auto names = store_->IndexNames(bg_, project_, table);
    EXPECT_TRUE(names) << errors::Text(names.error());
    std::vector<std::string> out;
    // A failed lookup has already been recorded above; the empty list lets the test go on without
    // touching a missing value.
    for (auto n : names.value_or(std::vector<std::string>{})) {
      // The primary key's index is called PRIMARY by MySQL and, by default, the table name with
      // "_pkey" by PostgreSQL.
      if (n == "PRIMARY" || n == table + "_pkey") continue;
      // For driver_instruct, "driver_instruct_idx_time" becomes "idx_time"; the extra 1 drops the
      // underscore.
      if (Pg() && n.starts_with(table + "_")) n = n.substr(table.size() + 1);
      out.push_back(n);
    }
    // Sorted so that the order in which a server lists its indexes does not matter; expected lists
    // must be in sorted order too.
    std::sort(out.begin(), out.end());
    return out;
  }
  std::string Comment(const std::string& table, const std::string& column) {
    const auto& d = store_->DB()->dialect();
    // PostgreSQL keeps column comments in its catalog and MySQL in information_schema. Both
    // queries take schema, table and column in this order, matching the values bound below, and
    // the project serves as the schema name.
    std::string sql =
        Pg() ? "SELECT col_description(c.oid, a.attnum) FROM pg_attribute a JOIN pg_class c ON c.oid = "
               "a.attrelid JOIN pg_namespace n ON n.oid = c.relnamespace WHERE n.nspname = $1 AND "
               "c.relname = $2 AND a.attname = $3"
             : "SELECT column_comment FROM information_schema.columns WHERE table_schema = " + d.Placeholder(1) +
                   " AND table_name = " + d.Placeholder(2) + " AND column_name = " + d.Placeholder(3);
    auto r = store_->DB()->Run(bg_, sql, {project_, table, column});
    EXPECT_TRUE(r && r->rows.size() == 1) << table << "." << column;
    // A column without a comment comes back as null and is turned into an empty text.
    return r && !r->rows.empty() ? r->rows[0][0].value_or("") : "";
  }
};

using V = std::vector<std::string>;

TEST_P(DriverTablesTest, TablesCarryTheirIndexesAndComments) {
  DriverInstance inst{
      .ID = "i1", .Name = "采集1", .GroupId = "g", .DriverType = "modbus", .RunMode = "one", .Distributed = "all"};
  // The saves come before any lookup: nothing else in this test brings the tables into being.
  ASSERT_TRUE(client_->Save(bg_, project_, inst.TableName(), inst));
  DriverInstruct ins{.ID = "c1", .User = "u", .Time = timex::Time(std::chrono::system_clock::now())};
  ASSERT_TRUE(client_->Save(bg_, project_, ins.TableName(), ins));
  DriverInstructRelation rel{.ID = "r1", .InstructID = "c1", .SerialNo = "s1"};
  ASSERT_TRUE(client_->Save(bg_, project_, rel.TableName(), rel));
  DriverInstructLog log{.ID = "l1",
                        .Type = "驱动",
                        .SerialNo = "s1",
                        .Status = "成功",
                        .Time = timex::Time(std::chrono::system_clock::now())};
  ASSERT_TRUE(client_->Save(bg_, project_, log.TableName(), log));
  DriverEvent ev{
      .ID = "e1", .Event = "ev", .Table = "t", .TableData = "d", .Time = timex::Time(std::chrono::system_clock::now())};
  ASSERT_TRUE(client_->Save(bg_, project_, ev.TableName(), ev));

  EXPECT_EQ(Indexes("driver_instance"), V{"idx_driver_instance_name"});
  // The extra parentheses keep the comma inside the braces from splitting the macro's arguments;
  // lists of one or no name do without them.
  EXPECT_EQ(Indexes("driver_instruct"), (V{"idx_time", "idx_time_id"}));
  EXPECT_EQ(Indexes("driver_instruct_relations"), (V{"idx_instructid", "idx_serialno"}));
  EXPECT_EQ(Indexes("driver_instruct_log"), (V{"idx_serialno", "idx_time"}));
  EXPECT_EQ(Indexes("driver_event"), V{});

  EXPECT_EQ(Comment("driver_instance", "runMode"), "运行模式(one:单实例,cluster:集群,node:集群节点)");
  EXPECT_EQ(Comment("driver_instance", "IsDriverTemplate"), "是否是驱动模板");
  EXPECT_EQ(Comment("driver_instruct", "tableData"), "工作表数据ID数组");
  EXPECT_EQ(Comment("driver_instruct_relations", "instructid"), "驱动指令id");
  EXPECT_EQ(Comment("driver_instruct_log", "serialNo"), "流水号");
  EXPECT_EQ(Comment("driver_event", "dataType"), "事件数据类型");
}

TEST_P(DriverTablesTest, AnInstanceNameIsStoredOnce) {
  DriverInstance a{
      .ID = "i1", .Name = "采集1", .GroupId = "g", .DriverType = "modbus", .RunMode = "one", .Distributed = "all"};
  ASSERT_TRUE(client_->Save(bg_, project_, a.TableName(), a));
  // The copy differs only in its id, so a refusal cannot come from the primary key and must come
  // from the name's unique index.
  DriverInstance b = a;
  b.ID = "i2";
  auto dup = client_->Save(bg_, project_, b.TableName(), b);
  ASSERT_FALSE(dup);
  EXPECT_EQ(CodeOf(dup.error()), errors::code::kStoreStatement);
  std::vector<DriverInstance> rows;
  ASSERT_TRUE(client_->FindFilter(bg_, project_, a.TableName(), service::ormdb::QueryOption{}, &rows));
  // The refused save must leave no second row behind.
  EXPECT_EQ(rows.size(), 1u);
}

// The parameter doubles as the test name's suffix, so it may hold only letters, digits and
// underscores, and "postgres" must stay equal to the text Pg() compares with.
INSTANTIATE_TEST_SUITE_P(Dialects, DriverTablesTest, ::testing::Values("postgres", "mysql"),
                         [](const auto& info) { return info.param; });

}  // namespace
}  // namespace internal::entity

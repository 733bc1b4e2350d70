// Rows of the user, project, flow and warning tables through the store on both databases.
#include <gtest/gtest.h>

#include <algorithm>

#include "service/entitys/flow.h"
#include "service/entitys/user.h"
#include "service/ormdb/ormdb_testing.h"

namespace service::entitys {
namespace {

using service::ormdb::testing::StoreTest;

// The parse result is dereferenced unchecked, so the argument must be a valid RFC 3339 text.
timex::Time At(const char* rfc3339) { return timex::Time(*timex::ParseRFC3339(rfc3339)); }

TEST_P(StoreTest, UserRowRoundTrips) {
  User in;
  in.ID = "u1";
  in.Name = "张三";
  in.Password = "hash";
  // False, zero and empty text are values of their own and must come back as written, unlike
  // Phone, which is never set and must stay absent.
  in.IsSuper = false;
  in.Email = "a@b.c";
  in.Permission = R"(["p1","p2"])";
  in.ExpireUse = 0;
  in.Expires = 3600;
  in.Custom = R"({"k":[1,2]})";
  in.Settings = "";
  in.TimeoutTimeUse = At("2024-05-01T08:30:00Z");
  in.CreateTime = At("2024-01-02T03:04:05Z");
  in.Identity = true;
  in.RolesIds = {"r1"};  // not a column
  auto n = client_->Save(bg_, project_, in.TableName(), in);
  ASSERT_TRUE(n) << errors::Text(n.error());

  User got;
  ASSERT_EQ(client_->FindByID(bg_, project_, in.TableName(), std::string("u1"), &got), nullptr);
  EXPECT_TRUE(got.ModifyTime);  // stamped by the store
  // Differences that are expected are evened out before the rows are compared as JSON: the store's
  // stamp is dropped here, and the role ids, which no column holds, are cleared from the input.
  got.ModifyTime.reset();
  in.RolesIds.clear();
  ASSERT_TRUE(got.Custom);
  EXPECT_EQ(json::Parse(*got.Custom).value(), json::Parse(*in.Custom).value());  // the database may re-space JSON
  // The content was compared in parsed form above, so taking over the input's spacing hides no
  // difference.
  got.Custom = in.Custom;
  EXPECT_EQ(*json::Marshal(got), *json::Marshal(in));
  EXPECT_FALSE(got.Phone);  // absent stays absent
}

TEST_P(StoreTest, ProjectRowRoundTrips) {
  Project in;
  in.ID = "0123456789abcdef01234567";
  in.Name = "工厂";
  in.UserID = "s1";
  in.Default = false;
  in.HasSSO = true;
  in.I18nProp = R"({"en":"Factory"})";
  auto n = client_->Save(bg_, project_, in.TableName(), in);
  ASSERT_TRUE(n) << errors::Text(n.error());
  Project got;
  ASSERT_EQ(client_->FindByID(bg_, project_, in.TableName(), in.ID, &got), nullptr);
  EXPECT_TRUE(got.CreateTime);  // filled on insert
  // The input never had a creation time, so the filled one would break the comparison.
  got.CreateTime.reset();
  EXPECT_EQ(*json::Marshal(got), *json::Marshal(in));
}

TEST_P(StoreTest, FlowNamesAreUniqueAndWarningsCarryTheirIndexes) {
  Flow a;
  a.ID = "f1";
  a.Name = "报警通知";
  ASSERT_TRUE(client_->Save(bg_, project_, a.TableName(), a));
  Flow b = a;
  // Only the key changes, so the refused save below can collide on nothing but the name.
  b.ID = "f2";
  ASSERT_FALSE(client_->Save(bg_, project_, b.TableName(), b));
  std::vector<Flow> flows;
  ASSERT_TRUE(client_->FindFilter(bg_, project_, a.TableName(), ormdb::QueryOption{}, &flows));
  // One row left shows that the refused save stored nothing.
  EXPECT_EQ(flows.size(), 1u);

  Warning w;
  w.ID = "w1";
  w.TableID = "t1";
  ASSERT_TRUE(client_->Save(bg_, project_, w.TableName(), w));
  auto names = store_->IndexNames(bg_, project_, w.TableName());
  ASSERT_TRUE(names) << errors::Text(names.error());
  const bool pg = GetParam() == "postgres";
  for (std::string n : {"idx_status", "idx_processed", "idx_time", "idx_status_time", "idx_processed_time",
                        "idx_status_processed_time"}) {
    // PostgreSQL index names must be unique within a schema, MySQL ones only within their table,
    // so the generic names carry the table's name on PostgreSQL.
    if (pg) n = "warning_" + n;
    EXPECT_NE(std::find(names->begin(), names->end(), n), names->end()) << n;
  }
  // These names already contain the table's name and are the same on both databases.
  for (std::string n :
       {"idx_warning_table", "idx_warning_tableData", "idx_warning_handleUser", "idx_warning_confirmUser"}) {
    EXPECT_NE(std::find(names->begin(), names->end(), n), names->end()) << n;
  }
}

// Runs each test above once per database. The parameter is also the test's name suffix and the
// value compared with "postgres" above.
INSTANTIATE_TEST_SUITE_P(Dialects, StoreTest, ::testing::Values("postgres", "mysql"),
                         [](const auto& info) { return info.param; });

}  // namespace
}  // namespace service::entitys

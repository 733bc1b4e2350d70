/*
 * Runs the four driver record stores against a database, once per SQL dialect, with a fake
 * platform and a fake clock. The fixture builds the stores anew for each test; one shared template
 * walks a store through its plain operations, and the other tests cover what differs between
 * stores: relations, time filters, projections, the user join, id and name checks, and columns
 * left empty. Rows are compared whole where possible, so a lost or extra column shows up.
 */
#include <gtest/gtest.h>

#include <regex>

#include "errors/codes.h"
#include "internal/model/model/driver_event_store.h"
#include "internal/model/model/driver_instance_store.h"
#include "internal/model/model/driver_instruct_log_store.h"
#include "internal/model/model/driver_instruct_store.h"
#include "service/ormdb/ormdb_testing.h"
#include "service/util/timex/timex_testing.h"
#include "testkit/records/records.h"

namespace internal::model {
namespace {

namespace code = errors::code;
using service::ormdb::testing::CodeOf;
using service::timex::testing::ScopedTZ;

// A text that does not read marks the test as failed but still returns a zero time, so the test
// runs on to its end.
ctx::Time Local(const char* text) {
  auto t = service::timex::ConvertStringToTime("YYYY-MM-DD hh:mm:ss", text);
  EXPECT_TRUE(t) << text;
  return t ? *t : ctx::Time{};
}

// Gives a fresh option for each query, since Query takes it by non-const reference and may rewrite
// it.
QueryOption Parse(const char* text) {
  QueryOption q;
  EXPECT_EQ(json::Unmarshal(text, q), nullptr) << text;
  return q;
}

class RecordStores : public service::ormdb::testing::StoreTest {
 protected:
  void SetUp() override {
    StoreTest::SetUp();
    platform_ = std::make_shared<testkit::records::FakePlatform>();
    events_ = std::make_unique<DriverEvent>(client_, platform_, clock_);
    instances_ = std::make_unique<DriverInstance>(client_, platform_, clock_);
    instructs_ = std::make_unique<DriverInstruct>(client_, platform_, clock_);
    logs_ = std::make_unique<DriverInstructLog>(client_, clock_);
  }

  // Create, Get, Update, Replace, Delete and a counted query of one store, starting in a project whose
  // database does not exist yet. `make` gives a row without id, `change` alters a member.
  template <class Store, class Row, class Change>
  void PlainOperations(const Store& store, Row row, Change change) {
    const auto c = ctx::Context::Background();
    // Nothing has been written through this store yet, and that reads as not found. Once its table
    // exists, an id that no row has gives an empty row instead, as checked further down.
    auto none = store.Get(c, project_, "nothing");
    ASSERT_FALSE(none);
    EXPECT_EQ(CodeOf(none.error()), code::kNotFound);

    // A copy, because Create writes the new id into the row it is given and `row` must stay
    // without one for the later steps.
    Row first = row;
    ASSERT_EQ(store.Create(c, project_, &first), nullptr);
    EXPECT_TRUE(std::regex_match(first.ID, std::regex("[0-9a-f]{24}"))) << first.ID;
    Row second = row;
    change(second);  // instance names are unique
    second.ID = "own-id";
    ASSERT_EQ(store.Create(c, project_, &second), nullptr);
    EXPECT_EQ(second.ID, "own-id");
    // The cast gives the null pointer its row type, which the template cannot take from a bare
    // nullptr in every overload.
    EXPECT_NE(store.Create(c, project_, static_cast<Row*>(nullptr)), nullptr);

    auto got = store.Get(c, project_, first.ID);
    ASSERT_TRUE(got) << errors::Text(got.error());
    EXPECT_EQ(*got, first);

    // an update names its row by the given id whatever the body says
    Row update = row;
    change(update);
    update.ID = "other";
    auto n = store.Update(c, project_, first.ID, update);
    ASSERT_TRUE(n) << errors::Text(n.error());
    got = store.Get(c, project_, first.ID);
    ASSERT_TRUE(got);
    // Update writes only the members that are set. This row differs from the stored one just in
    // the changed member, so after the id is put right the two must match whole.
    update.ID = first.ID;
    EXPECT_EQ(*got, update);
    // The id in the body was ignored: no row was made or touched under it.
    EXPECT_EQ(store.Get(c, project_, "other")->ID, "");

    // a replace without id replaces the addressed row and adds none
    Row replace = row;
    replace.ID.clear();
    ASSERT_TRUE(store.Replace(c, project_, second.ID, replace));
    got = store.Get(c, project_, second.ID);
    ASSERT_TRUE(got);
    replace.ID = second.ID;
    EXPECT_EQ(*got, replace);

    QueryOption q;
    q.WithCount = true;
    auto page = Query(store, q);
    ASSERT_TRUE(page) << errors::Text(page.error());
    // Two rows were created. An update that followed the body's id, or a replace that inserted,
    // would leave a third.
    EXPECT_EQ(page->Count, 2);
    EXPECT_EQ(page->Rows.size(), 2u);

    ASSERT_EQ(store.Delete(c, project_, first.ID), nullptr);
    EXPECT_EQ(store.Get(c, project_, first.ID)->ID, "");
    EXPECT_EQ(store.Delete(c, project_, first.ID), nullptr);  // nothing left to delete is no error
  }

  // The option is passed by reference so that a test can look at what the store made of it
  // afterwards.
  template <class Store>
  auto Query(const Store& store, QueryOption& q) {
    return store.Query(ctx::Context::Background(), project_, q);
  }

  // Set while the fixture is built, before a test body changes the time zone, so tests compare
  // with clock_.Now() and not with a literal time. It stands before the stores because members are
  // destroyed in reverse order and RecordStore keeps only the clock's address.
  ctx::FakeClock clock_{Local("2024-05-01 08:00:00")};
  std::shared_ptr<testkit::records::FakePlatform> platform_;
  std::unique_ptr<DriverEvent> events_;
  std::unique_ptr<DriverInstance> instances_;
  std::unique_ptr<DriverInstruct> instructs_;
  std::unique_ptr<DriverInstructLog> logs_;
};

// The id stays empty, so Create has to assign one.
entity::DriverInstruct Instruct(const char* time) {
  entity::DriverInstruct r;
  r.User = "u1";
  r.Table = "t1";
  r.TableData = R"(["d1"])";
  r.Time = service::timex::Time(Local(time));
  return r;
}

entity::DriverInstructLog Log(const char* serial, const char* status, const char* time) {
  entity::DriverInstructLog r;
  r.Type = "驱动";
  r.SerialNo = serial;
  r.Status = status;
  r.Desc = "d";
  r.Time = service::timex::Time(Local(time));
  return r;
}

TEST_P(RecordStores, PlainOperationsOfEveryStore) {
  // In POSIX notation the sign is reversed: "XST-8" is a zone 8 hours ahead of UTC. A fixed zone
  // makes the local readings independent of the machine.
  ScopedTZ tz("XST-8");
  {
    SCOPED_TRACE("instruction");
    PlainOperations(*instructs_, Instruct("2024-05-01 09:00:00"), [](auto& r) { r.Command = R"({"name":"on"})"; });
  }
  {
    SCOPED_TRACE("status log");
    PlainOperations(*logs_, Log("s1", "成功", "2024-05-01 09:00:00"), [](auto& r) { r.Status = "失败"; });
  }
  {
    SCOPED_TRACE("event");
    entity::DriverEvent e;
    e.Event = "alarm";
    e.Table = "t1";
    e.TableData = "d1";
    e.Data = "1";
    e.DataType = "int";
    e.Time = service::timex::Time(Local("2024-05-01 09:00:00"));
    PlainOperations(*events_, e, [](auto& r) { r.Data = "2"; });
  }
  {
    SCOPED_TRACE("instance");
    entity::DriverInstance i;
    i.Name = "a";
    i.GroupId = "g";
    i.DriverType = "modbus";
    i.RunMode = "one";
    i.Distributed = "all";
    i.Disable = false;
    i.CreateTime = service::timex::Time(Local("2024-05-01 09:00:00"));
    // Each call gives a new name, as instance names must differ. The second row becomes "renamed0"
    // and the update turns the first into "renamed1", which frees "a" for the replace of the
    // second row.
    int n = 0;
    PlainOperations(*instances_, i, [&n](auto& r) { r.Name = "renamed" + std::to_string(n++); });
  }
}

TEST_P(RecordStores, RelationsAndMissingRows) {
  const auto c = ctx::Context::Background();
  QueryOption q;
  auto none = logs_->QueryRelations(c, project_, q);
  ASSERT_TRUE(none) << errors::Text(none.error());  // no database yet: no rows
  EXPECT_TRUE(none->Rows.empty());

  // The empty first member is the id, which the store fills in on creation.
  entity::DriverInstructRelation rel{"", "i1", "s1"};
  ASSERT_EQ(logs_->CreateInstructLogRelation(c, project_, &rel), nullptr);
  EXPECT_EQ(rel.ID.size(), 24u);
  auto nil = logs_->CreateInstructLogRelation(c, project_, nullptr);
  EXPECT_EQ(CodeOf(nil), code::kInstructRelationNil);
  EXPECT_EQ(errors::Text(nil), "关系数据为空");

  QueryOption all;
  auto read = logs_->QueryRelations(c, project_, all);
  ASSERT_TRUE(read);
  ASSERT_EQ(read->Rows.size(), 1u);
  // `rel` holds its generated id by now, so the comparison covers that column too.
  EXPECT_EQ(read->Rows[0], rel);  // every column

  // The stores share one message for a null row but each has its own code, so a caller can tell
  // them apart only by the code.
  for (auto [err, want] : {std::pair{events_->Create(c, project_, nullptr), code::kDriverEventNil},
                           {instances_->Create(c, project_, nullptr), code::kInstanceNil},
                           {instructs_->Create(c, project_, nullptr), code::kInstructNil},
                           {logs_->Create(c, project_, nullptr), code::kInstructLogNil}}) {
    EXPECT_EQ(CodeOf(err), want);
    EXPECT_EQ(errors::Text(err), "数据为空");
  }
}

TEST_P(RecordStores, TimeFiltersAreLocalDateTimes) {
  ScopedTZ tz("XST-8");
  const auto c = ctx::Context::Background();
  // The rows lie one second before the lower bound, exactly on it, and after the upper bound used
  // below.
  for (const char* t : {"2024-05-01 07:59:59", "2024-05-01 08:00:00", "2024-05-02 10:00:00"}) {
    auto r = Instruct(t);
    ASSERT_EQ(instructs_->Create(c, project_, &r), nullptr);
    auto l = Log("s", "成功", t);
    ASSERT_EQ(logs_->Create(c, project_, &l), nullptr);
  }
  auto q = Parse(R"({"filter":{"time":{"$gte":"2024-05-01 08:00:00","$lt":"2024-05-02 00:00:00"}}})");
  auto page = Query(*instructs_, q);
  ASSERT_TRUE(page) << errors::Text(page.error());
  // "$gte" takes in 08:00:00 itself and "$lt" ends at midnight, so of the three rows only the
  // middle one is left.
  EXPECT_EQ(page->Rows.size(), 1u);
  q = Parse(R"({"filter":{"time":{"$gte":"2024-05-01 08:00:00"}}})");
  auto logs = Query(*logs_, q);
  ASSERT_TRUE(logs) << errors::Text(logs.error());
  // Without an upper bound the row of the next day counts as well.
  EXPECT_EQ(logs->Rows.size(), 2u);

  // a date without a time of day is no "YYYY-MM-DD hh:mm:ss" reading
  const char* date_only = R"({"filter":{"time":{"$gte":"2024-05-01"}}})";
  // The option is parsed again for each store, so that no store sees a filter an earlier query has
  // changed.
  q = Parse(date_only);
  EXPECT_EQ(CodeOf(Query(*instructs_, q).error()), code::kInstructTime);
  q = Parse(date_only);
  EXPECT_EQ(CodeOf(Query(*logs_, q).error()), code::kInstructLogTime);
  q = Parse(date_only);
  auto ev = Query(*events_, q);
  ASSERT_FALSE(ev);
  // The event store reports the bad text without a code, which CodeOf gives as 0, so the message
  // is what there is to check.
  EXPECT_EQ(CodeOf(ev.error()), 0);  // a plain error
  EXPECT_TRUE(errors::Text(ev.error()).starts_with("时间范围字段格式错误:")) << errors::Text(ev.error());
  // Longer than the prefix alone, so the parser's own reason must follow it.
  EXPECT_GT(errors::Text(ev.error()).size(), std::string("时间范围字段格式错误:").size());
}

TEST_P(RecordStores, InstructionAndLogQueriesAlwaysReadTheID) {
  ScopedTZ tz("XST-8");
  const auto c = ctx::Context::Background();
  auto r = Instruct("2024-05-01 09:00:00");
  ASSERT_EQ(instructs_->Create(c, project_, &r), nullptr);
  auto l = Log("s1", "成功", "2024-05-01 09:00:00");
  ASSERT_EQ(logs_->Create(c, project_, &l), nullptr);

  // With no projection given, these stores read the id alone, so the row must equal one in which
  // only the id is set.
  QueryOption q;
  auto ids = Query(*instructs_, q);
  ASSERT_TRUE(ids);
  ASSERT_EQ(ids->Rows.size(), 1u);
  entity::DriverInstruct only_id;
  only_id.ID = r.ID;
  EXPECT_EQ(ids->Rows[0], only_id);

  // A projection that leaves the id out still gets it: {"status":1} brings back status and id, and
  // the serial number and time stay unset.
  q = Parse(R"({"project":{"status":1}})");
  auto status = Query(*logs_, q);
  ASSERT_TRUE(status);
  ASSERT_EQ(status->Rows.size(), 1u);
  entity::DriverInstructLog want;
  want.ID = l.ID;
  want.Status = "成功";
  EXPECT_EQ(status->Rows[0], want);

  // events add nothing: without projection every column is read
  entity::DriverEvent e;
  e.Event = "x";
  e.Time = service::timex::Time(Local("2024-05-01 09:00:00"));
  ASSERT_EQ(events_->Create(c, project_, &e), nullptr);
  QueryOption all;
  auto events = Query(*events_, all);
  ASSERT_TRUE(events);
  ASSERT_EQ(events->Rows.size(), 1u);
  EXPECT_EQ(events->Rows[0], e);
}

TEST_P(RecordStores, InstanceQueryReadsIdNameAndJoinsUsers) {
  const auto c = ctx::Context::Background();
  platform_->AddUser("u1", "张三");
  // Three cases for the join: a user the platform knows, a user id it does not know, and no user
  // id at all.
  for (auto [id, user] : {std::pair<const char*, const char*>{"i1", "u1"}, {"i2", "gone"}, {"i3", nullptr}}) {
    entity::DriverInstance i;
    i.ID = id;
    i.Name = std::string("name-") + id;
    i.GroupId = "g";
    i.DriverType = "modbus";
    i.RunMode = "one";
    i.Device = R"({"a":1})";
    if (user) i.UserId = user;
    ASSERT_EQ(instances_->Create(c, project_, &i), nullptr);
  }

  QueryOption plain;
  // Sorting by id fixes the order, so Rows[0] is "i1" in both dialects.
  plain.Sort["id"] = 1;
  auto page = Query(*instances_, plain);
  ASSERT_TRUE(page) << errors::Text(page.error());
  ASSERT_EQ(page->Rows.size(), 3u);
  // The default projection reads id and name only; the other columns were stored but do not
  // appear.
  EXPECT_EQ(json::Marshal(page->Rows[0]).value(), R"({"id":"i1","name":"name-i1","tables":null})");
  // No user member was asked for, so the platform is not called at all.
  EXPECT_EQ(platform_->Count("QueryUser"), 0u);

  auto q = Parse(R"({"project":{"user.name":1,"device":1},"sort":{"id":1}})");
  page = Query(*instances_, q);
  ASSERT_TRUE(page) << errors::Text(page.error());
  // The query rewrites the caller's projection: "user.name" is no column and gives way to
  // "userId", which the join needs, while id and name are added.
  EXPECT_EQ(q.Project, json::Value::parse(R"({"device":1,"id":1,"name":1,"userId":1})"));
  ASSERT_EQ(page->Rows.size(), 3u);
  ASSERT_TRUE(page->Rows[0].User);
  EXPECT_EQ(page->Rows[0].User->Name, "张三");
  EXPECT_EQ(page->Rows[0].Device, (entity::JSONMap{{"a", 1}}));
  EXPECT_FALSE(page->Rows[1].User);  // its user no longer exists
  EXPECT_FALSE(page->Rows[2].User);  // none
  auto calls = platform_->Calls();
  ASSERT_EQ(calls.size(), 1u);
  // One call serves the whole page. It asks for the ids of the first two rows, and the third adds
  // nothing to the list.
  EXPECT_EQ(calls[0].query, json::Value::parse(R"({"filter":{"id":["u1","gone"]},"project":{"id":1,"name":1}})"));

  // Makes the fake fail this call by name. Asking for the whole "user" also triggers the join, so
  // the query fails instead of returning rows without users; the error gets the store's code and
  // keeps the text "down".
  platform_->failures["QueryUser"] = errors::New("down");
  q = Parse(R"({"project":{"user":1}})");
  auto failed = Query(*instances_, q);
  ASSERT_FALSE(failed);
  EXPECT_EQ(CodeOf(failed.error()), code::kInstanceUser);
  EXPECT_EQ(errors::Text(failed.error()), "down");
}

TEST_P(RecordStores, InstanceIDAndNameChecks) {
  const auto c = ctx::Context::Background();
  // nothing stored yet: both counts are 0
  EXPECT_EQ(instances_->CheckID(c, project_, "i1"), nullptr);
  entity::DriverInstance i;
  i.ID = "i1";
  i.Name = "pump";
  i.GroupId = "g";
  i.DriverType = "modbus";
  i.RunMode = "one";
  ASSERT_EQ(instances_->Create(c, project_, &i), nullptr);

  struct Case {
    errors::Error err;
    int64_t code;
    const char* field;
  };
  // The calls run while the array is filled, after "i1" has been stored under the name "pump".
  // Code 0 stands for no error, and a text of blanks or tabs counts as empty.
  const Case cases[] = {
      {instances_->CheckID(c, project_, " \t"), code::kInstanceIDEmpty, "id"},
      {instances_->CheckID(c, project_, "i1"), code::kInstanceIDTaken, "id"},
      {instances_->CheckID(c, project_, "i2"), 0, ""},
      {instances_->CheckName(c, project_, "i1", "pump"), 0, ""},  // its own name
      {instances_->CheckName(c, project_, "i2", "pump"), code::kInstanceNameTaken, "name"},
      {instances_->CheckName(c, project_, "i2", "  "), code::kInstanceNameEmpty, "name"},
      {instances_->CheckName(c, project_, "i2", "fan"), 0, ""},
  };
  for (size_t k = 0; k < std::size(cases); ++k) {
    SCOPED_TRACE(k);
    EXPECT_EQ(CodeOf(cases[k].err), cases[k].code) << errors::Text(cases[k].err);
    // A passed check has no response to unwrap, so the field is compared only where an error
    // carries one.
    if (auto* r = errors::UnWrapResponse(cases[k].err)) {
      EXPECT_EQ(r->Field, cases[k].field);
    }
  }
}

TEST_P(RecordStores, RowsThatLeaveANotNullColumnEmptyAreStillStored) {
  ScopedTZ tz("XST-8");
  const auto c = ctx::Context::Background();
  // a "node" instance needs no distribution mode
  entity::DriverInstance node;
  node.Name = "n";
  node.GroupId = "g";
  node.DriverType = "modbus";
  node.RunMode = "node";
  ASSERT_EQ(instances_->Create(c, project_, &node), nullptr);
  // Create works on the caller's row and may have set the member, so it is cleared again to send
  // Replace a row without it.
  node.Distributed.reset();
  ASSERT_TRUE(instances_->Replace(c, project_, node.ID, node));
  // The column reads back as an empty text, not as an unset member.
  EXPECT_EQ(instances_->Get(c, project_, node.ID)->Distributed, "");

  // a status log whose time did not parse is stored at the current time, and a replace keeps it
  auto log = entity::DriverInstructLogSchema{"", "驱动", "s1", "成功", "", "not a time"}.ToEntity();
  // The conversion does not fail on a text that is no time; it leaves the time unset, and the
  // store has to supply one.
  ASSERT_FALSE(log.Time);
  ASSERT_EQ(logs_->Create(c, project_, &log), nullptr);
  auto got = logs_->Get(c, project_, log.ID);
  ASSERT_TRUE(got);
  ASSERT_TRUE(got->Time);
  // Taken before the clock moves. An hour later a fresh stamp would differ from this one, so the
  // last check can tell a kept time from a new one.
  const auto stamped = clock_.Now();
  EXPECT_EQ(got->Time->Point(), stamped);
  clock_.Advance(std::chrono::hours(1));
  // An empty time text also gives a row without time, so this replace has no time of its own to
  // write.
  auto replaced = entity::DriverInstructLogSchema{"", "驱动", "s1", "失败", "", ""}.ToEntity();
  ASSERT_TRUE(logs_->Replace(c, project_, log.ID, replaced));
  got = logs_->Get(c, project_, log.ID);
  EXPECT_EQ(got->Status, "失败");
  EXPECT_EQ(got->Time->Point(), stamped);
}

// Each test runs once per dialect. The dialect is also the suffix of the test's name, so a new
// value may hold only letters, digits and underscores.
INSTANTIATE_TEST_SUITE_P(Dialects, RecordStores, ::testing::Values("postgres", "mysql"),
                         [](const auto& info) { return info.param; });

}  // namespace
}  // namespace internal::model

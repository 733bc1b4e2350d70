// What the plan tests share: the real database servers (one run per server), a fresh project per test,
// the fake platform behind the platform client, a clock the test moves, and seeded instruction records.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "api/api.pb.h"
#include "apiclient/facade/facade.h"
#include "ctx/clock.h"
#include "errors/errors.h"
#include "internal/model/entity/driver_instruct.h"
#include "internal/model/entity/plan.h"
#include "internal/model/model/plan_store.h"
#include "logger/logger_testing.h"
#include "service/ormdb/ormdb_testing.h"
#include "service/util/timex/timex.h"
#include "testkit/core/fake.h"
#include "testkit/wait.h"

namespace internal::model::testing {

namespace timex = service::timex;
using namespace std::chrono_literals;
using ::testkit::Eventually;

// SetUp registers the fake's answer under this path and OpLogs picks out calls by it, so both rely
// on the same spelling.
inline constexpr const char* kCreateLog = "/core.LogService/Create";

// Months and days count from 1: L(2024, 1, 10, 9) is 10 January 2024, 09:00 in local time, so the
// instant behind it depends on the zone of the machine.
inline ctx::Time L(int y, int m, int d, int hh = 0, int mm = 0, int ss = 0) {
  return timex::FromLocal(y, m, d, hh, mm, ss);
}

// `result` goes in as it is, so a test passes the JSON text the platform would send, such as "{}"
// or a list.
inline ::api::Response Ok(std::string result, int64_t count = 0) {
  ::api::Response r;
  r.set_status(true);
  r.set_result(std::move(result));
  r.set_count(count);
  return r;
}

// 0 stands for an error that carries no response, which is how a test tells a plain error from a
// coded one.
inline int64_t CodeOf(const errors::Error& e) {
  auto* r = errors::UnWrapResponse(e);
  return r ? r->Code : 0;
}

// One instruction record with `relations` relations, each with `logs` status logs.
struct Seeded {
  // The other keys derive from the id: record "a" gets relation "a-r0" with serial "a-s0" and log
  // "a-s0-l0". Ids that repeat within a table would therefore repeat keys in all three.
  std::string id;
  // Time of the record and of its first log; log number l of a relation is l seconds later.
  ctx::Time time;
  int relations = 1;
  int logs = 1;
  std::string user = "u1";
  std::string table = "t1";
  // JSON text, stored as given; a test that replaces it has to keep it valid JSON itself.
  std::string records = R"(["r1"])";
  std::string command = R"({"name":"open"})";
};

// The test parameter picks the database server through TestSettings, so one test body runs against
// several servers. SetUp builds from the bottom up (database, fake platform, client, model) and
// TearDown goes the other way, because the model may still be working on the database.
class PlanDBTest : public ::testing::TestWithParam<std::string> {
 protected:
  PlanDBTest() : clock_(L(2024, 1, 10, 9, 0, 0)) {}  // a Wednesday

  void SetUp() override {
    auto opened = service::ormdb::NewDB(service::ormdb::testing::TestSettings(GetParam()));
    // A failed ASSERT leaves SetUp at once, with db_, clean_ and model_ still empty; TearDown
    // checks each of them for this case.
    ASSERT_TRUE(opened) << errors::Text(opened.error());
    std::tie(db_, clean_) = *opened;
    // A project of its own keeps the row counts of one test free of rows from another on the same
    // server.
    project_ = service::ormdb::testing::UniqueProject("_plan");
    // Changes to plans write an operation log through the platform, so this method has an answer
    // before the model exists.
    fake_.Set(kCreateLog, testkit::core::Answer{{Ok("{}").SerializeAsString()}, 0, {}});
    harness_ = std::make_unique<testkit::core::Harness>(fake_);
    platform_ = std::make_shared<const apiclient::facade::Client>(harness_->Platform());
    // The model gets clock_ itself, not a copy, so moving clock_ in a test moves the model's time
    // too.
    model_ = std::make_shared<InstructCycle>(NewRecordPlatform(platform_), db_, clock_);
  }
  void TearDown() override {
    // Transfers run on the model's own pool; without this wait one could still be using the
    // project's tables while DropDB removes them.
    if (model_) model_->WaitIdle();
    model_.reset();
    if (db_) {
      // The cast is unchecked and holds only while NewDB hands out a service::ormdb::ormdb.
      EXPECT_EQ(static_cast<service::ormdb::ormdb*>(db_.get())->DropDB(project_), nullptr);
    }
    if (clean_) clean_();
  }

  void Answer(const std::string& method, const std::string& result, int64_t count = 0) {
    fake_.Set(method, testkit::core::Answer{{Ok(result, count).SerializeAsString()}, 0, {}});
  }

  template <class Row>
  void SaveAll(const char* table, const std::vector<Row>& rows, size_t per = 1000) {
    // Saves in batches: 2500 rows with `per` 1000 go as 1000, 1000 and 500. `per` must not be 0,
    // or the loop would not advance.
    for (size_t i = 0; i < rows.size(); i += per) {
      std::vector<Row> part(rows.begin() + i, rows.begin() + std::min(rows.size(), i + per));
      auto r = db_->Save(bg_, project_, table, part);
      // Ends SaveAll only, not the test that called it; the failure is recorded and the caller
      // runs on.
      ASSERT_TRUE(r) << errors::Text(r.error());
    }
  }

  // Stores the records with their relations and status logs in the live tables (or the archive ones).
  void Seed(const std::vector<Seeded>& records, bool archived = false) {
    std::vector<entity::DriverInstruct> ins;
    std::vector<entity::DriverInstructRelation> rels;
    std::vector<entity::DriverInstructLog> logs;
    for (const auto& s : records) {
      // Filled by position, so the order here has to follow the order of the entity's fields.
      ins.push_back({s.id, s.user, s.table, s.records, s.command, std::nullopt, timex::Time(s.time)});
      for (int r = 0; r < s.relations; ++r) {
        // Logs point to a relation by this serial, not by the relation's id. A record with 2
        // relations and 3 logs each gives 1, 2 and 6 rows in the three tables.
        std::string serial = s.id + "-s" + std::to_string(r);
        rels.push_back({s.id + "-r" + std::to_string(r), s.id, serial});
        for (int l = 0; l < s.logs; ++l) {
          logs.push_back({serial + "-l" + std::to_string(l), "驱动管理", serial, "成功", "",
                          timex::Time(s.time + std::chrono::seconds(l))});
        }
      }
    }
    SaveAll(archived ? kDriverInstructArchiveTable : kDriverInstructTable, ins);
    if (!rels.empty()) SaveAll(archived ? kDriverInstructRelationArchiveTable : kDriverInstructRelationTable, rels);
    if (!logs.empty()) SaveAll(archived ? kDriverInstructLogArchiveTable : kDriverInstructLogTable, logs);
  }

  // Many("a", 3, t) gives a0, a1 and a2 at t, t+1s and t+2s; the other fields keep their defaults,
  // so each has one relation with one log.
  static std::vector<Seeded> Many(const std::string& prefix, int n, ctx::Time t) {
    std::vector<Seeded> out;
    for (int i = 0; i < n; ++i) out.push_back({prefix + std::to_string(i), t + std::chrono::seconds(i)});
    return out;
  }

  template <class Row>
  int64_t Rows(const char* table) {
    auto n = db_->Count(bg_, project_, table, {}, service::ormdb::Record::OfSchema(&service::ormdb::SchemaOf<Row>()));
    EXPECT_TRUE(n) << errors::Text(n.error());
    // -1 can't be a real count, so a failed query also fails the comparison the test makes with
    // it.
    return n.value_or(-1);
  }
  // Rows of the three live tables, then of the three archive tables.
  std::vector<int64_t> Counts() {
    return {Rows<entity::DriverInstruct>(kDriverInstructTable),
            Rows<entity::DriverInstructRelation>(kDriverInstructRelationTable),
            Rows<entity::DriverInstructLog>(kDriverInstructLogTable),
            Rows<entity::DriverInstruct>(kDriverInstructArchiveTable),
            Rows<entity::DriverInstructRelation>(kDriverInstructRelationArchiveTable),
            Rows<entity::DriverInstructLog>(kDriverInstructLogArchiveTable)};
  }

  // The operation-log entries the platform received, in order.
  std::vector<entity::OperationLog> OpLogs() const {
    std::vector<entity::OperationLog> out;
    for (const auto& call : fake_.Calls()) {
      if (call.method != kCreateLog || call.messages.empty()) continue;  // not received whole yet
      entity::OperationLog l;
      // The entry travels as JSON text in the request's data field, so it is parsed back into the
      // entity here.
      auto err = json::Unmarshal(call.Request<::api::CreateRequest>().data(), l);
      EXPECT_EQ(err, nullptr) << errors::Text(err);
      out.push_back(std::move(l));
    }
    return out;
  }
  std::vector<std::string> OpLogTypes() const {
    std::vector<std::string> out;
    for (const auto& l : OpLogs()) out.push_back(l.Type);
    return out;
  }

  ctx::Context bg_;
  ctx::FakeClock clock_;
  std::shared_ptr<service::ormdb::Client> db_;
  service::ormdb::CleanFunc clean_;
  std::string project_;
  // Declared before harness_, platform_ and model_: members are destroyed in reverse order, so the
  // fake outlives what was built on it.
  testkit::core::FakeGrpc fake_;
  std::unique_ptr<testkit::core::Harness> harness_;
  std::shared_ptr<const apiclient::facade::Client> platform_;
  std::shared_ptr<InstructCycle> model_;
};

// Messages of the records logged at `level` ("DEBUG", "INFO", ...) that start with `prefix`.
inline std::vector<std::string> Lines(const logger::testing::LogCapture& logs, const std::string& level,
                                      const std::string& prefix) {
  std::vector<std::string> out;
  for (const auto& rec : logs.Records()) {
    // A discarded record is one that did not parse as JSON; it is skipped first because value()
    // throws on anything but an object.
    if (rec.is_discarded() || rec.value("level", "") != level) continue;
    std::string msg = rec.value("msg", "");
    if (msg.starts_with(prefix)) out.push_back(msg);
  }
  return out;
}

}  // namespace internal::model::testing

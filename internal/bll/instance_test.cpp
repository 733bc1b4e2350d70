/*
 * Runs the instance and package logic against a store in two SQL dialects, with a scripted
 * operations service and a platform double from the base fixture. Tests create instances from JSON
 * text, call one operation, then look at three things: the returned error code, the stored row,
 * and the requests the operations service received. That last list also proves the negative cases,
 * where a refused call must send nothing. Canned answers and recorded requests persist within a
 * test, so several tests clear them between steps.
 */
#include <gtest/gtest.h>

#include <regex>

#include "errors/codes.h"
#include "internal/bll/bll_testing.h"
#include "logger/logger_testing.h"

namespace internal::bll::testing {
namespace {

namespace code = errors::code;
using service::timex::testing::ScopedTZ;

// A parse error marks the test as failed but does not stop it; the record is returned as far as it
// was read.
entity::DriverInstanceSchema Instance(const char* text) {
  entity::DriverInstanceSchema s;
  EXPECT_EQ(json::Unmarshal(text, s), nullptr) << text;
  return s;
}

class Instances : public RecordsTest {
 protected:
  // A failed ASSERT leaves only this helper, not the calling test, so later failures in the same
  // test may follow from this one.
  void Create(const char* text, const char* user = "u1") {
    auto s = Instance(text);
    ASSERT_EQ(instances_->Create(bg, project_, user, s), nullptr) << text;
  }
  // A failed read returns an empty row, so the caller's comparisons can still run without touching
  // a missing value.
  entity::DriverInstance Row(const std::string& id) {
    auto r = instances_->GetRow(bg, project_, id);
    EXPECT_TRUE(r) << errors::Text(r.error());
    return r ? *r : entity::DriverInstance{};
  }
};

TEST_P(Instances, CreateChecksInOrder) {
  // neither id nor group: both made, different, and kept in the caller's record even when a check fails
  auto s = Instance(R"({"name":"a","runMode":"one","distributed":"all"})");
  auto err = instances_->Create(bg, project_, "u1", s);
  EXPECT_EQ(CodeOf(err), code::kInstanceDriverType);
  EXPECT_TRUE(std::regex_match(s.ID, std::regex("[0-9a-f]{24}")));
  EXPECT_TRUE(std::regex_match(s.GroupId, std::regex("[0-9a-f]{24}")));
  EXPECT_NE(s.ID, s.GroupId);

  // Takes the id i1 and the name pump, which two of the cases below try to use again.
  Create(R"({"id":"i1","name":"pump","driverType":"modbus","runMode":"one","distributed":"average"})");
  struct Case {
    const char* record;
    int64_t code;
    const char* field;
  };
  // Each refused record has one wrong member, so the code shows which check stopped it. Order
  // matters: the last case stores x, and the earlier ones can use that id only because none of
  // them is stored.
  const Case cases[] = {
      {R"({"id":"x","name":"n","driverType":"modbus","runMode":"One","distributed":"all"})", code::kInstanceRunMode,
       "runMode"},
      {R"({"id":"x","name":"n","driverType":"modbus","runMode":"one","distributed":"lazy"})",
       code::kInstanceDistributed, "distributed"},
      {R"({"id":"x","name":"n","driverType":"modbus","runMode":"cluster"})", code::kInstanceDistributed, "distributed"},
      {R"({"id":" ","name":"n","driverType":"modbus","runMode":"node"})", code::kInstanceIDEmpty, "id"},
      {R"({"id":"i1","name":"n","driverType":"modbus","runMode":"node"})", code::kInstanceIDTaken, "id"},
      {R"({"id":"x","name":" ","driverType":"modbus","runMode":"node"})", code::kInstanceNameEmpty, "name"},
      {R"({"id":"x","name":"pump","driverType":"modbus","runMode":"node"})", code::kInstanceNameTaken, "name"},
      // a node instance needs no distribution mode
      {R"({"id":"x","name":"n","driverType":"modbus","runMode":"node"})", 0, ""},
  };
  for (const auto& c : cases) {
    auto r = Instance(c.record);
    auto e = instances_->Create(bg, project_, "u2", r);
    EXPECT_EQ(CodeOf(e), c.code) << c.record << ": " << errors::Text(e);
    if (auto* re = errors::UnWrapResponse(e)) {
      EXPECT_EQ(re->Field, c.field);
      EXPECT_EQ(re->Data, nlohmann::json::object());
    }
  }
  // Only the last case stored x, so the creator must be u2, the user passed in the loop, and not
  // u1.
  auto stored = Row("x");
  EXPECT_EQ(stored.UserId, "u2");  // the creator
  // The record had no "disable"; a new row gets false rather than no value.
  EXPECT_EQ(stored.Disable, false);
  EXPECT_EQ(stored.Distributed, "");
}

TEST_P(Instances, UpdatesWriteOnlyWhatWasSent) {
  // Both flags start as true and a device is set, so an update that wrote defaults over them would
  // show.
  Create(R"({"id":"i1","name":"pump","driverType":"modbus","runMode":"one","distributed":"all","disable":true,)"
         R"("isDriverTemplate":true,"device":{"a":1}})");
  Create(R"({"id":"i2","name":"fan","driverType":"modbus","runMode":"one","distributed":"all"})");
  // no "disable": the instance stays disabled
  ASSERT_EQ(instances_->Update(bg, project_, "i1", Instance(R"({"name":"pump2"})")), nullptr);
  auto row = Row("i1");
  EXPECT_EQ(row.Name, "pump2");
  EXPECT_EQ(row.Disable, true);
  EXPECT_EQ(row.IsDriverTemplate, true);
  EXPECT_EQ(row.Device, R"({"a":1})");
  // A false that was sent must be written, unlike the missing value in the update before it.
  ASSERT_EQ(instances_->Update(bg, project_, "i1", Instance(R"({"disable":false})")), nullptr);
  EXPECT_EQ(Row("i1").Disable, false);
  // a name another instance has; a body without name skips the check
  EXPECT_EQ(CodeOf(instances_->Update(bg, project_, "i1", Instance(R"({"name":"fan"})"))), code::kInstanceNameTaken);
  EXPECT_EQ(CodeOf(instances_->Replace(bg, project_, "i1", Instance(R"({"name":"fan"})"))), code::kInstanceNameTaken);

  // a replace writes every member, and can never write another row
  ASSERT_EQ(
      instances_->Replace(bg, project_, "i1",
                          Instance(R"({"id":"i2","name":"pump3","groupId":"g","driverType":"opc","runMode":"node"})")),
      nullptr);
  row = Row("i1");
  EXPECT_EQ(row.Name, "pump3");
  EXPECT_EQ(row.Disable, false);
  // The body had no device, so the stored {"a":1} is cleared, where the update above had kept it.
  EXPECT_EQ(row.Device, std::nullopt);
  EXPECT_EQ(Row("i2").Name, "fan");
}

TEST_P(Instances, GetJoinsTheCreator) {
  // The helper creates instances as u1 by default, so the join needs this user to be known.
  platform_->AddUser("u1", "张三");
  Create(R"({"id":"i1","name":"pump","driverType":"modbus","runMode":"one","distributed":"all"})");
  auto got = instances_->Get(bg, project_, "i1");
  ASSERT_TRUE(got) << errors::Text(got.error());
  EXPECT_EQ(got->User->Name, "张三");
  // An unknown id is a success with an empty record, which prints only its "tables" member.
  auto none = instances_->Get(bg, project_, "nothing");
  ASSERT_TRUE(none);
  EXPECT_EQ(json::Marshal(*none).value(), R"({"tables":null})");
  // The row still exists, but the user lookup now fails. The code comes from the instance logic
  // and the text from the failed lookup.
  platform_->failures = {{"GetUser", errors::New("gone")}};
  auto err = instances_->Get(bg, project_, "i1").error();
  EXPECT_EQ(CodeOf(err), code::kInstanceUser);
  EXPECT_EQ(errors::Text(err), "gone");
}

TEST_P(Instances, QueryMergesTheContainerStateOnlyForStateOne) {
  // Capturing starts before the first query, so the search for the device's password at the end
  // covers the log lines of the merge.
  logger::testing::LogCapture logs;
  Create(
      R"({"id":"i1","name":"pump","driverType":"modbus","runMode":"one","distributed":"all","device":{"pw":"secret"}})");
  Create(R"({"id":"i2","name":"fan","driverType":"opc","runMode":"one","distributed":"all"})");
  // The pump is listed under its container name and the fan only under its plain name, which must
  // not match in docker.
  ops_.SetServices(json::Value::parse(
      std::string(R"({"runEnv":"docker","services":[{"name":")") + project_ +
      R"(-i1-modbus","state":"running","version":"v2"},{"name":"fan","state":"x","version":"v9"}]})"));

  auto q = Parse(R"({"project":{"state":0},"sort":{"id":1}})");
  auto page = instances_->Query(bg, project_, q);
  ASSERT_TRUE(page) << errors::Text(page.error());
  EXPECT_FALSE(q.Project.contains("state"));  // never reaches the store
  // Sorting by id puts i1 first and i2 second in each page whose rows are compared.
  EXPECT_EQ(page->Rows[0].State, "");
  // With state 0 the operations service is not asked at all.
  EXPECT_TRUE(ops_.Requests().empty());

  // docker: by container name; a container not listed is "none"
  q = Parse(R"({"project":{"state":1},"sort":{"id":1}})");
  page = instances_->Query(bg, project_, q);
  ASSERT_TRUE(page) << errors::Text(page.error());
  ASSERT_EQ(page->Rows.size(), 2u);
  EXPECT_EQ(page->Rows[0].State, "running");
  EXPECT_EQ(page->Rows[0].Version, "v2");
  EXPECT_EQ(page->Rows[1].State, "none");
  EXPECT_EQ(page->Rows[1].Version, "v4.0.0");
  // Two rows but one request: the service list is fetched once per query, not once per record.
  ASSERT_EQ(ops_.Requests().size(), 1u);
  EXPECT_TRUE(ops_.Requests()[0].signatureValid);
  // the records are logged by id only
  for (const auto& rec : logs.Records()) EXPECT_EQ(rec.dump().find("secret"), std::string::npos);

  // any other runtime: by the instance's name
  ops_.SetServices(json::Value::parse(R"({"runEnv":"bare","services":[{"name":"fan","state":"x","version":"v9"}]})"));
  q = Parse(R"({"project":{"state":1},"sort":{"id":1}})");
  page = instances_->Query(bg, project_, q);
  ASSERT_TRUE(page);
  // The pump is now looked up as "pump", which is not listed, and the fan as "fan", which is. The
  // results are the reverse of the docker case.
  EXPECT_EQ(page->Rows[0].State, "none");
  EXPECT_EQ(page->Rows[1].State, "x");

  struct Case {
    int status;
    const char* type;
    const char* body;
    int64_t code;
  };
  // An answer that is not JSON and a JSON answer carrying an error must be told apart by their
  // codes. Either one fails the whole query, although the store had already returned its page.
  for (const auto& c :
       {Case{502, "text/plain", "bad", code::kServiceListNotJSON},
        Case{500, "application/json", R"({"error":{"code":1,"message":"busy"}})", code::kServiceListAnswer}}) {
    ops_.Script(c.status, c.type, c.body);
    q = Parse(R"({"project":{"state":1}})");
    EXPECT_EQ(CodeOf(instances_->Query(bg, project_, q).error()), c.code);
  }
  // Back to normal answers, so the next failure can only come from the client made below.
  ops_.ClearScript();
  // A second object over the same store with a client of its own, which leaves the fixture's
  // client as it was.
  DriverInstanceBase unsigned_calls(instances_->DriverInstanceModel,
                                    std::make_shared<const operation::Client>(operation::Settings{ops_.Address(), ""}));
  q = Parse(R"({"project":{"state":1}})");
  EXPECT_EQ(CodeOf(unsigned_calls.Query(bg, project_, q).error()), code::kServiceListSignature);
}

TEST_P(Instances, DeleteRemovesTheDeployment) {
  // The space in the id is there to show how the container name is encoded in the request path.
  Create(R"({"id":"i 1","name":"pump","driverType":"modbus","runMode":"one","distributed":"all"})");
  ASSERT_EQ(instances_->Delete(bg, project_, "i 1"), nullptr);
  auto seen = ops_.Requests();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].method, "DELETE");
  EXPECT_EQ(seen[0].path, "/api/backend/driver/" + project_ + "-i 1-modbus");
  // The space travels as %20, while the decoded path above holds the name as it was built.
  EXPECT_EQ(seen[0].rawPath, "/api/backend/driver/" + project_ + "-i%201-modbus");
  EXPECT_EQ(Row("i 1").ID, "");

  // nothing to delete: no call
  ops_.Clear();
  auto err = instances_->Delete(bg, project_, "i 1");
  // The second delete finds an empty row and stops there, which is why no request is recorded.
  EXPECT_EQ(CodeOf(err), code::kNotFound);
  EXPECT_EQ(errors::Text(err), "资源不存在");
  EXPECT_TRUE(ops_.Requests().empty());

  // a removal that fails leaves the row deleted
  Create(R"({"id":"i2","name":"fan","driverType":"modbus","runMode":"one","distributed":"all"})");
  // Only the operations service fails here; the delete in the store before it succeeds.
  ops_.Script(500, "application/json", R"({"error":{"code":1,"message":"busy"}})");
  err = instances_->Delete(bg, project_, "i2");
  EXPECT_EQ(CodeOf(err), code::kRemovalAnswer);
  EXPECT_EQ(errors::Text(err), "busy");
  EXPECT_EQ(Row("i2").ID, "");
}

TEST_P(Instances, GroupReadsComeOldestFirst) {
  // The creation times below carry no zone, so it is fixed for the test. In POSIX notation XST-8
  // lies eight hours ahead of UTC.
  ScopedTZ tz("XST-8");
  // Created in the order b, c, a, so that neither insertion order nor id order alone gives the
  // expected result.
  Create(
      R"({"id":"b","name":"b","groupId":"g","driverType":"modbus","runMode":"one","distributed":"all","createTime":"2024-05-01 10:00:00"})");
  Create(
      R"({"id":"c","name":"c","groupId":"g","driverType":"modbus","runMode":"node","createTime":"2024-05-01 09:00:00"})");
  Create(
      R"({"id":"a","name":"a","groupId":"g","driverType":"modbus","runMode":"cluster","distributed":"all","createTime":"2024-05-01 10:00:00"})");
  Create(R"({"id":"z","name":"z","groupId":"other","driverType":"modbus","runMode":"node"})");
  // The only member of its group is a disabled node, which serves both the error case and the
  // disabled list below.
  Create(R"({"id":"n","name":"n","groupId":"nodes","driverType":"modbus","runMode":"node","disable":true})");

  auto all = instances_->QueryInstance(bg, project_, "g");
  ASSERT_TRUE(all) << errors::Text(all.error());
  std::vector<std::string> ids;
  for (const auto& r : *all) ids.push_back(r.ID);
  // The 09:00 instance c comes first; a and b share 10:00, so their ids decide.
  EXPECT_EQ(ids, (std::vector<std::string>{"c", "a", "b"}));
  EXPECT_EQ((*all)[0].RunMode, "node");
  EXPECT_EQ((*all)[0].DriverType, "modbus");

  auto main = instances_->QueryOneOrClusterInstance(bg, project_, "g");
  ASSERT_TRUE(main);
  ids.clear();
  for (const auto& r : *main) ids.push_back(r.ID);
  // Instance c is a node and drops out, which makes a the first of the group.
  EXPECT_EQ(ids, (std::vector<std::string>{"a", "b"}));

  EXPECT_EQ(CodeOf(instances_->QueryInstance(bg, project_, "none").error()), code::kInstanceNone);
  // The group does have an instance, but leaving out nodes empties it, and that counts as none.
  EXPECT_EQ(CodeOf(instances_->QueryOneOrClusterInstance(bg, project_, "nodes").error()), code::kInstanceNone);
  EXPECT_EQ(instances_->QueryDisabledInstance(project_, "nodes").value(), std::vector<std::string>{"n"});
  // Three instances and none disabled: an empty list, not an error.
  EXPECT_TRUE(instances_->QueryDisabledInstance(project_, "g").value().empty());
}

TEST_P(Instances, InstallGoesToTheInstancesGroup) {
  platform_->AddUser("u1", "张三");
  Create(R"({"id":"i1","name":"pump","groupId":"g1","driverType":"modbus","runMode":"one","distributed":"all"})");
  // The last member is the group the request claims. The instance belongs to g1, and the body sent
  // must name g1.
  auto job = packages_->Install(bg, {"modbus", project_, "http://x/m.tgz", "i1", "forged"});
  ASSERT_TRUE(job) << errors::Text(job.error());
  EXPECT_EQ(*job, "job-1");
  auto seen = ops_.Requests();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_TRUE(seen[0].signatureValid);
  EXPECT_EQ(json::Value::parse(seen[0].body)["groupId"], "g1");
  EXPECT_EQ(json::Value::parse(seen[0].body)["projectId"], project_);

  // an instance that does not exist is refused before anything is sent
  ops_.Clear();
  auto err = packages_->Install(bg, {"modbus", project_, "u", "nothing", "g"}).error();
  EXPECT_EQ(CodeOf(err), code::kInstallInstance);
  EXPECT_EQ(CodeOf(packages_->Install(bg, {"modbus", project_, "u", "", "g"}).error()), code::kInstallNoInstance);
  // Here the instance read itself fails, while the unknown id above gave an empty record; both end
  // in the same code.
  EXPECT_EQ(CodeOf(packages_->Install(bg, {"modbus", project_ + "_none", "u", "i1", "g"}).error()),
            code::kInstallInstance);
  EXPECT_TRUE(ops_.Requests().empty());

  ops_.SetDrivers(json::Value::parse(R"([{"name":"a"},{"name":"b"}])"));
  auto list = packages_->Query(project_);
  ASSERT_TRUE(list);
  EXPECT_EQ(list->first, 2);
  ops_.SetInstallInfo("job-1", json::Value::parse(R"({"id":"job-1","run":{"progress":0.5,"name":"n","outInfo":"o"}})"));
  auto info = packages_->GetInstallInfo(bg, "job-1");
  ASSERT_TRUE(info) << errors::Text(info.error());
  EXPECT_EQ(info->Run->Progress, 0.5);
  // The progress request is the last one sent, so back() picks it out after the list request.
  EXPECT_EQ(ops_.Requests().back().query.at("plainText"), "plainText");
}

// Runs each test once per dialect; the lambda puts the dialect into the test name, as in
// Dialects/Instances.GetJoinsTheCreator/mysql.
INSTANTIATE_TEST_SUITE_P(Dialects, Instances, ::testing::Values("postgres", "mysql"),
                         [](const auto& info) { return info.param; });

}  // namespace
}  // namespace internal::bll::testing

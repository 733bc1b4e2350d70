/*
 * Keeps driver instances in the store and matches them with their containers in the operations
 * service. Writes turn a record into a row and hand it to the store once the name, and for a new
 * instance the id, has been checked; reads turn rows back into records. The name built from
 * project, id and driver type links the two sides: a query finds a container's state by it, and a
 * delete removes the deployment by it. The group reads use fixed filters and one sort order.
 */
#include "internal/bll/instance.h"

#include <map>

#include <fmt/format.h>

#include "errors/codes.h"
#include "logger/logger.h"

namespace internal::bll {

namespace {

namespace code = errors::code;

// The members the group reads ask for.
json::Value GroupProjection(bool runMode) {
  json::Value p = {{"id", 1},          {"name", 1},    {"device", 1}, {"driverType", 1}, {"groupId", 1},
                   {"distributed", 1}, {"disable", 1}, {"debug", 1},  {"autoReload", 1}};
  // Only the read that returns node instances along with the others needs the run mode to tell
  // them apart.
  if (runMode) p["runMode"] = 1;
  return p;
}

// Oldest first, so the first and the last instance of a group stay the same from one read to the next.
void CreationOrder(QueryOption& q) { q.Sorts = {{{"createTime", 1}}, {{"id", 1}}}; }

// The service list as the logs show it: {RunEnv:docker Services:[{Name:a State:running Version:v1}]}.
std::string Printed(const operation::ServiceInfo& info) {
  std::vector<std::string> services;
  for (const auto& s : info.Services)
    services.push_back(fmt::format("{{Name:{} State:{} Version:{}}}", s.Name, s.State, s.Version));
  // Doubled braces print as single ones; docker with no services gives {RunEnv:docker
  // Services:[]}.
  return fmt::format("{{RunEnv:{} Services:[{}]}}", info.RunEnv, fmt::join(services, " "));
}

// True for 1 and 1.0, false for true, "1" and null. The type test has to come first, because
// get<double>() throws on a string or null.
bool IsOne(const json::Value& v) { return v.is_number() && v.get<double>() == 1; }

}  // namespace

// The clock is kept by address and must outlive this object; it is used for making new object ids.
DriverInstanceBase::DriverInstanceBase(std::shared_ptr<model::DriverInstance> model,
                                       std::shared_ptr<const operation::Client> ops, const ctx::Clock& clock)
    : DriverInstanceModel(std::move(model)), ops_(std::move(ops)), clock_(&clock) {}

// Project p1, id i1 and type modbus give p1-i1-modbus. Queries and deletes both rely on this form,
// so it must match the names the operations service lists.
std::string DriverInstanceBase::ContainerName(const std::string& project, const std::string& id,
                                              const std::string& driverType) {
  return project + "-" + id + "-" + driverType;
}

// Checks on the record's own members run before those that need the store, and the first failure
// decides the error.
errors::Error DriverInstanceBase::Create(const ctx::Context& c, const std::string& project, const std::string& user,
                                         entity::DriverInstanceSchema& record) const {
  if (record.ID.empty()) record.ID = model::NewObjectID(*clock_);
  if (record.GroupId.empty()) record.GroupId = model::NewObjectID(*clock_);
  if (record.DriverType.empty()) return errors::CodedWithField("driverType", code::kInstanceDriverType);
  const std::string& mode = record.RunMode;
  if (mode != "one" && mode != "cluster" && mode != "node")
    return errors::CodedWithField("runMode", code::kInstanceRunMode);
  const std::string& d = record.Distributed;
  // A node instance skips this check whatever its distribution holds; for "one" and "cluster" an
  // empty value is refused too.
  if (mode != "node" && d != "all" && d != "average" && d != "customized")
    return errors::CodedWithField("distributed", code::kInstanceDistributed);
  if (auto e = DriverInstanceModel->CheckID(c, project, record.ID)) return e;
  if (auto e = DriverInstanceModel->CheckName(c, project, record.ID, record.Name)) return e;
  // A creator that came with the record is replaced whole, so only the id of the calling user
  // reaches the row.
  record.User = service::entitys::UserSchema{};
  record.User->ID = user;
  auto row = record.ToEntity();
  if (!row) return row.error();
  return DriverInstanceModel->Create(c, project, &*row);
}

namespace {

// The record as the row of instance `id`; a name it carries must not be another instance's.
errors::Result<entity::DriverInstance> ChangedRow(const model::DriverInstance& store, const ctx::Context& c,
                                                  const std::string& project, const std::string& id,
                                                  entity::DriverInstanceSchema& record) {
  // Set before the conversion, so an id in the body cannot redirect the write: a body with id i2
  // sent for i1 becomes a row for i1.
  record.ID = id;
  if (!record.Name.empty()) {
    if (auto e = store.CheckName(c, project, id, record.Name)) return errors::Fail(e);
  }
  return record.ToEntity();
}

}  // namespace

errors::Error DriverInstanceBase::Update(const ctx::Context& c, const std::string& project, const std::string& id,
                                         entity::DriverInstanceSchema record) const {
  auto row = ChangedRow(*DriverInstanceModel, c, project, id, record);
  if (!row) return row.error();
  // a partial update leaves what the caller did not send
  if (!record.Disable.has_value()) row->Disable.reset();
  // Both tests look at the record, not the row, since the conversion may have filled in a value
  // the caller never sent.
  if (!record.IsDriverTemplate.has_value()) row->IsDriverTemplate.reset();
  auto n = DriverInstanceModel->Update(c, project, id, std::move(*row));
  return n ? nullptr : n.error();
}

// The converted row is written as it is, without the resets of an update, so members absent from
// the record do not keep their stored values.
errors::Error DriverInstanceBase::Replace(const ctx::Context& c, const std::string& project, const std::string& id,
                                          entity::DriverInstanceSchema record) const {
  auto row = ChangedRow(*DriverInstanceModel, c, project, id, record);
  if (!row) return row.error();
  auto n = DriverInstanceModel->Replace(c, project, id, std::move(*row));
  return n ? nullptr : n.error();
}

errors::Result<entity::DriverInstance> DriverInstanceBase::GetRow(const ctx::Context& c, const std::string& project,
                                                                  const std::string& id) const {
  return DriverInstanceModel->Get(c, project, id);
}

errors::Result<entity::DriverInstanceSchema> DriverInstanceBase::Get(const ctx::Context& c, const std::string& project,
                                                                     const std::string& id) const {
  auto row = DriverInstanceModel->Get(c, project, id);
  if (!row) return errors::Fail(row.error());
  entity::DriverInstanceSchema record;
  if (auto r = record.FromEntity(&*row); !r) return errors::Fail(r.error());
  // The empty row of an unknown id names no user, so it becomes an empty record without a lookup.
  // When there is a user, a failed lookup fails the whole read.
  if (row->UserId) {
    auto user = DriverInstanceModel->GrpcClient->GetUser(c, project, *row->UserId);
    if (!user) return errors::Fail(errors::WrapCoded(user.error(), code::kInstanceUser));
    record.User = std::move(*user);
  }
  return record;
}

// Changes the caller's q in place: afterwards "state" is gone from the projection and "driverType"
// may have been added.
errors::Result<model::QueryResult<entity::DriverInstanceSchema>> DriverInstanceBase::Query(const ctx::Context& c,
                                                                                           const std::string& project,
                                                                                           QueryOption& q) const {
  json::Value state;
  if (q.Project.is_object()) {
    if (auto it = q.Project.find("state"); it != q.Project.end()) {
      state = *it;
      // The value is copied before this line because erasing destroys the element.
      q.Project.erase(it);
    }
  }
  const bool merge = IsOne(state);
  // the container name is made of the driver type
  if (merge) {
    if (!q.Project.is_object()) q.Project = json::Value::object();
    // A projection of {"state":1} thus goes to the store as {"driverType":1}.
    q.Project["driverType"] = 1;
  }
  auto page = DriverInstanceModel->Query(c, project, q);
  // A query without the merge never calls the operations service, so it does not depend on that
  // service being up.
  if (!page || !merge) return page;

  auto info = ops_->QueryService();
  if (!info) return errors::Fail(info.error());
  // The map points into info->Services, which must stay unchanged until the loop below ends. If
  // two services share a name, the later one wins.
  std::map<std::string, const operation::ServiceJson*> by_name;
  for (const auto& s : info->Services) by_name[s.Name] = &s;
  logger::WithContext(c).Infof("查询驱动实例: 容器状态列表={}", Printed(*info));
  const bool containers = info->RunEnv == "k3s" || info->RunEnv == "docker" || info->RunEnv == "windows";
  for (auto& record : page->Rows) {
    std::string name = containers ? ContainerName(project, record.ID, record.DriverType) : record.Name;
    // instance records may hold device settings: logged by id only
    logger::WithContext(c).Infof("查询驱动实例: driverInstanceSchemas={{ID:{}}} name={}", record.ID, name);
    if (auto it = by_name.find(name); it != by_name.end()) {
      record.State = it->second->State;
      record.Version = it->second->Version;
    } else {
      record.State = "none";
      record.Version = "v4.0.0";
    }
  }
  return page;
}

errors::Error DriverInstanceBase::Delete(const ctx::Context& c, const std::string& project,
                                         const std::string& id) const {
  // Read before the delete, because the driver type needed for the container name is lost with the
  // row.
  auto row = DriverInstanceModel->Get(c, project, id);
  if (!row) return row.error();
  // An unknown id gives an empty row and no error, so it needs its own test; otherwise a removal
  // would go out for a name without an id.
  if (row->ID.empty()) return errors::ErrNotFound;
  if (auto e = DriverInstanceModel->Delete(c, project, id)) return e;
  return ops_->DeleteDriver(ContainerName(project, row->ID, row->DriverType));
}

errors::Result<std::vector<entity::DriverInstanceSchema>> DriverInstanceBase::QueryInstance(
    const ctx::Context& c, const std::string& project, const std::string& group) const {
  QueryOption q;
  q.Filter = {{"groupId", group}};
  q.Project = GroupProjection(true);
  CreationOrder(q);
  auto page = DriverInstanceModel->Query(c, project, q);
  if (!page) return errors::Fail(page.error());
  // An empty group is an error, so callers may take the first and the last row of a successful
  // result without a check.
  if (page->Rows.empty()) return errors::Fail(errors::Coded(code::kInstanceNone));
  return std::move(page->Rows);
}

errors::Result<std::vector<entity::DriverInstanceSchema>> DriverInstanceBase::QueryOneOrClusterInstance(
    const ctx::Context& c, const std::string& project, const std::string& group) const {
  QueryOption q;
  // A group with node c and clusters a and b yields a and b; a group of nodes alone ends in the
  // error below.
  q.Filter = {{"groupId", group}, {"runMode", {{"$ne", "node"}}}};
  q.Project = GroupProjection(false);
  CreationOrder(q);
  // The projection has no "state", so this call stays within the store.
  auto page = Query(c, project, q);
  if (!page) return errors::Fail(page.error());
  if (page->Rows.empty()) return errors::Fail(errors::Coded(code::kInstanceNone));
  return std::move(page->Rows);
}

errors::Result<std::vector<std::string>> DriverInstanceBase::QueryDisabledInstance(const std::string& project,
                                                                                   const std::string& group) const {
  QueryOption q;
  q.Filter = {{"groupId", group}, {"disable", true}};
  q.Project = {{"id", 1},          {"name", 1},  {"device", 1},    {"groupId", 1},
               {"distributed", 1}, {"debug", 1}, {"autoReload", 1}};
  CreationOrder(q);
  // The method takes no context, so the read runs without a caller's deadline or cancellation.
  auto page = Query(ctx::Context::Background(), project, q);
  if (!page) return errors::Fail(page.error());
  // Unlike the other two group reads, finding nothing is a success with an empty list.
  std::vector<std::string> ids;
  for (const auto& r : page->Rows) ids.push_back(r.ID);
  return ids;
}

}  // namespace internal::bll

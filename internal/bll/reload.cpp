/*
 * Reloads a group of driver instances: it reads the group's instances and tables, shares the
 * tables among the enabled instances that are connected, replaces the device placement and sends
 * each instance its config, then waits for the answers. One reload of a project and group runs at
 * a time; a map of turns under busy_mu_ keeps the order and remembers the running reload's
 * members. A reload that gives up waiting uses those members to tell the right services. Errors
 * are queued for the services only when the reload came in as "grpc". Single device lookups go to
 * the platform too and add to the same placement.
 */
#include "internal/bll/reload.h"

#include <unordered_set>

#include "apiclient/driver/status.h"
#include "apiclient/facade/facade.h"
#include "errors/codes.h"
#include "internal/bll/auto_reload.h"
#include "internal/bll/distribution.h"
#include "json/json.h"
#include "logger/logger.h"

namespace internal::bll {

namespace {

namespace code = errors::code;
using entity::DriverInstanceSchema;
using entity::TableSchema;

bool IsOneOrCluster(const DriverInstanceSchema& i) { return i.RunMode == "one" || i.RunMode == "cluster"; }

// What a failure says of itself for a driver and a log line, also when its chain carries no text (a
// platform call answered with a bare gRPC status, a business code without its message).
std::string FailureText(const errors::Error& err) {
  std::string text = errors::Text(err);
  if (!text.empty()) return text;
  // The chain is walked from the outermost error inwards and the first gRPC status wins, so a
  // status of 14 gives "gRPC状态码 14" even when a business code is there too.
  for (errors::Error e = err; e; e = e->Unwrap()) {
    if (const auto* s = dynamic_cast<const apiclient::driver::StatusError*>(e.get())) {
      return fmt::format("gRPC状态码 {}", static_cast<int>(s->StatusCode()));
    }
  }
  // A code of 0 says nothing about the failure, so it falls through to the last text.
  if (const auto* r = errors::UnWrapResponse(err); r && r->Code != 0) {
    const auto* info = code::Find(r->Code);
    if (info && !info->text.empty()) return fmt::format("{} ({})", info->text, r->Code);
    return fmt::format("错误码 {}", r->Code);
  }
  return "未知错误";
}

// Turns the client's style of an error plus an out parameter into results that hold either an
// error or a value.
class FacadeDevices final : public DevicePlatform {
 public:
  explicit FacadeDevices(std::shared_ptr<const apiclient::facade::Client> f) : f_(std::move(f)) {}

  errors::Result<std::vector<TableSchema>> QueryTableSchemaDeviceByDriverAndGroup(
      const ctx::Context& c, const std::string& project, const std::string& driver,
      const std::string& group) const override {
    entity::List<TableSchema> out;
    if (auto e = f_->QueryTableSchemaDeviceByDriverAndGroup(c, project, driver, group, &out)) return errors::Fail(e);
    // An answer without a list becomes an empty one, so the caller need not tell the two apart.
    return out ? std::move(*out) : std::vector<TableSchema>{};
  }
  errors::Result<std::vector<TableSchema>> QueryOnlyTableSchemaDeviceByDriverAndGroup(
      const ctx::Context& c, const std::string& project, const std::string& driver,
      const std::string& group) const override {
    entity::List<TableSchema> out;
    if (auto e = f_->QueryOnlyTableSchemaDeviceByDriverAndGroup(c, project, driver, group, &out)) {
      return errors::Fail(e);
    }
    return out ? std::move(*out) : std::vector<TableSchema>{};
  }
  errors::Result<entity::TableDataSchemaConfig> FindDevice(const ctx::Context& c, const std::string& project,
                                                           const std::string& driver, const std::string& group,
                                                           const std::string& table,
                                                           const std::string& device) const override {
    entity::TableDataSchemaConfig out;
    if (auto e = f_->FindDevice(c, project, driver, group, table, device, &out)) return errors::Fail(e);
    return out;
  }

 private:
  std::shared_ptr<const apiclient::facade::Client> f_;
};

// The placement a reload builds before swapping it in: table -> device -> instance ids.
class NextPlacement {
 public:
  // Also creates the entry, so a device that no instance takes goes into the swap with an empty
  // list.
  void Clear(const std::string& table, const std::string& device) { next_[table][device].clear(); }
  // Appends the instance to the device's list, refusing one that is listed already.
  errors::Error Set(const std::string& table, const std::string& device, const std::string& instance) {
    auto& ids = next_[table][device];
    for (const auto& id : ids) {
      if (id == instance) return errors::Plain("设备已经运行在该实例");
    }
    ids.push_back(instance);
    return nullptr;
  }
  void SwapInto(model::DriverCacheTable& cache) {
    // Only tables named by Clear or Set are assigned; other tables of the cache are not touched.
    // The lists are moved out, so the swap comes last.
    for (auto& [table, devices] : next_) cache.Get(table)->Assign(std::move(devices));
  }

 private:
  std::unordered_map<std::string, model::DevicePlacement> next_;
};

}  // namespace

std::shared_ptr<const DevicePlatform> NewDevicePlatform(std::shared_ptr<const apiclient::facade::Client> client) {
  return std::make_shared<FacadeDevices>(std::move(client));
}

// Searches from the back: with run modes "one", "cluster" and something else it returns the
// second. Without a match the record is a default one, with an empty ID.
DriverInstanceSchema LastOneOrCluster(const std::vector<DriverInstanceSchema>& instances) {
  for (auto it = instances.rbegin(); it != instances.rend(); ++it) {
    if (IsOneOrCluster(*it)) return *it;
  }
  return {};
}

// The same search, for the device settings alone. Nothing comes back both when no instance matches
// and when the matching one has no settings; an earlier match is not tried then.
entity::Object GroupDevice(const std::vector<DriverInstanceSchema>& instances) {
  for (auto it = instances.rbegin(); it != instances.rend(); ++it) {
    if (IsOneOrCluster(*it)) return it->Device;
  }
  return std::nullopt;
}

// auto_ is built from parts_, as the parameter has been moved from by then. This needs parts_
// declared before auto_ in the class, and a Clock that is not null.
DriverReload::DriverReload(ReloadParts parts)
    : parts_(std::move(parts)), auto_(std::make_shared<AutoReload>(parts_.Cron, parts_.Timeout, *parts_.Clock)) {}

DriverReload::~DriverReload() = default;

// Holds the group's turn until it goes; the next waiting reload of the group then takes it.
class DriverReload::TurnGuard {
 public:
  TurnGuard(DriverReload* owner, GroupKey key) : owner_(owner), key_(std::move(key)) {}
  // The source loses its owner, so the turn is given back once, by the guard that holds it last.
  TurnGuard(TurnGuard&& o) noexcept : owner_(std::exchange(o.owner_, nullptr)), key_(std::move(o.key_)) {}
  TurnGuard& operator=(TurnGuard&&) = delete;
  ~TurnGuard() {
    if (!owner_) return;
    {
      std::lock_guard lk(owner_->busy_mu_);
      auto it = owner_->busy_.find(key_);
      it->second.busy = false;
      // The ids belong to the reload that just ended. Left in place, a waiter giving up early in
      // the next turn would report to them.
      it->second.members.clear();
      // A waiter keeps a reference to the entry while it sleeps, so the entry may go only when
      // none is left. If B waits while A holds the turn, A's guard keeps the entry and B's guard
      // erases it.
      if (it->second.waiting == 0) owner_->busy_.erase(it);
    }
    // One condition variable serves all groups, so waking a single thread could pick a waiter of
    // another group and leave the right one asleep.
    owner_->busy_cv_.notify_all();
  }

 private:
  DriverReload* owner_;
  GroupKey key_;
};

std::expected<DriverReload::TurnGuard, DriverReload::TurnRefused> DriverReload::takeTurn(const ctx::Context& c,
                                                                                         const GroupKey& key) {
  // Registered before the lock is taken: it runs at once when the context has ended already.
  auto sub = c.OnDone([this] {
    // Without the lock the context could end between a waiter's check and its sleep, and the
    // wake-up would be lost.
    std::lock_guard lk(busy_mu_);
    busy_cv_.notify_all();
  });
  std::unique_lock lk(busy_mu_);
  Turn& turn = busy_[key];  // stable: entries go only when nobody waits for them
  ++turn.waiting;
  busy_cv_.wait(lk, [&] { return !turn.busy || c.Done(); });
  --turn.waiting;
  // Still busy means that the context ended the wait. A turn that is free is taken even when the
  // context has ended as well. On refusal the entry stays, since the holder's guard still has to
  // find it; the members are copied under the lock.
  if (turn.busy) {
    TurnRefused refused{errors::WrapText(c.Err(), fmt::format("等待同组的重载结束时中止,{}", errors::Text(c.Err()))),
                        turn.members};
    return std::unexpected(std::move(refused));
  }
  turn.busy = true;
  return TurnGuard(this, key);
}

// Call this only while holding the group's turn: without an entry busy_[key] would create one that
// no guard erases.
void DriverReload::setMembers(const GroupKey& key, std::vector<std::string> ids) {
  std::lock_guard lk(busy_mu_);
  busy_[key].members = std::move(ids);
}

// The turn is held until f returns. f must not call Serialized or Reload for the same group, or it
// waits for its own turn until the context ends.
errors::Error DriverReload::Serialized(const ctx::Context& c, const std::string& project, const std::string& group,
                                       const std::function<errors::Error()>& f) {
  auto turn = takeTurn(c, {project, group});
  if (!turn) return turn.error().err;
  return f();
}

errors::Error DriverReload::Reload(const ctx::Context& c, const std::string& loc, const std::string& project,
                                   const std::string& group) {
  const GroupKey key{project, group};
  const bool queue_errors = loc == "grpc";
  auto turn = takeTurn(c, key);
  if (!turn) {
    // It gave up waiting for the running reload, which read the group: its services hear of it as of a
    // failed reload.
    if (queue_errors) QueueStartErrors(project, turn.error().members, turn.error().err);
    return turn.error().err;
  }
  // Declared outside the lambda so the failure path below can use the ids whichever step failed.
  // If the instances could not be read it stays empty and no error is queued.
  std::vector<std::string> members;
  errors::Error err = [&]() -> errors::Error {
    auto instances = parts_.Instances->QueryInstance(c, project, group);
    if (!instances) return instances.error();
    if (instances->empty()) return errors::Coded(code::kInstanceNone);
    for (const auto& i : *instances) members.push_back(i.ID);
    // Published before the platform is asked, so a reload that gives up waiting during that call
    // already knows whom to tell.
    setMembers(key, members);
    // The first instance speaks for the whole group: its driver type and distribution mode decide
    // what is queried.
    const DriverInstanceSchema& first = instances->front();
    auto tables = query(c, project, first.DriverType, group, first.Distributed);
    if (!tables) return tables.error();
    // The weak pointer does not keep this object alive. It is empty unless a shared_ptr owns the
    // object.
    if (auto e = auto_->autoReload(c, weak_from_this(), project, group, *instances, *tables)) {
      return errors::WrapCoded(e, code::kAutoReloadArm);
    }
    return reload(c, project, *instances, GroupDevice(*instances), *tables);
  }();
  if (err && queue_errors) {
    // Its driver and the start stream's log are told why.
    if (errors::Text(err).empty()) err = errors::WrapText(err, FailureText(err));
    QueueStartErrors(project, members, err);
  }
  return err;
}

void DriverReload::QueueStartErrors(const std::string& project, const std::vector<std::string>& instances,
                                    const errors::Error& err) {
  if (instances.empty()) return;
  // Only the reloaded group's services: a failure of one group is no news for the other groups of the
  // same driver type.
  std::unordered_set<std::string> ids(instances.begin(), instances.end());
  auto pending = parts_.Errors->Get(project);
  const std::string text = FailureText(err);
  std::vector<std::string> queued;
  for (const auto& [id, svc] : parts_.Services->Lookup(project)->ServiceMap()) {
    if (!ids.contains(id)) continue;
    ::driver::Error e;
    e.set_code(::driver::Error::Start);
    e.set_message(text);
    pending->Set(id, std::move(e));
    queued.push_back(id);
  }
  // A service that left while its error was being queued missed the mark its leaving sets.
  auto now = parts_.Services->Lookup(project);
  // Looking again after the queueing covers both orders: a service gone by now is marked here, and
  // one that leaves later finds its error already queued.
  for (const auto& id : queued) {
    if (!now->GetServiceById(id)) pending->Left(id);
  }
}

errors::Result<std::vector<TableSchema>> DriverReload::query(const ctx::Context& c, const std::string& project,
                                                             const std::string& driver, const std::string& group,
                                                             const std::string& mode) const {
  if (!parts_.Platform) return errors::Fail(errors::WrapCoded(errors::Plain("平台客户端为空"), code::kReloadQuery));
  // Lazy mode returns the list unfiltered. FindDevice refuses disabled or switched-off devices
  // when one is asked for.
  if (mode == "lazy") {
    auto tables = parts_.Platform->QueryOnlyTableSchemaDeviceByDriverAndGroup(c, project, driver, group);
    if (!tables) return errors::Fail(errors::WrapCoded(tables.error(), code::kReloadQuery));
    return tables;
  }
  auto tables = parts_.Platform->QueryTableSchemaDeviceByDriverAndGroup(c, project, driver, group);
  if (!tables) return errors::Fail(errors::WrapCoded(tables.error(), code::kReloadQuery));
  for (auto& t : *tables) {
    if (!t.Devices) continue;
    // A table stays in the list even when it loses all its devices, so it still counts when the
    // tables are shared out.
    std::erase_if(*t.Devices, [](const entity::TableDataSchemaConfig& d) { return d.Disable || d.Off; });
  }
  return tables;
}

errors::Error DriverReload::reload(const ctx::Context& c, const std::string& project,
                                   const std::vector<DriverInstanceSchema>& instances, const entity::Object& device,
                                   const std::vector<TableSchema>& tables) {
  // Instances of the group that are not connected are left out here and get neither tables nor a
  // start.
  auto connected = parts_.Services->Lookup(project)->ServiceMap();
  std::vector<DriverInstanceSchema> running, disabled;
  for (const auto& i : instances) {
    if (!connected.contains(i.ID)) continue;
    DriverInstanceSchema copy = i;
    // Each copy carries the group's device settings in place of its own.
    copy.Device = device;
    (copy.Disable.on() ? disabled : running).push_back(std::move(copy));
  }
  // Disabled instances alone are enough to go on, since they must still be sent their empty table
  // list.
  if (running.empty() && disabled.empty()) {
    return errors::Coded(code::kReloadNoInstance);
  }

  NextPlacement next;
  for (const auto& t : tables) {
    if (!t.Devices) continue;
    // Every device read gets an empty list first, so instances that no longer serve it drop out at
    // the swap.
    for (const auto& d : *t.Devices) next.Clear(t.ID, d.ID);
  }

  const std::string& mode = instances.front().Distributed;
  const TableDistribution plan = ShareTables(mode, running.size(), tables.size());
  // Only picks the wording of the debug lines below; the sharing itself is decided by ShareTables.
  const bool balanced = mode != "all" && mode != "lazy" && mode != "customized";
  Distribution dist;
  for (size_t k = 0; k < plan.Shares.size(); ++k) {
    DriverInstanceSchema entry = running[k];
    // Share k belongs to running[k], so the plan must not hold more shares than there are running
    // instances. End is exclusive: Begin 2 and End 5 give tables 2, 3 and 4.
    const TableShare share = plan.Shares[k];
    entry.Tables = std::vector<TableSchema>(tables.begin() + share.Begin, tables.begin() + share.End);
    // When the plan places nothing, the lists stay as cleared and FindDevice adds an instance once
    // it looks a device up.
    if (plan.Place) {
      for (size_t t = share.Begin; t < share.End; ++t) {
        const TableSchema& table = tables[t];
        if (!table.Devices) continue;
        for (const auto& d : *table.Devices) {
          // Refused when this instance is already listed for the device, as when the device comes
          // twice in a table. The list is right as it stands, so the reload goes on and the
          // refusal is only logged.
          errors::Error refused = next.Set(table.ID, d.ID, entry.ID);
          if (!refused || !logger::Default().Enabled(logger::Level::kDebug)) continue;
          if (!balanced) {
            logger::WithContext(logger::NewErrorContext(c, refused))
                .Debugf("每个实例分配所有数据: 表={},设备={},驱动实例={}. 保存驱动实例与设备映射关系错误", table.ID,
                        d.ID, entry.ID);
          } else if (running.size() < tables.size()) {
            logger::WithContext(c).Debugf("保存驱动实例与设备映射关系错误,表:{},设备:{},驱动实例:{},错误:{}", table.ID,
                                          d.ID, entry.ID, errors::Text(refused));
          } else {
            logger::WithContext(logger::NewErrorContext(c, refused))
                .Debugf("负载均衡数据: 表={},设备={},驱动实例={}. 保存驱动实例与设备映射关系错误", table.ID, d.ID,
                        entry.ID);
          }
        }
      }
    }
    dist.emplace(entry.ID, std::move(entry));
  }
  for (auto& i : disabled) {
    // A disabled instance is sent a config as well, with a table list that is present but empty.
    i.Tables = std::vector<TableSchema>{};
    dist.emplace(i.ID, std::move(i));
  }

  // Swapped before the starts go out, so lookups made while the instances start meet the new
  // lists. The new placement stays when a start fails.
  next.SwapInto(*parts_.Placement->Get(project));
  return reloadData(c, project, dist);
}

errors::Error DriverReload::reloadData(const ctx::Context& c, const std::string& project,
                                       const Distribution& distribution) {
  if (distribution.empty()) return nullptr;
  auto [group_ctx, cancel] = ctx::WithCancel(c);
  struct Wait {
    std::mutex mu;
    std::condition_variable cv;
    size_t left = 0;
    errors::Error first;
  };
  // Shared with the callbacks, so the mutex lives on while the last of them is still unlocking
  // after the waiter has woken.
  auto w = std::make_shared<Wait>();
  // The full count is set before the first start, as an answer may come during the loop. Every
  // entry must reach finish exactly once: one call too few and the wait never ends, one too many
  // and the count wraps below zero.
  w->left = distribution.size();
  // The first failure cancels the others' waits; their errors are dropped.
  auto finish = [w, cancel](const std::string& id, errors::Error e) {
    bool cancel_now = false;
    if (e) {
      std::string text = fmt::format("执行实例 {} 重载错误,{}", id, errors::Text(e));
      errors::Error wrapped =
          errors::WrapCodedWithData(errors::Plain(text), code::kReloadInstance, {{"id", id}}, "{}", text);
      std::lock_guard lk(w->mu);
      if (!w->first) {
        w->first = std::move(wrapped);
        cancel_now = true;
      }
    }
    // Called after the lock is released, because cancelling may make other starts answer at once,
    // and their finish takes the same lock.
    if (cancel_now) cancel();
    std::lock_guard lk(w->mu);
    // Counted down after the error is stored, so a waiter that sees 0 sees the error too. With
    // three instances of which the second fails first, its error is kept, the others are
    // cancelled, and the wait ends at the third count.
    if (--w->left == 0) w->cv.notify_all();
  };

  for (const auto& [id, record] : distribution) {
    // After a failure has cancelled the group, entries not yet started are only counted down.
    if (group_ctx.Done()) {
      finish(id, nullptr);
      continue;
    }
    auto config = json::Marshal(record);
    if (!config) {
      finish(id, errors::WrapCoded(config.error(), code::kStartEncode));
      continue;
    }
    parts_.Start(group_ctx, project, id, *config, [finish, id](errors::Error e) { finish(id, std::move(e)); });
  }
  std::unique_lock lk(w->mu);
  // This wait does not watch the context itself. It relies on Start calling back for a cancelled
  // start too.
  w->cv.wait(lk, [&] { return w->left == 0; });
  errors::Error first = w->first;
  lk.unlock();
  cancel();
  return first;
}

errors::Result<entity::TableDataSchemaConfig> DriverReload::FindDevice(
    const ctx::Context& c, const std::string& project, const std::string& driver, const std::string& instance,
    const std::string& table, const std::string& device) {
  // The caller names only the instance; its record supplies the group that the platform needs for
  // the lookup.
  auto inst = parts_.Instances->Get(c, project, instance);
  if (!inst) return errors::Fail(inst.error());
  if (inst->GroupId.empty()) return errors::Fail(errors::Plain("驱动实例组id为空"));
  auto cfg = parts_.Platform->FindDevice(c, project, driver, inst->GroupId, table, device);
  if (!cfg) return errors::Fail(cfg.error());
  // A device that exists but is off or disabled is an error, and it is refused before it can enter
  // the placement.
  if (cfg->Off || cfg->Disable) return errors::Fail(errors::Plain("设备禁用或断电"));
  // A refused placement is only logged; the caller still gets the device's config.
  if (errors::Error e = parts_.Placement->Get(project)->Get(table)->Set(device, instance)) {
    logger::WithContext(logger::NewErrorContext(c, e))
        .Debugf("查询设备: 表={},设备={},驱动实例={}. 保存驱动实例与设备映射关系错误", table, device, instance);
  }
  return cfg;
}

}  // namespace internal::bll

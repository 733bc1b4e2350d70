/*
 * Keeps at most one timed job per project and group, which reloads the group's driver when its
 * configuration has changed. autoReload replaces the group's job and hands it a snapshot of the
 * device and the tables. At each run the job reads both again, compares them with the snapshot
 * through diffDevice and diff, and calls the DriverReload only on a difference. AutoReload's map
 * holds the scheduler's id of each group's job, under one lock for the map and one for each entry.
 */
#include "internal/bll/auto_reload.h"

#include <unordered_map>

#include "internal/bll/reload.h"
#include "json/json.h"
#include "logger/logger.h"

namespace internal::bll {

namespace {

using entity::DeviceSchema;
using entity::JSONMap;
using entity::TableSchema;

const JSONMap kNoMembers;

// A null object counts as one without members, so missing and empty settings compare equal. The
// result refers into `o` or to the shared empty map, hence no temporary may be passed and kept.
const JSONMap& MembersOf(const entity::Object& o) { return o ? *o : kNoMembers; }

// The old map's members are all in the new one with equal values, and the counts agree.
bool MapsDiffer(const JSONMap& a, const JSONMap& b) {
  // With equal sizes one pass is enough: {x:1} against {y:1} fails at the lookup of x, and {x:1}
  // against {x:1, y:2} already fails here.
  if (a.size() != b.size()) return true;
  for (const auto& [k, v] : a) {
    auto it = b.find(k);
    if (it == b.end() || it->second != v) return true;
  }
  return false;
}

// Entries indexed by their text member `key`; entries without one are left out, a later one wins.
std::unordered_map<std::string, const JSONMap*> IndexBy(const std::vector<JSONMap>& list, const char* key) {
  // The pointers refer into `list`, which must outlive the index and stay unchanged.
  std::unordered_map<std::string, const JSONMap*> out;
  for (const auto& e : list) {
    auto it = e.find(key);
    if (it != e.end() && it->second.is_string()) out[it->second.get<std::string>()] = &e;
  }
  return out;
}

// A missing list counts as an empty one, and the order of entries does not matter: a, b against b,
// a is no difference, while a, b against a, c is one, as b is not found.
bool ListsDiffer(const entity::List<JSONMap>& a, const entity::List<JSONMap>& b, const char* key) {
  static const std::vector<JSONMap> kNone;
  const auto& la = a ? *a : kNone;
  const auto& lb = b ? *b : kNone;
  if (la.size() != lb.size()) return true;
  auto ia = IndexBy(la, key);
  auto ib = IndexBy(lb, key);
  for (const auto& [id, e] : ia) {
    auto it = ib.find(id);
    if (it == ib.end() || MapsDiffer(*e, *it->second)) return true;
  }
  return false;
}

// A table without a device compares like one with a default device.
const DeviceSchema& SettingsOf(const std::optional<DeviceSchema>& d) {
  static const DeviceSchema kEmpty;
  return d ? *d : kEmpty;
}

// What a job carries from its arming: its own, changed only by the job (the scheduler never runs one
// job twice at once).
struct JobState {
  std::string project;
  std::string group;
  // Stay as they were at arming; a run replaces only the device and the tables below.
  std::vector<entity::DriverInstanceSchema> instances;
  DeviceSchema device;
  std::vector<TableSchema> tables;
};

void RunJob(JobState& st, const std::weak_ptr<DriverReload>& owner, std::chrono::seconds timeout, ctx::Clock& clock) {
  // The job holds its owner weakly. If the owner is gone the run ends here; otherwise `self` keeps
  // it alive until the run is over.
  auto self = owner.lock();
  if (!self) return;
  // Starts from the background context, since the call that armed the job has long returned.
  auto base = logger::NewPMContext(ctx::Context::Background(), st.project, "自动驱动重载");
  auto [c, cancel] = ctx::WithTimeout(base, clock, timeout);
  // Cancels the timeout context on every way out, early returns included.
  struct Cancel {
    ctx::CancelFunc f;
    ~Cancel() { f(); }
  } on_exit{cancel};
  logger::WithContext(c).Infof("定时重载实例={}", st.group);
  // A failed step is logged and ends this run only; the job stays scheduled.
  auto fail = [&](const errors::Error& e, const char* what) {
    logger::WithContext(logger::NewErrorContext(c, e)).Errorf("定时重载实例={}. {}", st.group, what);
  };

  auto fresh = self->Instances()->QueryInstance(c, st.project, st.group);
  if (!fresh) return fail(fresh.error(), "查询实例错误");
  // The raw object is kept beside its typed form: the typed one is for comparing, the raw one goes
  // to the reload without being narrowed to DeviceSchema.
  entity::Object device_object = GroupDevice(*fresh);
  auto device = DeviceOf(device_object);
  if (!device) return fail(device.error(), "实例配置解析错误");
  // Guards the front() below; the driver type and the distributed flag come from the first armed
  // instance.
  if (st.instances.empty()) return;
  const auto& first = st.instances.front();
  auto tables = self->query(c, st.project, first.DriverType, st.group, first.Distributed);
  if (!tables) return fail(tables.error(), "查询驱动配置错误");
  // If a setting was 5 in the snapshot and is 10 now, diffDevice is true and the reload goes
  // ahead; with both comparisons false the run ends quietly.
  if (!diffDevice(st.device, *device) && !diff(st.tables, *tables)) return;

  errors::Error err = self->Serialized(
      c, st.project, st.group, [&] { return self->reload(c, st.project, st.instances, device_object, *tables); });
  if (err) return fail(err, "之前驱动重启错误");
  // Moved forward only after a successful reload. After a failure the old snapshot stays, so the
  // next run finds the same difference and tries again.
  st.device = std::move(*device);
  st.tables = std::move(*tables);
}

}  // namespace

// Compares settings, tags and commands; a change in another member of the device causes no reload.
// Commands are matched by name, so a renamed one counts as a difference.
bool diffDevice(const DeviceSchema& a, const DeviceSchema& b) {
  if (MapsDiffer(MembersOf(a.Settings), MembersOf(b.Settings))) return true;
  if (ListsDiffer(a.Tags, b.Tags, "id")) return true;
  return ListsDiffer(a.Commands, b.Commands, "name");
}

// Tables are matched by id, in whatever order they come, and so are the devices inside them. The
// maps hold pointers into `a` and `b`, which are not changed here.
bool diff(const std::vector<TableSchema>& a, const std::vector<TableSchema>& b) {
  if (a.size() != b.size()) return true;
  std::unordered_map<std::string, const TableSchema*> ia, ib;
  for (const auto& t : a) ia[t.ID] = &t;
  for (const auto& t : b) ib[t.ID] = &t;
  static const std::vector<entity::TableDataSchemaConfig> kNone;
  for (const auto& [id, ot] : ia) {
    auto it = ib.find(id);
    if (it == ib.end()) return true;
    const TableSchema& nt = *it->second;
    if (diffDevice(SettingsOf(ot->Device), SettingsOf(nt.Device))) return true;
    const auto& od = ot->Devices ? *ot->Devices : kNone;
    const auto& nd = nt.Devices ? *nt.Devices : kNone;
    // Equal counts let the loop below look from the old side only, as in MapsDiffer.
    if (od.size() != nd.size()) return true;
    std::unordered_map<std::string, const entity::TableDataSchemaConfig*> nidx;
    for (const auto& d : nd) nidx[d.ID] = &d;
    std::unordered_map<std::string, const entity::TableDataSchemaConfig*> oidx;
    for (const auto& d : od) oidx[d.ID] = &d;
    for (const auto& [did, o] : oidx) {
      auto jt = nidx.find(did);
      // The name is compared apart from the device settings, so renaming a device is enough for a
      // reload.
      if (jt == nidx.end() || o->Name != jt->second->Name || diffDevice(o->Device, jt->second->Device)) return true;
    }
  }
  return false;
}

// Converts by way of JSON text. A null object gives a default device and no error; a failure of
// either step is returned.
errors::Result<DeviceSchema> DeviceOf(const entity::Object& device) {
  DeviceSchema out;
  if (!device) return out;
  auto text = json::Marshal(device);
  if (!text) return errors::Fail(text.error());
  if (auto e = json::Unmarshal(*text, out)) return errors::Fail(e);
  return out;
}

AutoReload::AutoReload(std::shared_ptr<service::cron::CustomCron> cron, std::chrono::seconds timeout, ctx::Clock& clock)
    : cron_(std::move(cron)), timeout_(timeout), clock_(clock) {}

// Takes the jobs out of the scheduler, which is shared and may live longer than this object.
AutoReload::~AutoReload() {
  if (!cron_) return;
  // The map's lock is taken before an entry's. The other methods release it inside Running before
  // they lock the entry, so the two orders cannot block each other.
  std::lock_guard lk(mu_);
  for (auto& [key, r] : AutoReloadConfig) {
    std::lock_guard rl(r->lock);
    cron_->Remove(r->EntryID);
  }
}

// Creates the entry on first use, so the result is not null. The lock covers the map alone; the
// entry's own fields need its `lock`.
std::shared_ptr<AutoReloadRunning> AutoReload::Running(const std::string& project, const std::string& group) {
  std::lock_guard lk(mu_);
  auto& r = AutoReloadConfig[{project, group}];
  if (!r) r = std::make_shared<AutoReloadRunning>();
  return r;
}

// Waits while autoReload is at work on the same group, so it does not see the id halfway through a
// change.
service::cron::EntryID AutoReload::EntryOf(const std::string& project, const std::string& group) {
  auto r = Running(project, group);
  std::lock_guard lk(r->lock);
  return r->EntryID;
}

errors::Error AutoReload::autoReload(const ctx::Context&, std::weak_ptr<DriverReload> owner, const std::string& project,
                                     const std::string& group,
                                     const std::vector<entity::DriverInstanceSchema>& instances,
                                     const std::vector<TableSchema>& tables) {
  auto r = Running(project, group);
  // Held to the end, so two calls for one group run one after the other and cannot leave two jobs
  // behind.
  std::lock_guard lk(r->lock);
  // The old job goes before the new settings are checked: a group that is switched off, or whose
  // settings fail to parse, ends up without a job. The id is cleared so that a removed job is not
  // named again.
  if (cron_) cron_->Remove(r->EntryID);
  r->EntryID = 0;

  entity::DriverInstanceSchema last = LastOneOrCluster(instances);
  // Not asking for auto reload, or being disabled, is a success without a job; the same holds for
  // the test after parsing.
  if (!last.AutoReload || last.AutoReload->empty() || last.Disable.on()) return nullptr;
  entity::DriverInstanceAutoReload setting;
  {
    auto text = json::Marshal(last.AutoReload);
    if (!text) return text.error();
    if (auto e = json::Unmarshal(*text, setting)) return e;
  }
  if (!setting.Enable || setting.CronExpression.empty()) return nullptr;
  auto device = DeviceOf(last.Device);
  if (!device) return device.error();
  // Tested this late so that a missing scheduler is an error only for a group that really wants a
  // job.
  if (!cron_) return errors::Plain("定时任务未配置");

  // Shared, so that copies of the job function work on one state and a run sees the snapshot left
  // by the run before.
  auto st = std::make_shared<JobState>(JobState{project, group, instances, std::move(*device), tables});
  // The clock is captured by reference and must outlive the job; the timeout is copied.
  auto id = cron_->AddFuncExt(setting.CronExpression,
                              [st, owner, timeout = timeout_, &clock = clock_] { RunJob(*st, owner, timeout, clock); });
  if (!id) return id.error();
  r->EntryID = *id;
  return nullptr;
}

}  // namespace internal::bll

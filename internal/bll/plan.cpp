/*
 * Runs the plans that archive or clean instruction status logs, and keeps the scheduler's jobs in
 * step with the stored plans. Start turns each stored plan into a job; creating, updating and
 * deleting plans then change the store and the job together. jobs_, guarded by mu_, maps a project
 * and then a task type and plan name to the live job. When a job fires, it checks the stored plan
 * again, lets the model process the logs up to a cutoff and writes an operation log. One-time runs
 * do the same work directly, and archived instructions can be listed with their joined data.
 */
#include "internal/bll/plan.h"

#include <chrono>
#include <map>

#include "errors/codes.h"
#include "internal/bll/instruct_join.h"
#include "logger/logger.h"
#include "service/entitys/user.h"
#include "service/util/formatx/dynamic_time.h"
#include "service/util/timex/timex.h"

namespace internal::bll {

namespace timex = service::timex;
using entity::CronJob;
using entity::CycleConfig;

namespace {

constexpr const char* kModuleStart = "指令状态清除";

// Any task type other than archive is labelled as cleaning.
const char* JobModule(const std::string& taskType) {
  return taskType == entity::kTaskArchive ? "定时归档指令状态" : "定时清除指令状态";
}

// A day is a fixed 24 hours here, not a calendar day, so a cutoff that spans a daylight saving
// change falls at a different local hour.
std::chrono::hours Days(int64_t n) { return std::chrono::hours(24 * n); }

}  // namespace

InstructCycle::InstructCycle(std::shared_ptr<model::InstructCycle> model,
                             std::shared_ptr<service::cron::interval::Scheduler> scheduler, ctx::Clock& clock)
    : Model(std::move(model)), Scheduler(std::move(scheduler)), clock_(clock) {}

// The scheduler is shared and may outlive this object, so its jobs are taken out here. A body that
// still fires finds its weak pointer expired and does nothing.
InstructCycle::~InstructCycle() {
  std::lock_guard lk(mu_);
  for (auto& [project, jobs] : jobs_) {
    for (auto& [key, job] : jobs) {
      if (job.Job) Scheduler->RemoveJob(job.Job);
    }
  }
}

// The object has to be owned by a shared_ptr, because scheduleCronJob takes weak_from_this.
// Without such an owner that pointer would be empty and the jobs would fire without effect.
std::shared_ptr<InstructCycle> NewInstructCycle(std::shared_ptr<model::InstructCycle> model,
                                                std::shared_ptr<service::cron::interval::Scheduler> scheduler,
                                                ctx::Clock& clock) {
  return std::make_shared<InstructCycle>(std::move(model), std::move(scheduler), clock);
}

// ---- start ----

errors::Error InstructCycle::Start() {
  auto c = logger::NewPMContext(ctx::Context::Background(), "", kModuleStart);
  // Only a failure to list the projects is returned to the caller. Trouble with the plans of one
  // project is logged in resumeTask and does not keep the others from starting.
  auto projects = Model->ListProjects();
  if (!projects) {
    logger::WithContext(logger::NewErrorContext(c, projects.error())).Errorf("恢复所有任务: 查询项目列表错误");
    return projects.error();
  }
  std::vector<std::string> ids;
  for (const auto& p : *projects) ids.push_back(p.ID);
  resumeAllTasks(ids);
  return nullptr;
}

void InstructCycle::resumeAllTasks(const std::vector<std::string>& projects) {
  for (const auto& p : projects) resumeTask(p);
}

void InstructCycle::resumeTask(const std::string& project) {
  auto c = logger::NewPMContext(ctx::Context::Background(), project, kModuleStart);
  auto log = logger::WithContext(c);
  auto rows = Model->AllCycleConfigs(c, project);
  if (!rows) {
    logger::WithContext(logger::NewErrorContext(c, rows.error())).Errorf("启动时获取项目指令状态定时任务配置失败");
    return;
  }
  for (const auto& row : *rows) {
    CycleConfig plan;
    // A row that does not decode is passed over, so that the remaining plans still get their jobs.
    if (!plan.FromEntity(&row)) continue;
    plan.Valid = false;
    // The plan's own name serves as the previous name, so resuming a plan that already has a job
    // replaces that job instead of adding a second one.
    if (auto err = updateCronJob(project, plan.Input.PlanName, plan)) {
      logger::WithContext(logger::NewErrorContext(c, err)).Errorf("启动时恢复项目定时清除任务失败");
    }
  }
}

// ---- jobs ----

errors::Result<CronJob> InstructCycle::scheduleCronJob(const std::string& project, CycleConfig& plan) {
  // On success the job is already registered with the scheduler but not yet entered in jobs_. The
  // caller must pass it to replaceJob or remove it again; otherwise nothing here could ever stop
  // it.
  if (auto err = plan.Validate()) {
    return errors::Fail(errors::Coded(errors::code::kPlanInvalid, "指令状态定时任务配置不合规:{}", err));
  }
  // The scheduler holds the job bodies, so a strong pointer in them would keep this object alive
  // and its destructor, which removes the jobs, would not run.
  std::weak_ptr<InstructCycle> self = weak_from_this();
  const auto& in = plan.Input;
  const auto& t = in.TimeConfig;
  const int every = static_cast<int>(in.Cycle);
  std::vector<std::string> tags{fmt::format("{}/{}/{}", project, plan.TaskType, in.PlanName)};
  // The plan is captured by value, since the reference passed in is gone by the time the job
  // fires. A changed plan therefore needs a new job to take effect.
  auto body = [self, project, copy = plan] {
    if (auto me = self.lock()) {
      auto c = logger::NewPMContext(ctx::Context::Background(), project, JobModule(copy.TaskType));
      me->handleDriverInstruct(project, copy, c, "定时执行指令状态任务失败");
    }
  };
  // A placeholder value: each branch below either assigns the job or returns.
  errors::Result<service::cron::interval::JobPtr> job = errors::Fail(nullptr);
  if (in.CycleType == entity::kCycleDay) {
    job = Scheduler->EveryDays(every, t.HMS, body, tags);
  } else if (in.CycleType == entity::kCycleWeek) {
    job = Scheduler->EveryWeeks(every, t.TimeWeek, t.HMS, body, tags);
  } else if (in.CycleType == entity::kCycleMonth) {
    job = Scheduler->EveryMonths(every, static_cast<int>(t.Day), t.HMS, body, tags);
  } else if (in.CycleType == entity::kCycleYear) {
    // For yearly plans the cron expression fires every year, and handleDriverInstructByYear skips
    // the years between two runs.
    auto exp = t.toCronExp(in.CycleType);
    if (!exp) return errors::Fail(errors::Coded(errors::code::kPlanSchedule, "设置定时任务失败: {}", exp.error()));
    // The local year at the moment of scheduling, from which the yearly interval is counted.
    int startYear = timex::ToLocal(clock_.Now()).year;
    job = Scheduler->Cron(
        *exp,
        [self, project, startYear, cycle = in.Cycle, copy = plan] {
          if (auto me = self.lock()) me->handleDriverInstructByYear(project, startYear, cycle, copy);
        },
        tags);
  } else {
    return errors::Fail(errors::Coded(errors::code::kPlanCycleType, "不支持的周期类型: {}", in.CycleType));
  }
  if (!job) return errors::Fail(errors::Coded(errors::code::kPlanSchedule, "设置定时任务失败: {}", job.error()));
  return CronJob{*job, plan, project};
}

// The new job is scheduled before the old one is touched, so a plan that the scheduler refuses
// leaves the previous job running.
errors::Error InstructCycle::updateCronJob(const std::string& project, const std::string& previousName,
                                           CycleConfig& plan) {
  auto job = scheduleCronJob(project, plan);
  if (!job) return job.error();
  replaceJob(project, plan.TaskType, previousName, std::move(*job));
  return nullptr;
}

// Removes the job kept under previousName and, if a job is given, enters it under the name in its
// own config. Without one it is a plain removal, and a name that has no entry is ignored. Renaming
// a to b thus drops the entry for a and sets the one for b in a single step under the lock.
void InstructCycle::replaceJob(const std::string& project, const std::string& taskType, const std::string& previousName,
                               std::optional<CronJob> job) {
  auto c = logger::NewPMContext(ctx::Context::Background(), project, JobModule(taskType));
  std::lock_guard lk(mu_);
  auto& jobs = jobs_[project];
  if (auto it = jobs.find({taskType, previousName}); it != jobs.end()) {
    if (it->second.Job) {
      logger::WithContext(c).Infof("替换掉原项目的定时配置,删除项目原始定时任务:plan={}", previousName);
      Scheduler->RemoveJob(it->second.Job);
    }
    jobs.erase(it);
  }
  if (job && job->Job) {
    logger::WithContext(c).Infof("替换掉原项目的定时配置,已更新项目定时任务: 配置={}", job->Config.Input.JSONString());
    // a job that is already scheduled under the new name (an update that took another plan's name)
    // gives way, so that no job is left without an entry
    auto key = JobKey{taskType, job->Config.Input.PlanName};
    if (auto it = jobs.find(key); it != jobs.end() && it->second.Job) Scheduler->RemoveJob(it->second.Job);
    jobs[key] = std::move(*job);
  }
  // The lookup by operator[] above creates an entry for an unknown project, so an empty one is
  // dropped again here.
  if (jobs.empty()) jobs_.erase(project);
}

// Returns a copy made under the lock, which the caller can change without affecting the scheduled
// job. The error for a missing plan is reused by UpdateConfig when the store has none either.
errors::Result<CycleConfig> InstructCycle::configFromCache(const std::string& project, const std::string& taskType,
                                                           const std::string& name) const {
  std::lock_guard lk(mu_);
  if (auto p = jobs_.find(project); p != jobs_.end()) {
    if (auto it = p->second.find({taskType, name}); it != p->second.end()) return it->second.Config;
  }
  return errors::Fail(errors::Coded(errors::code::kPlanNotFound, "项目 [{}] 没有指令状态定时任务 [{}]", project, name));
}

// The result is a copy, so it goes stale once the plan is replaced or deleted.
std::optional<CronJob> InstructCycle::FindJob(const std::string& project, const std::string& taskType,
                                              const std::string& name) const {
  std::lock_guard lk(mu_);
  if (auto p = jobs_.find(project); p != jobs_.end()) {
    if (auto it = p->second.find({taskType, name}); it != p->second.end()) return it->second;
  }
  return std::nullopt;
}

// Asks the store at each firing, so a plan that was deleted or disabled after its job was
// scheduled does not run. A store that cannot be read counts as no, and a plan whose Disabled is
// unset counts as enabled.
bool InstructCycle::shouldExecute(const ctx::Context& c, const std::string& project, const std::string& name,
                                  const std::string& taskType) {
  auto stored = Model->QueryCycleConfigByName(c, project, name, taskType);
  if (!stored) {
    logger::WithContext(logger::NewErrorContext(c, stored.error())).Warnf("执行归档: name={}. 检查配置出错", name);
    return false;
  }
  return stored->has_value() && !(*stored)->Input.Disabled.value_or(false);
}

void InstructCycle::handleDriverInstruct(const std::string& project, const CycleConfig& plan, const ctx::Context& c,
                                         const char* failure) {
  if (!shouldExecute(c, project, plan.Input.PlanName, plan.TaskType)) return;
  const bool clean = plan.TaskType == entity::kTaskClean;
  // Archiving takes everything up to now, while cleaning keeps the last Duration days: with 7, a
  // run on 8 May at 02:00 uses 1 May at 02:00. A Duration of 0 moves the cutoff to the present.
  ctx::Time cutoff = clock_.Now();
  if (clean && plan.Input.Duration > 0) cutoff -= Days(plan.Input.Duration);
  auto n = Model->HandleLogs(c, project, plan.TaskType, cutoff, timex::Time(), plan.Input.Condition);
  if (!n) {
    logger::WithContext(logger::NewErrorContext(c, n.error())).Errorf("{}", failure);
    return;
  }
  // Stays 0 for archive plans and for cleaning that leaves the archive alone, and goes into the
  // operation log as such.
  int64_t an = 0;
  if (clean && plan.Input.CleanArchive) {
    // The archive is cleaned with the same cutoff and condition as the live logs.
    auto deleted = Model->DeleteArcLogByConfigs(c, project, cutoff, timex::Time(), plan.Input.Condition);
    if (!deleted) {
      logger::WithContext(logger::NewErrorContext(c, deleted.error())).Errorf("定时清除归档指令状态任务失败");
      return;
    }
    an = *deleted;
  }
  // The work is already done at this point, so a failure to write the operation log is only
  // logged.
  if (auto err = Model->InsertLog(project, plan.GenerateLog(*n, an))) {
    logger::WithContext(logger::NewErrorContext(c, err)).Errorf("写入操作日志失败");
  }
}

void InstructCycle::handleDriverInstructByYear(const std::string& project, int startYear, int64_t cycle,
                                               const CycleConfig& plan) {
  int year = timex::ToLocal(clock_.Now()).year;
  auto c = logger::NewPMContext(ctx::Context::Background(), project, kModuleStart);
  // With a start year of 2024 and a cycle of 3, 2025 and 2026 leave remainders 1 and 2 and are
  // skipped, and 2027 runs. The cycle is a divisor and must not be zero.
  if ((year - startYear) % cycle > 0) {
    logger::WithContext(c).Debugf("年度计划{}今年不执行: 起始年份={}, 周期={}", plan.Input.PlanName, startYear, cycle);
    return;
  }
  handleDriverInstruct(project, plan, c, "执行定时执行指令状态任务失败");
}

// ---- plans ----

errors::Result<CycleConfig> InstructCycle::CreateConfig(const ctx::Context& caller, const std::string& project,
                                                        const std::string& taskType, CycleConfig plan,
                                                        const entity::UserInfo& user) {
  auto c = logger::NewPMContext(caller, project,
                                taskType == entity::kTaskArchive ? "添加指令状态归档配置" : "添加指令状态清除配置");
  // The argument decides the task type, whatever the incoming plan says.
  plan.TaskType = taskType;
  if (auto err = plan.Validate()) {
    return errors::Fail(errors::Coded(errors::code::kPlanInvalid, "定时任务配置不合规:{}", err));
  }
  if (auto err = entity::CheckNewPlanName(plan.Input.PlanName)) {
    return errors::Fail(errors::Coded(errors::code::kPlanInvalid, "定时任务配置不合规:{}", err));
  }
  if (auto found = Model->QueryCycleConfigByName(c, project, plan.Input.PlanName, taskType); found && *found) {
    return errors::Fail(errors::Coded(errors::code::kPlanNameExists, "配置名称 [{}] 已经存在", plan.Input.PlanName));
  }
  // Stored first, because the job is built from the plan as the store returned it.
  auto stored = Model->InsertCycleConfig(c, project, std::move(plan), taskType, user);
  if (!stored) return stored;
  // If the job cannot be scheduled, the plan just stored is deleted again, so that none remains
  // without a job. The caller gets the scheduling error, whatever comes of that deletion.
  if (auto err = updateCronJob(project, stored->Input.PlanName, *stored)) {
    (void)Model->DeleteCycleConfigByNames(c, project, {stored->Input.PlanName}, taskType, user);
    return errors::Fail(err);
  }
  return stored;
}

errors::Result<CycleConfig> InstructCycle::UpdateConfig(const ctx::Context& c, const std::string& project,
                                                        const std::string& planName, const std::string& taskType,
                                                        CycleConfig plan, const entity::UserInfo& user) {
  plan.TaskType = taskType;
  if (auto err = plan.Validate()) {
    return errors::Fail(errors::Coded(errors::code::kPlanInvalid, "定时任务配置不合规:{}", err));
  }
  CycleConfig merged;
  // The plan of the live job is the first choice. The store is asked only when there is no entry,
  // as happens when a plan could not be scheduled at start.
  if (auto cached = configFromCache(project, taskType, planName)) {
    merged = std::move(*cached);
  } else {
    auto stored = Model->QueryCycleConfigByName(c, project, planName, taskType);
    if (!stored) return errors::Fail(stored.error());
    // Neither place knows the plan, so the not-found error from the cache lookup is the answer.
    if (!*stored) return errors::Fail(cached.error());
    merged = std::move(**stored);
  }
  merged.UpdateNonNil(plan);
  // Checked a second time because the mix of old and new fields, not the request alone, is what
  // gets stored and scheduled.
  if (auto err = merged.Validate()) {
    return errors::Fail(errors::Coded(errors::code::kPlanInvalid, "更新后配置无效: {}", err));
  }
  // The name checks apply only to a rename. Otherwise the lookup would find the plan itself and
  // report its own name as taken.
  if (merged.Input.PlanName != planName) {
    if (auto err = entity::CheckNewPlanName(merged.Input.PlanName)) {
      return errors::Fail(errors::Coded(errors::code::kPlanInvalid, "定时任务配置不合规:{}", err));
    }
    auto other = Model->QueryCycleConfigByName(c, project, merged.Input.PlanName, taskType);
    if (!other) return errors::Fail(other.error());
    if (*other) {
      return errors::Fail(
          errors::Coded(errors::code::kPlanNameExists, "配置名称 [{}] 已经存在", merged.Input.PlanName));
    }
  }
  merged = Model->NewWrap(std::move(merged), false);
  // Converted before anything is scheduled, so a failure here leaves nothing to undo.
  auto row = merged.ToEntity();
  if (!row) return errors::Fail(row.error());
  // the new job first: an update the scheduler refuses is not stored, and the old job stays
  auto job = scheduleCronJob(project, merged);
  if (!job) return errors::Fail(job.error());
  if (auto err = Model->UpdateCycleConfig(c, project, planName, *row, taskType, user)) {
    // The old job is still in place, since replaceJob has not run yet. Removing the new one
    // restores the state from before the update.
    Scheduler->RemoveJob(job->Job);
    return errors::Fail(err);
  }
  // planName is the old name, under which the previous job is entered; the new name travels inside
  // the job's config.
  replaceJob(project, taskType, planName, std::move(*job));
  // The answer is the request's plan with its task type set, not the merged one.
  return plan;
}

errors::Result<int64_t> InstructCycle::DeleteConfigs(const ctx::Context& caller, const std::string& project,
                                                     const std::string& taskType, const std::vector<std::string>& names,
                                                     const entity::UserInfo& user) {
  auto c = logger::NewPMContext(caller, project,
                                taskType == entity::kTaskArchive ? "删除指令状态归档配置" : "删除指令状态清除配置");
  std::vector<std::string> deleted;
  auto n = Model->DeleteCycleConfigByNames(c, project, names, taskType, user, &deleted);
  // When the deletion fails, all jobs stay as they are.
  if (!n) return n;
  // the jobs of the plans deleted, by their stored names, and any of the names given
  for (const auto& name : deleted) replaceJob(project, taskType, name, std::nullopt);
  // A name already handled in the first pass has no entry any more, so the second call does
  // nothing for it.
  for (const auto& name : names) replaceJob(project, taskType, name, std::nullopt);
  return n;
}

errors::Result<model::QueryResult<CycleConfig>> InstructCycle::QueryConfigs(const ctx::Context& c,
                                                                            const std::string& project,
                                                                            model::QueryOption query,
                                                                            const std::string& taskType) {
  auto rows = Model->QueryCycleConfig(c, project, std::move(query), taskType);
  if (!rows) return errors::Fail(rows.error());
  model::QueryResult<CycleConfig> out;
  // The count is the one the store reports, not the number of rows on this page.
  out.Count = rows->Count;
  for (const auto& row : rows->Rows) {
    CycleConfig p;
    // Unlike at start, a single row that does not decode fails the whole query.
    if (auto r = p.FromEntity(&row); !r) return errors::Fail(r.error());
    out.Rows.push_back(std::move(p));
  }
  return out;
}

errors::Result<std::optional<CycleConfig>> InstructCycle::GetByName(const ctx::Context& c, const std::string& project,
                                                                    const std::string& name,
                                                                    const std::string& taskType) {
  return Model->QueryCycleConfigByName(c, project, name, taskType);
}

errors::Result<entity::CycleEntity> InstructCycle::GetById(const ctx::Context& c, const std::string& project,
                                                           const std::string& id, const std::string& taskType) {
  return Model->QueryCycleConfigById(c, project, id, taskType);
}

// ---- one-time runs ----

errors::Result<InstructCycle::OnetimeCounts> InstructCycle::ExecOnetime(const ctx::Context& caller,
                                                                        const std::string& project,
                                                                        const std::string& taskType,
                                                                        entity::OnetimeConfig request) {
  const bool archive = taskType == entity::kTaskArchive;
  auto c = logger::NewPMContext(caller, project, archive ? "一次性归档指令状态" : "一次性清除指令状态");
  // an archive always works between the request's two times
  const std::string action = archive ? entity::kActionBetween : request.ActionType;
  timex::Time first, second;
  if (action == entity::kActionBetween) {
    auto start = request.Time.GetStartTime();
    if (!start) return errors::Fail(errors::Coded(errors::code::kPlanInvalid, "定时任务配置不合规:{}", start.error()));
    auto end = request.Time.GetEndTime();
    if (!end) return errors::Fail(errors::Coded(errors::code::kPlanInvalid, "定时任务配置不合规:{}", end.error()));
    // One open end is allowed, but not two.
    if (start->IsZero() && end->IsZero()) {
      return errors::Fail(errors::Coded(errors::code::kPlanOnetime, "起始时间和终止时间不能同时为空"));
    }
    first = *start;
    // a lone start means from that time on
    second = end->IsZero() ? timex::Time(clock_.Now()) : *end;
  } else if (action == entity::kActionRetained) {
    // With a Duration of 30 the range ends 30 days ago and has no start. A Duration of 0 or less
    // leaves both ends zero.
    if (request.Duration > 0) second = clock_.Now() - Days(request.Duration);
  } else {
    return errors::Fail(errors::Coded(errors::code::kPlanOnetime, "未知的操作类型: {}", action));
  }
  // Ends given in the wrong order are exchanged: 10 May to 1 May becomes 1 May to 10 May. A zero
  // time means that the end was not set, so it takes no part in the comparison.
  if (!first.IsZero() && !second.IsZero() && first.Point() > second.Point()) std::swap(first, second);

  OnetimeCounts out;
  // The model takes the end of the range before its start, here and in DeleteArcLogByConfigs.
  auto n = Model->HandleLogs(c, project, taskType, second, first, request.Condition);
  if (!n) return errors::Fail(n.error());
  out.Processed = *n;
  // Only a cleaning run may delete archived logs; for an archive run the flag is ignored.
  if (!archive && request.CleanArchive) {
    auto an = Model->DeleteArcLogByConfigs(c, project, second, first, request.Condition);
    if (!an) return errors::Fail(an.error());
    out.ArchivedDeleted = *an;
  }
  (void)Model->InsertLog(project, request.GenerateLog(taskType, out.Processed, out.ArchivedDeleted));
  return out;
}

// ---- archived records ----

errors::Error InstructCycle::RestoreById(const ctx::Context& c, const std::string& project,
                                         const std::vector<std::string>& ids) {
  return Model->RestoreLogByIDs(c, project, ids);
}

errors::Result<entity::DriverInstruct> InstructCycle::Get(const ctx::Context& c, const std::string& project,
                                                          const std::string& id) {
  return Model->QueryArcLogById(c, project, id);
}

errors::Result<int64_t> InstructCycle::Delete(const ctx::Context& c, const std::string& project,
                                              const std::vector<std::string>& ids) {
  return Model->DeleteArcLogs(c, project, ids);
}

errors::Result<model::QueryResult<entity::DriverInstructSchema>> InstructCycle::Query(const ctx::Context& c,
                                                                                      const std::string& project,
                                                                                      model::QueryOption& q) {
  if (q.Filter.is_object()) {
    auto it = q.Filter.find("time");
    if (it != q.Filter.end() && it->is_object()) {
      for (auto& [k, v] : it->items()) {
        // Operands that are not strings are left alone. A string is read as local date and time
        // and replaced in the caller's query by the value that the store compares with; one that
        // does not parse fails the query.
        if (!v.is_string()) continue;
        auto t = entity::ParseLocalDateTime(v.get<std::string>());
        if (!t) {
          return errors::Fail(errors::WrapCoded(t.error(), errors::code::kDriverInstructTime));
        }
        v = service::formatx::TimeValue(*t);
      }
    }
  }
  // The join looks up relations by instruction id, so a projection that names other members gets
  // the id added. An empty projection is left as it is.
  if (q.Project.is_object() && !q.Project.empty() && !q.Project.contains("id")) q.Project["id"] = 1;

  auto rows = Model->QueryArcInstruct(c, project, q);
  if (!rows) return errors::Fail(rows.error());
  // The callbacks below capture this by reference, which holds because JoinInstructs finishes
  // before the function returns.
  const auto& store = Model;
  InstructSources from{
      .platform = Model->GrpcClient.get(),
      .relations = [&store](const ctx::Context& cc, const std::string& p,
                            model::QueryOption& rq) { return store->QueryArcInstructRelation(cc, p, rq); },
      .logs = [&store](const ctx::Context& cc, const std::string& p,
                       model::QueryOption& lq) { return store->QueryArcInstructLog(cc, p, lq); },
  };
  auto records = JoinInstructs(c, project, rows->Rows, from, kArchivedInstructs);
  if (!records) return errors::Fail(records.error());
  return model::QueryResult<entity::DriverInstructSchema>{rows->Count, std::move(*records)};
}

}  // namespace internal::bll

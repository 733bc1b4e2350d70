// The plan logic behind the plan and archive routes: periodic clean and archive plans, each with one
// job of the interval scheduler, the job bodies that run them, one-time cleans and archives, and the
// archived instruction records (listed joined with their users, tables, table records and status logs).
// At start every stored plan of every project is scheduled again.
//
// Jobs are keyed by project, task type and plan name: a clean plan and an archive plan may share a name.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "ctx/clock.h"
#include "ctx/context.h"
#include "errors/errors.h"
#include "internal/model/entity/driver_instruct.h"
#include "internal/model/entity/plan.h"
#include "internal/model/model/plan_store.h"
#include "service/cron/interval.h"
#include "service/ormdb/query.h"

namespace internal::bll {

class InstructCycle : public std::enable_shared_from_this<InstructCycle> {
 public:
  // Jobs hold the object weakly: make it with std::make_shared (NewInstructCycle).
  InstructCycle(std::shared_ptr<model::InstructCycle> model,
                std::shared_ptr<service::cron::interval::Scheduler> scheduler, ctx::Clock& clock = ctx::SystemClock());
  // Takes its jobs out of the scheduler.
  ~InstructCycle();
  InstructCycle(const InstructCycle&) = delete;
  InstructCycle& operator=(const InstructCycle&) = delete;

  const std::shared_ptr<model::InstructCycle> Model;
  const std::shared_ptr<service::cron::interval::Scheduler> Scheduler;

  // Schedules every stored plan of every project; fails only when the projects cannot be listed.
  errors::Error Start();

  // Stores and schedules a new plan of the task type; answers it as stored (its id, user and times).
  errors::Result<entity::CycleConfig> CreateConfig(const ctx::Context& c, const std::string& project,
                                                   const std::string& taskType, entity::CycleConfig plan,
                                                   const entity::UserInfo& user);
  // Merges the partial plan into the plan of that name and reschedules it; answers the request's plan,
  // validated. A name another plan of the task type has is refused (130060009), and a refused update
  // leaves the stored plan and its job as they were.
  errors::Result<entity::CycleConfig> UpdateConfig(const ctx::Context& c, const std::string& project,
                                                   const std::string& planName, const std::string& taskType,
                                                   entity::CycleConfig plan, const entity::UserInfo& user);
  // Deletes the plans of the names and their jobs; answers the number deleted.
  errors::Result<int64_t> DeleteConfigs(const ctx::Context& c, const std::string& project, const std::string& taskType,
                                        const std::vector<std::string>& names, const entity::UserInfo& user);
  errors::Result<model::QueryResult<entity::CycleConfig>> QueryConfigs(const ctx::Context& c,
                                                                       const std::string& project,
                                                                       model::QueryOption query,
                                                                       const std::string& taskType);
  errors::Result<std::optional<entity::CycleConfig>> GetByName(const ctx::Context& c, const std::string& project,
                                                               const std::string& name, const std::string& taskType);
  errors::Result<entity::CycleEntity> GetById(const ctx::Context& c, const std::string& project, const std::string& id,
                                              const std::string& taskType);

  struct OnetimeCounts {
    int64_t Processed = 0;        // instruction records the clean or archive moves
    int64_t ArchivedDeleted = 0;  // archived records deleted with them (a clean with clean_archive)
  };
  // Starts a one-time clean or archive; the work goes on in the background.
  errors::Result<OnetimeCounts> ExecOnetime(const ctx::Context& c, const std::string& project,
                                            const std::string& taskType, entity::OnetimeConfig request);

  // Archived records.
  errors::Error RestoreById(const ctx::Context& c, const std::string& project, const std::vector<std::string>& ids);
  errors::Result<entity::DriverInstruct> Get(const ctx::Context& c, const std::string& project, const std::string& id);
  // A page of archived records joined as the live list joins its records; the texts of a "time" object
  // in the filter are local "YYYY-MM-DD hh:mm:ss" readings (130040017 when one is not).
  errors::Result<model::QueryResult<entity::DriverInstructSchema>> Query(const ctx::Context& c,
                                                                         const std::string& project,
                                                                         model::QueryOption& q);
  errors::Result<int64_t> Delete(const ctx::Context& c, const std::string& project,
                                 const std::vector<std::string>& ids);

  // The job of a plan, as scheduled now.
  std::optional<entity::CronJob> FindJob(const std::string& project, const std::string& taskType,
                                         const std::string& name) const;

 private:
  using JobKey = std::pair<std::string, std::string>;  // task type, plan name

  void resumeAllTasks(const std::vector<std::string>& projects);
  void resumeTask(const std::string& project);
  errors::Result<entity::CronJob> scheduleCronJob(const std::string& project, entity::CycleConfig& plan);
  errors::Error updateCronJob(const std::string& project, const std::string& previousName, entity::CycleConfig& plan);
  void replaceJob(const std::string& project, const std::string& taskType, const std::string& previousName,
                  std::optional<entity::CronJob> job);
  errors::Result<entity::CycleConfig> configFromCache(const std::string& project, const std::string& taskType,
                                                      const std::string& name) const;
  bool shouldExecute(const ctx::Context& c, const std::string& project, const std::string& name,
                     const std::string& taskType);
  void handleDriverInstruct(const std::string& project, const entity::CycleConfig& plan, const ctx::Context& c,
                            const char* failure);
  void handleDriverInstructByYear(const std::string& project, int startYear, int64_t cycle,
                                  const entity::CycleConfig& plan);

  ctx::Clock& clock_;
  mutable std::mutex mu_;  // guards jobs_ and the plans its entries hold
  std::map<std::string, std::map<JobKey, entity::CronJob>> jobs_;
};

std::shared_ptr<InstructCycle> NewInstructCycle(std::shared_ptr<model::InstructCycle> model,
                                                std::shared_ptr<service::cron::interval::Scheduler> scheduler,
                                                ctx::Clock& clock = ctx::SystemClock());

}  // namespace internal::bll

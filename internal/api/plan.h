// HTTP handlers of the clean and archive plans of instruction records and of the archived records:
// periodic plans listed, read, created, changed and deleted per task type, one-time cleans and
// archives, and archived records listed, read, restored and deleted. Every write needs the caller's
// token: its user is the acting user of the plan operation.
#pragma once

#include <memory>
#include <string>

#include "internal/bll/plan.h"
#include "internal/model/entity/plan.h"
#include "service/httpx/request.h"
#include "service/pkg/auth/auth.h"

namespace internal::api {

using service::httpx::Request;

// The acting user: the user id of the request's token, and the caller's address (the first item of
// "X-Forwarded-For", else "X-Real-Ip", else the peer's address). A missing or refused token fails.
errors::Result<entity::UserInfo> deriveUserInfo(service::auth::Auther& auth, const Request& r);

class InstructCycleApi {
 public:
  InstructCycleApi(std::shared_ptr<service::auth::Auther> auth, std::shared_ptr<bll::InstructCycle> plans)
      : Auth(std::move(auth)), CycleBll(std::move(plans)) {}

  // "/cleancycle": plans of the task type "clean".
  void CycleConfigs(Request& r) const { QueryConfigs(r, entity::kTaskClean); }
  void CycleConfig(Request& r) const { ConfigByName(r, entity::kTaskClean); }
  void SaveCycle(Request& r) const { SaveConfig(r, entity::kTaskClean); }
  void UpdateCycle(Request& r) const { UpdateConfig(r, entity::kTaskClean); }
  void DeleteCycle(Request& r) const { DeleteConfig(r, entity::kTaskClean); }
  void DeleteMulti(Request& r) const { DeleteConfigs(r, entity::kTaskClean); }
  void SaveOnetime(Request& r) const;

  // "/archivecycle": plans of the task type "archive".
  void QueryACCs(Request& r) const { QueryConfigs(r, entity::kTaskArchive); }
  void QueryACCByName(Request& r) const { ConfigByName(r, entity::kTaskArchive); }
  void SaveACC(Request& r) const { SaveConfig(r, entity::kTaskArchive); }
  void UpdateACC(Request& r) const { UpdateConfig(r, entity::kTaskArchive); }
  void DeleteACCByName(Request& r) const { DeleteConfig(r, entity::kTaskArchive); }
  void DeleteACCs(Request& r) const { DeleteConfigs(r, entity::kTaskArchive); }
  // Answers its failures with a JSON text and status 400, not with an error body.
  void ArchiveSaveOneTime(Request& r) const;

  // "/archivedlog": archived instruction records.
  void Logs(Request& r) const;
  void LogById(Request& r) const;
  void RestoreLogByID(Request& r) const;
  void DeleteLogById(Request& r) const;
  void DeleteLogs(Request& r) const;

  std::shared_ptr<service::auth::Auther> Auth;
  std::shared_ptr<bll::InstructCycle> CycleBll;

 private:
  void QueryConfigs(Request& r, const std::string& taskType) const;
  void ConfigByName(Request& r, const std::string& taskType) const;
  void SaveConfig(Request& r, const std::string& taskType) const;
  void UpdateConfig(Request& r, const std::string& taskType) const;
  void DeleteConfig(Request& r, const std::string& taskType) const;
  void DeleteConfigs(Request& r, const std::string& taskType) const;
};

}  // namespace internal::api

// The platform's two kinds of user, both in the table "user": a project's user (User, UserSchema) and a
// platform-level user who owns projects (SpmUser, SpmUserSchema). Users nest their roles and departments,
// which nest users in turn: dept.h completes those types and comes with this header.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "errors/errors.h"
#include "json/json.h"
#include "service/entitys/general.h"
#include "service/entitys/schema.h"
#include "service/ormdb/schema.h"

namespace service::entitys {

namespace ormdb = service::ormdb;

struct Role;
struct Dept;
struct RoleSchema;
struct DeptSchema;
struct ProjectSchema;

// A project's user.
struct User {
  std::string ID;
  std::string Name;
  std::string Password;
  std::string PasswordSum;  // SM3 digest of the password
  std::optional<bool> IsSuper;
  std::optional<bool> IsShare;
  std::vector<std::string> RolesIds;       // not stored
  std::vector<Role> Roles;                 // not stored: the roles when loaded
  std::vector<std::string> DepartmentIds;  // not stored
  std::vector<Dept> Department;            // not stored: the departments when loaded
  std::optional<std::string> TableSetting;      // JSON list of GeneralTable
  std::optional<std::string> TableDataSetting;  // JSON list of DataSetting
  std::optional<std::string> Email;
  std::optional<std::string> EmailSum;
  std::optional<std::string> Type;
  std::optional<std::string> OpenID;
  std::optional<std::string> OpenName;
  std::optional<std::string> NickName;
  std::optional<std::string> DDUserID;
  std::optional<std::string> Phone;
  std::optional<std::string> PhoneSum;
  std::optional<std::string> IdentificationNumber;
  std::optional<std::string> IdentificationNumberSum;
  std::optional<std::string> Industry;
  std::optional<std::string> Permission;  // JSON list of texts
  std::optional<timex::Time> CreateTime;
  std::optional<std::string> Extra;  // JSON object
  std::optional<std::string> Remark;
  std::optional<bool> OnlyNode;
  std::optional<int64_t> ExpireUse;  // seconds
  std::optional<int64_t> Expires;    // seconds
  std::optional<std::string> Dashboard;  // JSON object
  std::optional<std::string> StartTime;  // JSON object
  std::optional<bool> NoChildDept;
  std::optional<bool> Disabled;
  std::optional<bool> Binddingtalk;
  std::optional<bool> AdminAccess;
  std::optional<bool> NoChildDeptTableData;
  std::optional<std::string> PageSetting;  // JSON object
  std::optional<std::string> Mainmenu;     // JSON list of objects
  std::optional<std::string> ShareUserType;
  std::optional<timex::Time> TimeoutTimeUse;
  std::optional<std::string> WarningFilter;  // JSON list of objects
  std::optional<timex::Time> NoOpTimeouttime;
  std::optional<timex::Time> NoOpTimeouttimeAdmin;
  std::optional<timex::Time> PwdTimeouttime;
  std::optional<std::string> PwdExpireConfig;         // JSON of a PwdExpireConfig
  std::optional<std::string> PwdExpireConfigSetting;  // JSON object
  std::optional<timex::Time> ErrorLoginTimeouttime;
  std::optional<timex::Time> ErrorLoginTimeouttimeAdmin;
  std::optional<std::string> Custom;    // JSON object
  std::optional<std::string> Settings;  // JSON object
  std::optional<bool> Bindwechatee;
  std::optional<std::string> Wechateeuserid;
  std::optional<std::string> TableFieldsSetting;  // JSON object
  std::optional<std::string> TableSizeSetting;    // JSON object
  std::optional<std::string> Status;
  std::optional<bool> IsFirstLogin;
  std::optional<std::string> AllPermission;  // JSON list of texts
  std::optional<timex::Time> SleepTimeouttime;
  std::optional<std::string> ExamineType;
  std::optional<std::string> ExamineStatus;
  std::optional<std::string> ExamineObj;  // JSON object
  std::optional<std::string> ExamineFinal;
  std::optional<std::string> HighSetting;  // JSON object
  std::optional<timex::Time> SubmitTime;
  std::optional<timex::Time> ModifyTime;
  std::optional<std::string> Diff;
  std::optional<std::string> Applicant;
  std::optional<std::string> Reason;
  std::optional<bool> Identity;
  std::optional<std::string> OldPwdList;  // JSON list of texts
  std::optional<std::string> ShowCloseStatus;

  std::string TableName() const { return table::kUser; }
};

// The forced password change period of a user.
struct PwdExpireConfig {
  bool HasPwdExpire = false;
  int64_t PwdExpire = 0;
  bool operator==(const PwdExpireConfig&) const = default;
};

// A project's user as the platform's services exchange it. Shapes made from a row never hold the
// password or its digest.
struct UserSchema {
  std::string ID;
  std::string Name;
  std::string Password;
  std::string PasswordSum;
  std::string OldPassword;
  std::string NewPassword;
  std::string Password2;
  std::optional<bool> IsSuper;
  std::optional<bool> IsShare;
  std::vector<std::string> RolesIds;
  std::vector<RoleSchema> Roles;
  std::vector<std::string> DepartmentIds;
  std::vector<DeptSchema> Department;
  List<GeneralTable> TableSetting;
  List<DataSetting> TableDataSetting;
  std::string Email;
  std::string EmailSum;
  std::string Type;
  std::string OpenID;
  std::string OpenName;
  std::string NickName;
  std::string DDUserID;
  std::string Phone;
  std::string PhoneSum;
  std::string IdentificationNumber;
  std::string IdentificationNumberSum;
  List<std::string> Permission;
  std::string TimeoutTimeUse;
  std::string CreateTime;
  std::optional<bool> AdminAccess;
  Object PageSetting;
  Object Extra;
  std::string Industry;
  std::string Remark;
  std::optional<bool> OnlyNode;
  std::optional<int64_t> ExpireUse;
  std::optional<int64_t> Expires;
  Object Dashboard;
  Object StartTime;
  std::optional<bool> NoChildDept;
  std::optional<bool> NoChildDeptTableData;
  std::optional<bool> Disabled;
  std::optional<bool> Binddingtalk;
  List<JSONMap> Mainmenu;
  std::string ShareUserType;
  List<JSONMap> WarningFilter;
  std::string NoOpTimeouttime;
  std::string NoOpTimeouttimeAdmin;
  std::string PwdTimeouttime;
  std::optional<service::entitys::PwdExpireConfig> PwdExpireConfig;
  Object PwdExpireConfigSetting;
  std::string ErrorLoginTimeouttime;
  std::string ErrorLoginTimeouttimeAdmin;
  Object Custom;
  Object Settings;
  std::optional<bool> Bindwechatee;
  std::string Wechateeuserid;
  Object TableFieldsSetting;
  Object TableSizeSetting;
  std::string Status;
  std::optional<bool> IsFirstLogin;
  List<std::string> AllPermission;
  std::string SleepTimeouttime;
  std::string ExamineType;
  std::string ExamineStatus;
  Object ExamineObj;
  std::string ExamineFinal;
  Object HighSetting;
  List<std::string> OldPwdList;
  std::string SubmitTime;
  std::string ModifyTime;
  std::string Diff;
  std::string Applicant;
  std::string Reason;
  std::optional<bool> Identity;
  std::string ShowCloseStatus;

  errors::Result<User> ToEntity() const;
  // Fills this shape from the row and returns it.
  errors::Result<UserSchema*> FromEntity(const User* e);
};

enum class UserType : int64_t { Personal = 0, Enterprise = 1 };
enum class UserPrivileges : int64_t { Ulimit = 0, MyselfTemplate = 1, MarketTemplate = 2, Empty = 3 };

// A platform-level user: owns projects and holds an access key pair.
struct SpmUser {
  std::string ID;
  std::string Name;
  std::string Password;
  std::string AK;
  std::string SK;
  std::optional<UserType> Type;
  std::optional<std::string> Industry;
  std::optional<std::string> Telephone;
  std::optional<std::string> Company;
  std::optional<std::string> Remarks;
  std::optional<std::string> Privileges;  // JSON list of integers
  std::optional<timex::Time> CreateTime;
  std::optional<bool> Status;
  std::optional<std::string> TableFieldsSetting;  // JSON object

  std::string TableName() const { return table::kSpmUser; }
};

// A platform-level user as the platform's services exchange it. Shapes made from a row carry the
// access key but never the password or the secret key.
struct SpmUserSchema {
  std::string ID;
  std::string Name;
  std::string Password;
  std::string Password1;
  std::string AK;
  std::string SK;
  std::optional<UserType> Type;
  std::optional<std::string> Industry;
  std::optional<std::string> Telephone;
  std::optional<std::string> Company;
  std::optional<std::string> Remarks;
  std::string CreateTime;
  std::optional<bool> Status;
  List<int64_t> Privileges;
  std::vector<ProjectSchema> Projects;
  Object TableFieldsSetting;

  errors::Result<SpmUser> ToEntity() const;
  errors::Result<SpmUserSchema*> FromEntity(const SpmUser* e);
};

ORM_FIELDS(User, OF(ID, "id", ormdb::kPrimaryKey | ormdb::kNotNull), OF(Name, "name", ormdb::kNotNull),
           OF(Password, "password", ormdb::kNotNull), OF(PasswordSum, "passwordSum"), OF(IsSuper, "isSuper"),
           OF(IsShare, "isShare"), OF(TableSetting, "tableSetting"), OF(TableDataSetting, "tableDataSetting"),
           OF(Email, "email"), OF(EmailSum, "emailSum"), OF(Type, "type"), OF(OpenID, "openid"),
           OF(OpenName, "openName"), OF(NickName, "nickName"), OF(DDUserID, "dduserid"), OF(Phone, "phone"),
           OF(PhoneSum, "phoneSum"), OF(IdentificationNumber, "identificationNumber"),
           OF(IdentificationNumberSum, "identificationNumberSum"), OF(Industry, "industry"),
           OF(Permission, "permission"), OF(CreateTime, "createTime", ormdb::kNotNull | ormdb::kAutoCreateTime),
           OF(Extra, "extra"), OF(Remark, "remark"), OF(OnlyNode, "onlyNode"), OF(ExpireUse, "expireUse"),
           OF(Expires, "expires"), OF(Dashboard, "dashboard"), OF(StartTime, "startTime"),
           OF(NoChildDept, "noChildDept"), OF(Disabled, "disabled"), OF(Binddingtalk, "binddingtalk"),
           OF(AdminAccess, "adminAccess"), OF(NoChildDeptTableData, "noChildDeptTableData"),
           OF(PageSetting, "pageSetting"), OF(Mainmenu, "mainmenu"), OF(ShareUserType, "shareUserType"),
           OF(TimeoutTimeUse, "timeoutTimeUse"), OF(WarningFilter, "warningFilter"),
           OF(NoOpTimeouttime, "noOpTimeouttime"), OF(NoOpTimeouttimeAdmin, "noOpTimeouttimeAdmin"),
           OF(PwdTimeouttime, "pwdTimeouttime"), OF(PwdExpireConfig, "pwdExpireConfig"),
           OF(PwdExpireConfigSetting, "pwdExpireConfigSetting"), OF(ErrorLoginTimeouttime, "errorLoginTimeouttime"),
           OF(ErrorLoginTimeouttimeAdmin, "errorLoginTimeouttimeAdmin"), OF(Custom, "custom", 0, "json"),
           OF(Settings, "settings"), OF(Bindwechatee, "bindwechatee"), OF(Wechateeuserid, "wechateeuserid"),
           OF(TableFieldsSetting, "tableFieldsSetting"), OF(TableSizeSetting, "tableSizeSetting"),
           OF(Status, "status"), OF(IsFirstLogin, "isFirstLogin"), OF(AllPermission, "allPermission"),
           OF(SleepTimeouttime, "sleepTimeouttime"), OF(ExamineType, "examineType"),
           OF(ExamineStatus, "examineStatus"), OF(ExamineObj, "examineObj"), OF(ExamineFinal, "examineFinal"),
           OF(HighSetting, "highSetting"), OF(SubmitTime, "submitTime"),
           OF(ModifyTime, "modifyTime", ormdb::kAutoUpdateTime), OF(Diff, "diff"), OF(Applicant, "applicant"),
           OF(Reason, "reason"), OF(Identity, "identity"), OF(OldPwdList, "oldPwdList"),
           OF(ShowCloseStatus, "showCloseStatus"))

ORM_FIELDS(SpmUser, OF(ID, "id", ormdb::kPrimaryKey | ormdb::kNotNull, "varchar(24)"),
           OF(Name, "name", ormdb::kNotNull, "varchar(100)"), OF(Password, "password", ormdb::kNotNull, "varchar(50)"),
           OF(AK, "ak"), OF(SK, "sk"), OF(Type, "type"), OF(Industry, "industry"), OF(Telephone, "telephone"),
           OF(Company, "company"), OF(Remarks, "remarks"), OF(Privileges, "privileges"),
           OF(CreateTime, "createTime", ormdb::kNotNull | ormdb::kAutoCreateTime), OF(Status, "status"),
           OF(TableFieldsSetting, "tableFieldsSetting"))

JSON_FIELDS(User, JF(ID, "id", kOmit), JF(Name, "name", kOmit), JF(Password, "password", kOmit),
            JF(PasswordSum, "passwordSum", kOmit), JF(IsSuper, "isSuper", kOmit), JF(IsShare, "isShare", kOmit),
            JF(RolesIds, "rolesIds", kOmit), JF(Roles, "roles", kOmit), JF(DepartmentIds, "departmentIds", kOmit),
            JF(Department, "department", kOmit), JF(TableSetting, "tableSetting", kOmit),
            JF(TableDataSetting, "tableDataSetting", kOmit), JF(Email, "email", kOmit),
            JF(EmailSum, "emailSum", kOmit), JF(Type, "type", kOmit), JF(OpenID, "openid", kOmit),
            JF(OpenName, "openName", kOmit), JF(NickName, "nickName", kOmit), JF(DDUserID, "dduserid", kOmit),
            JF(Phone, "phone", kOmit), JF(PhoneSum, "phoneSum", kOmit),
            JF(IdentificationNumber, "identificationNumber", kOmit),
            JF(IdentificationNumberSum, "identificationNumberSum", kOmit), JF(Industry, "industry", kOmit),
            JF(Permission, "permission", kOmit), JF(CreateTime, "createTime", kOmit), JF(Extra, "extra", kOmit),
            JF(Remark, "remark", kOmit), JF(OnlyNode, "onlyNode", kOmit), JF(ExpireUse, "expireUse", kOmit),
            JF(Expires, "expires", kOmit), JF(Dashboard, "dashboard", kOmit), JF(StartTime, "startTime", kOmit),
            JF(NoChildDept, "noChildDept", kOmit), JF(Disabled, "disabled", kOmit),
            JF(Binddingtalk, "binddingtalk", kOmit), JF(AdminAccess, "adminAccess", kOmit),
            JF(NoChildDeptTableData, "noChildDeptTableData", kOmit), JF(PageSetting, "pageSetting", kOmit),
            JF(Mainmenu, "mainmenu", kOmit), JF(ShareUserType, "shareUserType", kOmit),
            JF(TimeoutTimeUse, "timeoutTimeUse", kOmit), JF(WarningFilter, "warningFilter", kOmit),
            JF(NoOpTimeouttime, "noOpTimeouttime", kOmit), JF(NoOpTimeouttimeAdmin, "noOpTimeouttimeAdmin", kOmit),
            JF(PwdTimeouttime, "pwdTimeouttime", kOmit), JF(PwdExpireConfig, "pwdExpireConfig", kOmit),
            JF(PwdExpireConfigSetting, "pwdExpireConfigSetting", kOmit),
            JF(ErrorLoginTimeouttime, "errorLoginTimeouttime", kOmit),
            JF(ErrorLoginTimeouttimeAdmin, "errorLoginTimeouttimeAdmin", kOmit), JF(Custom, "custom", kOmit),
            JF(Settings, "settings", kOmit), JF(Bindwechatee, "bindwechatee", kOmit),
            JF(Wechateeuserid, "wechateeuserid", kOmit), JF(TableFieldsSetting, "tableFieldsSetting", kOmit),
            JF(TableSizeSetting, "tableSizeSetting", kOmit), JF(Status, "status", kOmit),
            JF(IsFirstLogin, "isFirstLogin", kOmit), JF(AllPermission, "allPermission", kOmit),
            JF(SleepTimeouttime, "sleepTimeouttime", kOmit), JF(ExamineType, "examineType", kOmit),
            JF(ExamineStatus, "examineStatus", kOmit), JF(ExamineObj, "examineObj", kOmit),
            JF(ExamineFinal, "examineFinal", kOmit), JF(HighSetting, "highSetting", kOmit),
            JF(SubmitTime, "submitTime", kOmit), JF(ModifyTime, "modifyTime", kOmit), JF(Diff, "diff", kOmit),
            JF(Applicant, "applicant", kOmit), JF(Reason, "reason", kOmit), JF(Identity, "identity", kOmit),
            JF(OldPwdList, "oldPwdList", kOmit), JF(ShowCloseStatus, "showCloseStatus", kOmit))

JSON_FIELDS(PwdExpireConfig, JF(HasPwdExpire, "hasPwdExpire"), JF(PwdExpire, "pwdExpire"))

JSON_FIELDS(UserSchema, JF(ID, "id", kOmit), JF(Name, "name", kOmit), JF(Password, "password", kOmit),
            JF(PasswordSum, "passwordSum", kOmit), JF(OldPassword, "old_password"), JF(NewPassword, "new_password"),
            JF(Password2, "password2"), JF(IsSuper, "isSuper", kOmit), JF(IsShare, "isShare", kOmit),
            JF(RolesIds, "rolesIds", kOmit), JF(Roles, "roles", kOmit), JF(DepartmentIds, "departmentIds", kOmit),
            JF(Department, "department", kOmit), JF(TableSetting, "tableSetting", kOmit),
            JF(TableDataSetting, "tableDataSetting", kOmit), JF(Email, "email", kOmit),
            JF(EmailSum, "emailSum", kOmit), JF(Type, "type", kOmit), JF(OpenID, "openid", kOmit),
            JF(OpenName, "openName", kOmit), JF(NickName, "nickName", kOmit), JF(DDUserID, "dduserid", kOmit),
            JF(Phone, "phone", kOmit), JF(PhoneSum, "phoneSum", kOmit),
            JF(IdentificationNumber, "identificationNumber", kOmit),
            JF(IdentificationNumberSum, "identificationNumberSum", kOmit), JF(Permission, "permission", kOmit),
            JF(TimeoutTimeUse, "timeoutTimeUse", kOmit), JF(CreateTime, "createTime", kOmit),
            JF(AdminAccess, "adminAccess", kOmit), JF(PageSetting, "pageSetting", kOmit), JF(Extra, "extra", kOmit),
            JF(Industry, "industry", kOmit), JF(Remark, "remark", kOmit), JF(OnlyNode, "onlyNode", kOmit),
            JF(ExpireUse, "expireUse", kOmit), JF(Expires, "expires", kOmit), JF(Dashboard, "dashboard", kOmit),
            JF(StartTime, "startTime", kOmit), JF(NoChildDept, "noChildDept", kOmit),
            JF(NoChildDeptTableData, "noChildDeptTableData", kOmit), JF(Disabled, "disabled", kOmit),
            JF(Binddingtalk, "binddingtalk", kOmit), JF(Mainmenu, "mainmenu", kOmit),
            JF(ShareUserType, "shareUserType", kOmit), JF(WarningFilter, "warningFilter", kOmit),
            JF(NoOpTimeouttime, "noOpTimeouttime", kOmit), JF(NoOpTimeouttimeAdmin, "noOpTimeouttimeAdmin", kOmit),
            JF(PwdTimeouttime, "pwdTimeouttime", kOmit), JF(PwdExpireConfig, "pwdExpireConfig", kOmit),
            JF(PwdExpireConfigSetting, "pwdExpireConfigSetting", kOmit),
            JF(ErrorLoginTimeouttime, "errorLoginTimeouttime", kOmit),
            JF(ErrorLoginTimeouttimeAdmin, "errorLoginTimeouttimeAdmin", kOmit), JF(Custom, "custom", kOmit),
            JF(Settings, "settings", kOmit), JF(Bindwechatee, "bindwechatee", kOmit),
            JF(Wechateeuserid, "wechateeuserid", kOmit), JF(TableFieldsSetting, "tableFieldsSetting", kOmit),
            JF(TableSizeSetting, "tableSizeSetting", kOmit), JF(Status, "status", kOmit),
            JF(IsFirstLogin, "isFirstLogin", kOmit), JF(AllPermission, "allPermission", kOmit),
            JF(SleepTimeouttime, "sleepTimeouttime"), JF(ExamineType, "examineType"),
            JF(ExamineStatus, "examineStatus"), JF(ExamineObj, "examineObj"), JF(ExamineFinal, "examineFinal"),
            JF(HighSetting, "highSetting", kOmit), JF(OldPwdList, "oldPwdList", kOmit),
            JF(SubmitTime, "submitTime", kOmit), JF(ModifyTime, "modifyTime", kOmit), JF(Diff, "diff", kOmit),
            JF(Applicant, "applicant", kOmit), JF(Reason, "reason", kOmit), JF(Identity, "identity", kOmit),
            JF(ShowCloseStatus, "showCloseStatus", kOmit))

JSON_FIELDS(SpmUser, JF(ID, "id", kOmit), JF(Name, "name", kOmit), JF(Password, "password", kOmit),
            JF(AK, "ak", kOmit), JF(SK, "sk", kOmit), JF(Type, "type", kOmit), JF(Industry, "industry", kOmit),
            JF(Telephone, "telephone", kOmit), JF(Company, "company", kOmit), JF(Remarks, "remarks", kOmit),
            JF(Privileges, "privileges", kOmit), JF(CreateTime, "createTime", kOmit), JF(Status, "status", kOmit),
            JF(TableFieldsSetting, "tableFieldsSetting", kOmit))

JSON_FIELDS(SpmUserSchema, JF(ID, "id", kOmit), JF(Name, "name", kOmit), JF(Password, "password", kOmit),
            JF(Password1, "password1", kOmit), JF(AK, "ak", kOmit), JF(SK, "sk", kOmit), JF(Type, "type", kOmit),
            JF(Industry, "industry", kOmit), JF(Telephone, "telephone", kOmit), JF(Company, "company", kOmit),
            JF(Remarks, "remarks", kOmit), JF(CreateTime, "createTime", kOmit), JF(Status, "status", kOmit),
            JF(Privileges, "privileges", kOmit), JF(Projects, "projects", kOmit),
            JF(TableFieldsSetting, "tableFieldsSetting", kOmit))

}  // namespace service::entitys

// Roles, departments and projects complete the types above.
#include "service/entitys/dept.h"  // IWYU pragma: export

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

// Declared only by name here because the types refer to each other. A std::vector member may name
// an incomplete type, but the type must be complete before the vector is used, so the include of
// dept.h at the end of this header has to stay after the structs that dept.h needs.
struct Role;
struct Dept;
struct RoleSchema;
struct DeptSchema;
struct ProjectSchema;

// A project's user.
struct User {
  // Primary key. It is a plain string rather than an optional, so a row built in memory without an
  // id holds "" and not an absent value.
  std::string ID;
  std::string Name;
  std::string Password;
  std::string PasswordSum;  // SM3 digest of the password
  // The optional flags have three states: absent, false and true. A shape with "isSuper":false
  // gives the row a set false and shows it again on the way back, while a missing key leaves the
  // member absent and out of the JSON.
  std::optional<bool> IsSuper;
  std::optional<bool> IsShare;
  // UserSchema::FromEntity does not read these ids. It takes the shape's ids from the loaded
  // Roles, so a row with RolesIds {"r1"} and no Roles gives a shape with no role ids.
  std::vector<std::string> RolesIds;            // not stored
  // FromEntity converts each role in turn, and one that fails makes the whole user fail. The
  // message gives its position, counted from zero, as in "user field roles index [1] err, ".
  std::vector<Role> Roles;                      // not stored: the roles when loaded
  std::vector<std::string> DepartmentIds;       // not stored
  // Each department can carry its own users, which are converted along with it. The nesting is
  // held by value, so it cannot loop back on itself and the conversion ends where the loaded data
  // ends.
  std::vector<Dept> Department;                 // not stored: the departments when loaded
  // FromEntity skips an empty text here and leaves the shape's list absent, whereas an empty text
  // in Permission is an error. In the other direction an empty list that is present is stored as
  // "[]".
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
  // ToEntity sets this only when the list has an element, so both a missing list and [] leave it
  // absent. FromEntity parses whatever text is set, and "" is not valid JSON, so a row must hold
  // either no value or a real list.
  std::optional<std::string> Permission;  // JSON list of texts
  // ToEntity leaves this absent even when the shape has a time. The column is flagged
  // kAutoCreateTime, which leaves the stamping to the ORM.
  std::optional<timex::Time> CreateTime;
  std::optional<std::string> Extra;  // JSON object
  std::optional<std::string> Remark;
  std::optional<bool> OnlyNode;
  // Zero is a set value and differs from absent: "expireUse":0 survives the trip through the row
  // and is written back as 0.
  std::optional<int64_t> ExpireUse;      // seconds
  std::optional<int64_t> Expires;        // seconds
  std::optional<std::string> Dashboard;  // JSON object
  std::optional<std::string> StartTime;  // JSON object
  // The column comment limits this to the alarm data of child departments. NoChildDeptTableData is
  // the matching switch for their records, so the two are set independently.
  std::optional<bool> NoChildDept;
  std::optional<bool> Disabled;
  std::optional<bool> Binddingtalk;
  std::optional<bool> AdminAccess;
  std::optional<bool> NoChildDeptTableData;
  std::optional<std::string> PageSetting;  // JSON object
  // An empty list that is present is stored as "[]" and a missing one leaves the column unset.
  // WarningFilter, TableSetting and TableDataSetting follow the same rule.
  std::optional<std::string> Mainmenu;     // JSON list of objects
  std::optional<std::string> ShareUserType;
  // ToEntity reads the shape's text in the local time zone when it names none: "2024-05-01
  // 08:30:00" at UTC+8 becomes the instant 00:30:00 UTC.
  std::optional<timex::Time> TimeoutTimeUse;
  std::optional<std::string> WarningFilter;  // JSON list of objects
  std::optional<timex::Time> NoOpTimeouttime;
  std::optional<timex::Time> NoOpTimeouttimeAdmin;
  std::optional<timex::Time> PwdTimeouttime;
  // Absent here means the default configuration in the shape, {false, 0}. The JSON types are
  // checked when it is decoded: {"pwdExpire":"7"} fails because the number is given as a text.
  std::optional<std::string> PwdExpireConfig;         // JSON of a PwdExpireConfig
  std::optional<std::string> PwdExpireConfigSetting;  // JSON object
  std::optional<timex::Time> ErrorLoginTimeouttime;
  std::optional<timex::Time> ErrorLoginTimeouttimeAdmin;
  // The only column of this table declared with an explicit database type, "json", so what is
  // written here has to be valid JSON for a database that enforces that type.
  std::optional<std::string> Custom;    // JSON object
  // Must hold a JSON object when set: a list such as "[]" makes FromEntity fail. When absent, the
  // shape still gets an empty object, as it does for TableFieldsSetting and TableSizeSetting.
  std::optional<std::string> Settings;  // JSON object
  std::optional<bool> Bindwechatee;
  std::optional<std::string> Wechateeuserid;
  std::optional<std::string> TableFieldsSetting;  // JSON object
  std::optional<std::string> TableSizeSetting;    // JSON object
  std::optional<std::string> Status;
  std::optional<bool> IsFirstLogin;
  // Follows the rule of Permission: an empty list is not stored and leaves this absent.
  std::optional<std::string> AllPermission;  // JSON list of texts
  // A date without a time is accepted and means local midnight: "2024-05-01" at UTC+8 comes back
  // as "2024-05-01T00:00:00+08:00".
  std::optional<timex::Time> SleepTimeouttime;
  std::optional<std::string> ExamineType;
  std::optional<std::string> ExamineStatus;
  // Decoded before OldPwdList. When both texts are broken, the caller sees only the error that
  // names ExamineObj.
  std::optional<std::string> ExamineObj;  // JSON object
  std::optional<std::string> ExamineFinal;
  std::optional<std::string> HighSetting;  // JSON object
  // A text with its own zone keeps its instant but is given back in local time:
  // "2024-05-01T08:30:00Z" returns as "2024-05-01T16:30:00+08:00" at UTC+8. ToEntity parses it
  // after the time-out members.
  std::optional<timex::Time> SubmitTime;
  // Flagged kAutoUpdateTime and, like CreateTime, left absent by ToEntity whatever the shape says.
  std::optional<timex::Time> ModifyTime;
  std::optional<std::string> Diff;
  std::optional<std::string> Applicant;
  std::optional<std::string> Reason;
  std::optional<bool> Identity;
  // Stored only when the list has an element, like the permission lists, so an empty history and a
  // missing one give the same row.
  std::optional<std::string> OldPwdList;  // JSON list of texts
  std::optional<std::string> ShowCloseStatus;

  // Gives the same name, "user", as SpmUser::TableName, although the two types map different sets
  // of columns. The C++ type and not the table name decides which columns are meant.
  std::string TableName() const { return table::kUser; }
};

// The forced password change period of a user.
struct PwdExpireConfig {
  // Both members are written to JSON without kOmit, so even the default configuration appears in
  // full as {"hasPwdExpire":false,"pwdExpire":0}.
  bool HasPwdExpire = false;
  int64_t PwdExpire = 0;
  // Compares both members, so a configuration equals PwdExpireConfig{} only when the flag is false
  // and the period is 0.
  bool operator==(const PwdExpireConfig&) const = default;
};

// A project's user as the platform's services exchange it. Shapes made from a row never hold the
// password or its digest.
struct UserSchema {
  std::string ID;
  std::string Name;
  // ToEntity copies this to the row as it stands: "p" in the shape is "p" in the row. Any
  // transformation of the password has to happen outside that conversion.
  std::string Password;
  // Also copied unchanged by ToEntity, which does not derive it from Password. A caller that
  // changes the password must supply the matching digest itself.
  std::string PasswordSum;
  // This, NewPassword and Password2 exist only in the shape. The row has no member for them, so
  // they are lost in ToEntity, yet their JSON keys lack kOmit and appear as "" in each encoded
  // user.
  std::string OldPassword;
  std::string NewPassword;
  std::string Password2;
  std::optional<bool> IsSuper;
  std::optional<bool> IsShare;
  // After FromEntity this lists the ids of the roles that were loaded with the row, in step with
  // Roles. It stays empty when no roles were loaded, even if the row names some ids.
  std::vector<std::string> RolesIds;
  std::vector<RoleSchema> Roles;
  std::vector<std::string> DepartmentIds;
  std::vector<DeptSchema> Department;
  // List tells an absent list from an empty one, and here the difference reaches the row: absent
  // leaves the column unset, [] stores "[]".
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
  // The difference between absent and empty ends in ToEntity for this list, AllPermission and
  // OldPwdList: both give an absent column. A caller cannot tell from the row that [] was sent.
  List<std::string> Permission;
  // Times travel as text. ToEntity first picks a format that fits the text and then parses it, and
  // a date that does not exist, such as "2024-13-45", fails the conversion.
  std::string TimeoutTimeUse;
  // Ignored by ToEntity, so a time sent by a client cannot set the row's creation time through
  // that conversion. ModifyTime is treated the same way.
  std::string CreateTime;
  std::optional<bool> AdminAccess;
  // Stays absent when the row has none. Code that reads it must check first, unlike Settings,
  // which FromEntity fills with at least an empty object.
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
  // The type is written with its namespace because the member has the same name, and the plain
  // name would mean two things within the class. FromEntity sets this even for a row without a
  // configuration, so the key appears in the JSON despite kOmit.
  std::optional<service::entitys::PwdExpireConfig> PwdExpireConfig;
  Object PwdExpireConfigSetting;
  std::string ErrorLoginTimeouttime;
  std::string ErrorLoginTimeouttimeAdmin;
  // A value that cannot be encoded, such as an infinite number, fails ToEntity with "userSchema
  // field Custom err, " before the cause.
  Object Custom;
  // Encoding errors for this member are passed on as the encoder gave them, without the field
  // prefix that Custom gets. Code that matches on the message cannot rely on finding the field's
  // name.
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
  // Its JSON key has no kOmit, so an absent object is written as null. The other examine members
  // and SleepTimeouttime are likewise written when empty, as "".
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

  // Builds a new row and leaves this shape unchanged. Members are converted in a fixed order and
  // the first failure ends the work, so one error is reported even when several members are bad:
  // with a broken SubmitTime and a broken ErrorLoginTimeouttimeAdmin, the latter is named. Members
  // that encode to JSON text follow different rules for empty lists, noted at the row's fields.
  errors::Result<User> ToEntity() const;
  // Fills this shape from the row and returns it.
  errors::Result<UserSchema*> FromEntity(const User* e);
};

// The numbers are what JSON carries, as in "type":1 for Enterprise, and the underlying type is
// fixed to int64_t. Renumbering would change the meaning of data already exchanged.
enum class UserType : int64_t { Personal = 0, Enterprise = 1 };
// Zero is a real value here and not a sign of absence. SpmUser stores its privileges as plain
// integers, so nothing in the types converts them to this enum or limits them to its values.
enum class UserPrivileges : int64_t { Ulimit = 0, MyselfTemplate = 1, MarketTemplate = 2, Empty = 3 };

// A platform-level user: owns projects and holds an access key pair.
struct SpmUser {
  // The column is varchar(24), so a longer id does not fit.
  std::string ID;
  std::string Name;
  // The column is varchar(50) and ToEntity copies the shape's text unchanged, so the length limit
  // applies to exactly what the caller puts in the shape.
  std::string Password;
  std::string AK;
  // Moves in one direction only: ToEntity takes it from the shape, and FromEntity leaves it in the
  // row. Code that needs the secret has to read the row.
  std::string SK;
  std::optional<UserType> Type;
  std::optional<std::string> Industry;
  std::optional<std::string> Telephone;
  // Filled by the database side only. SpmUserSchema::ToEntity leaves it absent even when the shape
  // names a company, while FromEntity does carry it to the shape.
  std::optional<std::string> Company;
  std::optional<std::string> Remarks;
  // Holds text such as "[0,2]". An element of another type, as in ["a"], makes FromEntity fail
  // with an error that names this field.
  std::optional<std::string> Privileges;  // JSON list of integers
  // Unlike User::CreateTime, this is taken from the shape when it has a time. The automatic stamp
  // flag is set on the column as well.
  std::optional<timex::Time> CreateTime;
  // A flag here, whereas the member of the same name in User is a text.
  std::optional<bool> Status;
  // An absent value gives the shape an empty object, but a set "" is an error because it is not
  // valid JSON.
  std::optional<std::string> TableFieldsSetting;  // JSON object

  std::string TableName() const { return table::kSpmUser; }
};

// A platform-level user as the platform's services exchange it. Shapes made from a row carry the
// access key but never the password or the secret key.
struct SpmUserSchema {
  std::string ID;
  std::string Name;
  std::string Password;
  // Has no member in SpmUser, so it does not get past ToEntity. Unlike the extra passwords of
  // UserSchema, it is left out of the JSON when empty.
  std::string Password1;
  std::string AK;
  std::string SK;
  std::optional<UserType> Type;
  std::optional<std::string> Industry;
  std::optional<std::string> Telephone;
  std::optional<std::string> Company;
  std::optional<std::string> Remarks;
  // Read in local time by ToEntity and written back with the zone's offset: "2024-05-01 08:30:00"
  // returns as "2024-05-01T08:30:00+08:00" at UTC+8.
  std::string CreateTime;
  std::optional<bool> Status;
  List<int64_t> Privileges;
  // SpmUser has no projects, so ToEntity drops these and FromEntity has nothing to fill them from.
  // Whoever loads the projects must add them to the shape afterwards.
  std::vector<ProjectSchema> Projects;
  Object TableFieldsSetting;

  // A failure is a ResponseError with status 400, the code kSpmUserField and the name of the
  // field, unlike the plain errors of UserSchema. Its text is that of the cause alone, so the
  // field has to be read from the error's Field member.
  errors::Result<SpmUser> ToEntity() const;
  // Fills this shape and returns a pointer to it, so the result is valid only as long as the
  // shape. A null row gives an error with the code kSpmUserNil.
  errors::Result<SpmUserSchema*> FromEntity(const SpmUser* e);
};

// Maps members to columns, and a member not listed here is not stored, which is how RolesIds,
// Roles, DepartmentIds and Department stay out of the table. Column names do not always follow the
// member's spelling: OpenID is "openid" and DDUserID is "dduserid". The name carries a unique
// index, so two users in one table cannot share it.
ORM_FIELDS(User, OF(ID, "id", ormdb::kPrimaryKey | ormdb::kNotNull).Comment("用户唯一标识"),
           OF(Name, "name", ormdb::kNotNull | ormdb::kUniqueIndex).Comment("用户名称"),
           OF(Password, "password", ormdb::kNotNull).Comment("用户密码"),
           OF(PasswordSum, "passwordSum").Comment("用户密码sm3摘要"),
           OF(IsSuper, "isSuper").Comment("判断用户是否是超级管理员的标志位"),
           OF(IsShare, "isShare").Comment("判断用户是否是分享用户"), OF(TableSetting, "tableSetting").Comment("管理表"),
           OF(TableDataSetting, "tableDataSetting").Comment("管理表记录"), OF(Email, "email").Comment("用户邮箱"),
           OF(EmailSum, "emailSum").Comment("用户邮箱摘要"), OF(Type, "type").Comment("类型"),
           OF(OpenID, "openid").Comment("用户openid"), OF(OpenName, "openName").Comment("用户微信名称"),
           OF(NickName, "nickName").Comment("用户微信昵称"), OF(DDUserID, "dduserid").Comment("钉钉用户ID"),
           OF(Phone, "phone").Comment("电话信息"), OF(PhoneSum, "phoneSum").Comment("电话信息摘要"),
           OF(IdentificationNumber, "identificationNumber").Comment("身份证号"),
           OF(IdentificationNumberSum, "identificationNumberSum").Comment("身份证号摘要"),
           OF(Industry, "industry").Comment("行业配置"), OF(Permission, "permission").Comment("用户权限"),
           OF(CreateTime, "createTime", ormdb::kNotNull | ormdb::kAutoCreateTime).Comment("用户创建时间"),
           OF(Extra, "extra").Comment("额外属性"), OF(Remark, "remark").Comment("备注"),
           OF(OnlyNode, "onlyNode").Comment("仅管理个人设备"), OF(ExpireUse, "expireUse").Comment("有效时长(秒)"),
           OF(Expires, "expires").Comment("旧有效时长(秒)"), OF(Dashboard, "dashboard").Comment("画面id"),
           OF(StartTime, "startTime").Comment("有效期起始时间配置"),
           OF(NoChildDept, "noChildDept").Comment("不查看子部门报警数据"), OF(Disabled, "disabled").Comment("禁用"),
           OF(Binddingtalk, "binddingtalk").Comment("绑定钉钉"), OF(AdminAccess, "adminAccess").Comment("adminAccess"),
           OF(NoChildDeptTableData, "noChildDeptTableData").Comment("不查看子部门下的记录数据"),
           OF(PageSetting, "pageSetting").Comment("页配置"), OF(Mainmenu, "mainmenu").Comment("主页菜单配置"),
           OF(ShareUserType, "shareUserType").Comment("分享画面类型"),
           OF(TimeoutTimeUse, "timeoutTimeUse").Comment("分享画面超时时间"),
           OF(WarningFilter, "warningFilter").Comment("报警分组配置"),
           OF(NoOpTimeouttime, "noOpTimeouttime").Comment("不操作预期超时时间"),
           OF(NoOpTimeouttimeAdmin, "noOpTimeouttimeAdmin").Comment("不操作预期超时时间(中台)"),
           OF(PwdTimeouttime, "pwdTimeouttime").Comment("强制修改密码预期超时时间"),
           OF(PwdExpireConfig, "pwdExpireConfig").Comment("强制修改密码时长配置"),
           OF(PwdExpireConfigSetting, "pwdExpireConfigSetting").Comment("强制修改密码时长前端配置"),
           OF(ErrorLoginTimeouttime, "errorLoginTimeouttime").Comment("冻结预期超时时间"),
           OF(ErrorLoginTimeouttimeAdmin, "errorLoginTimeouttimeAdmin").Comment("冻结预期超时时间(中台)"),
           OF(Custom, "custom", 0, "json").Comment("custom"), OF(Settings, "settings").Comment("配置"),
           OF(Bindwechatee, "bindwechatee").Comment("绑定企业微信"),
           OF(Wechateeuserid, "wechateeuserid").Comment("企业微信用户ID"),
           OF(TableFieldsSetting, "tableFieldsSetting").Comment("tableFieldsSetting"),
           OF(TableSizeSetting, "tableSizeSetting").Comment("tableSizeSetting"), OF(Status, "status").Comment("状态"),
           OF(IsFirstLogin, "isFirstLogin").Comment("是否初次登录"),
           OF(AllPermission, "allPermission").Comment("全部权限"),
           OF(SleepTimeouttime, "sleepTimeouttime").Comment("sleepTimeouttime"),
           OF(ExamineType, "examineType").Comment("examineType"),
           OF(ExamineStatus, "examineStatus").Comment("examineStatus"),
           OF(ExamineObj, "examineObj").Comment("examineObj"), OF(ExamineFinal, "examineFinal").Comment("examineFinal"),
           OF(HighSetting, "highSetting").Comment("安全区配置"), OF(SubmitTime, "submitTime").Comment("submitTime"),
           OF(ModifyTime, "modifyTime", ormdb::kAutoUpdateTime).Comment("修改时间"), OF(Diff, "diff").Comment("diff"),
           OF(Applicant, "applicant").Comment("applicant"), OF(Reason, "reason").Comment("reason"),
           OF(Identity, "identity").Comment("identity"), OF(OldPwdList, "oldPwdList").Comment("历史密码"),
           OF(ShowCloseStatus, "showCloseStatus").Comment("showCloseStatus"))

ORM_FIELDS(SpmUser, OF(ID, "id", ormdb::kPrimaryKey | ormdb::kNotNull, "varchar(24)").Comment("用户唯一标识"),
           OF(Name, "name", ormdb::kNotNull | ormdb::kUniqueIndex, "varchar(100)").Comment("用户名称"),
           OF(Password, "password", ormdb::kNotNull, "varchar(50)").Comment("用户密码"), OF(AK, "ak").Comment("ak"),
           OF(SK, "sk").Comment("sk"), OF(Type, "type").Comment("用户类型"), OF(Industry, "industry").Comment("行业"),
           OF(Telephone, "telephone").Comment("电话"), OF(Company, "company").Comment("公司"),
           OF(Remarks, "remarks").Comment("备注"), OF(Privileges, "privileges").Comment("权限"),
           OF(CreateTime, "createTime", ormdb::kNotNull | ormdb::kAutoCreateTime).Comment("表创建时间"),
           OF(Status, "status").Comment("状态"),
           OF(TableFieldsSetting, "tableFieldsSetting").Comment("tableFieldsSetting"))

JSON_FIELDS(User, JF(ID, "id", kOmit), JF(Name, "name", kOmit), JF(Password, "password", kOmit),
            JF(PasswordSum, "passwordSum", kOmit), JF(IsSuper, "isSuper", kOmit), JF(IsShare, "isShare", kOmit),
            JF(RolesIds, "rolesIds", kOmit), JF(Roles, "roles", kOmit), JF(DepartmentIds, "departmentIds", kOmit),
            JF(Department, "department", kOmit), JF(TableSetting, "tableSetting", kOmit),
            JF(TableDataSetting, "tableDataSetting", kOmit), JF(Email, "email", kOmit), JF(EmailSum, "emailSum", kOmit),
            JF(Type, "type", kOmit), JF(OpenID, "openid", kOmit), JF(OpenName, "openName", kOmit),
            JF(NickName, "nickName", kOmit), JF(DDUserID, "dduserid", kOmit), JF(Phone, "phone", kOmit),
            JF(PhoneSum, "phoneSum", kOmit), JF(IdentificationNumber, "identificationNumber", kOmit),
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
            JF(TableDataSetting, "tableDataSetting", kOmit), JF(Email, "email", kOmit), JF(EmailSum, "emailSum", kOmit),
            JF(Type, "type", kOmit), JF(OpenID, "openid", kOmit), JF(OpenName, "openName", kOmit),
            JF(NickName, "nickName", kOmit), JF(DDUserID, "dduserid", kOmit), JF(Phone, "phone", kOmit),
            JF(PhoneSum, "phoneSum", kOmit), JF(IdentificationNumber, "identificationNumber", kOmit),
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

JSON_FIELDS(SpmUser, JF(ID, "id", kOmit), JF(Name, "name", kOmit), JF(Password, "password", kOmit), JF(AK, "ak", kOmit),
            JF(SK, "sk", kOmit), JF(Type, "type", kOmit), JF(Industry, "industry", kOmit),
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

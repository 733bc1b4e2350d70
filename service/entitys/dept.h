// Departments (a tree with their users and the worksheet records they may see), roles (permission sets
// with their users) and projects (owned by a platform-level user).
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "errors/errors.h"
#include "json/json.h"
#include "service/entitys/general.h"
#include "service/entitys/schema.h"
#include "service/entitys/user.h"
#include "service/ormdb/schema.h"

namespace service::entitys {

// Each stored table here has a pair of types: a row, whose columns hold JSON as text and moments
// as timex::Time, and a shape for callers, with decoded JSON and times as text. ToEntity turns a
// shape into a row to store, and FromEntity fills a shape from a row that was read. The two
// directions are not mirror images, since users, some times and related objects travel only one
// way or only when loaded. The ORM_FIELDS lists decide which members become columns, and the
// JSON_FIELDS lists decide the keys in text.
struct Dept {
  std::string ID;
  std::string Name;
  std::optional<std::string> FullName;
  // Unset and "[]" are different values: a shape without the key leaves this unset, while an empty
  // list is stored as "[]". A text that is not a list makes FromEntity fail.
  std::optional<std::string> DataSetting;    // JSON list of DataSetting
  std::vector<std::string> UserIds;          // not stored
  std::vector<service::entitys::User> User;  // not stored: the users when loaded
  // ToEntity takes this from the id inside the shape's parent object, so it stays empty when that
  // object is missing or its id is not a text.
  std::string Parent;                        // id of the parent department
  // FromEntity shows a parent only when this is filled. A row with Parent "d1" and a null
  // ParentObj yields a shape with neither parentId nor parent.
  json::Value ParentObj;                     // not stored: the parent when loaded
  std::optional<timex::Time> CreateTime;
  std::optional<timex::Time> ModifyTime;

  std::string TableName() const { return table::kDept; }
};

// The caller's view of a department. Its keys all carry kOmit, so an empty member disappears from
// the text, and an empty dataSetting list looks the same there as a missing one.
struct DeptSchema {
  std::string ID;
  std::string Name;
  std::string FullName;
  List<service::entitys::DataSetting> DataSetting;
  // Ids set on a row without its loaded users do not reach the text: a row with UserIds {"u1"} and
  // an empty User gives no userIds key.
  std::vector<std::string> UserIds;
  std::vector<UserSchema> User;
  // Output only. ToEntity ignores it, so {"parentId":"d1"} without a parent object does not attach
  // the department to d1.
  std::string ParentID;
  json::Value Parent;  // the parent department object
  // Written by FromEntity in the local zone: 2024-05-01T00:30:00Z becomes
  // 2024-05-01T08:30:00+08:00 eight hours east of UTC. ToEntity does not read it back, because the
  // store stamps the column itself.
  std::string CreateTime;
  std::string ModifyTime;

  // Users and both times stay behind, so the row's User is empty and its CreateTime unset whatever
  // the shape held.
  errors::Result<Dept> ToEntity() const;
  // A null row fails with "dept is nil". Bad dataSetting text is reported before a bad user, and a
  // user's failure names its index in the list.
  errors::Result<DeptSchema*> FromEntity(const Dept* e);
};

// The row of a role. Optional members keep "no value" apart from an empty or false one, which
// matters for the flags and for the JSON columns, where an empty text is not valid JSON.
struct Role {
  std::string ID;
  std::string Name;
  std::optional<std::string> Description;
  std::vector<std::string> UserIds;          // not stored
  std::vector<service::entitys::User> User;  // not stored: the users when loaded
  // Must be a JSON list when set; a comma separated text such as "p1,p2" makes FromEntity fail.
  std::optional<std::string> Permission;     // JSON list of texts
  std::optional<timex::Time> CreateTime;
  std::optional<std::string> Dashboard;  // JSON object
  std::optional<bool> Disabled;
  std::optional<std::string> Mainmenu;  // JSON list of objects
  std::optional<bool> IsBlackList;
  std::optional<std::string> HighSetting;  // JSON object
  std::optional<std::string> I18nProp;     // JSON object
  std::optional<timex::Time> SubmitTime;
  std::optional<timex::Time> ModifyTime;
  std::optional<std::string> Diff;
  std::optional<std::string> Applicant;
  std::optional<std::string> Reason;
  std::optional<std::string> ExamineType;
  std::optional<std::string> ExamineStatus;
  std::optional<std::string> ExamineObj;  // JSON object
  std::optional<std::string> ExamineFinal;

  std::string TableName() const { return table::kRole; }
};

// The caller's view of a role. Plain text members cannot tell missing from empty, so an empty
// Description arrives in the row as unset, while the optional flags keep an explicit false.
struct RoleSchema {
  std::string ID;
  std::string Name;
  std::string Description;
  std::vector<std::string> UserIds;
  std::vector<UserSchema> User;
  // A present but empty list is written to the row as "[]" and comes back as a present, empty
  // list; only the JSON text drops it.
  List<std::string> Permission;
  std::string CreateTime;
  Object Dashboard;
  std::optional<bool> Disabled;
  List<JSONMap> Mainmenu;
  std::optional<bool> IsBlackList;
  Object HighSetting;
  Object I18nProp;
  // The one time ToEntity reads. A bare date means local midnight: "2024-05-01" eight hours east
  // of UTC is stored as 2024-04-30T16:00:00Z and read back as 2024-05-01T00:00:00+08:00.
  std::string SubmitTime;
  std::string ModifyTime;
  std::string Diff;
  std::string Applicant;
  std::string Reason;
  // The examine keys from here on have no kOmit in the JSON list of this type, so they appear in
  // the text even when empty, unlike in the row's own JSON form.
  std::string ExamineType;
  std::string ExamineStatus;
  Object ExamineObj;
  std::string ExamineFinal;

  errors::Result<Role> ToEntity() const;
  // Order decides which failure is reported: HighSetting is decoded before the users, and the
  // users before Mainmenu.
  errors::Result<RoleSchema*> FromEntity(const Role* e);
};

// Name and UserID share the index idx_name_user. The row's "user" is the owner's id, the shape's an object.
struct Project {
  std::string ID;
  std::string Name;
  // Together with Name it forms an index that is not unique, so the table itself does not stop one
  // owner from having two projects of the same name.
  std::string UserID;
  std::optional<std::string> Industry;
  std::optional<std::string> Remarks;
  std::optional<timex::Time> CreateTime;
  std::optional<bool> Default;
  std::optional<bool> Status;
  std::optional<std::string> BgColor;
  std::optional<std::string> ProjectType;
  std::optional<std::string> PlanId;
  std::optional<bool> HasSSO;
  std::optional<std::string> I18nProp;  // JSON object

  std::string TableName() const { return table::kProject; }
};

// Decoding from a generic map (json::FromValue) matches the same keys as JSON text.
struct ProjectSchema {
  std::string ID;
  std::string Name;
  // Only the id reaches the row, so an owner sent with a name comes back as {"id":"s1"}. An owner
  // with an empty id is accepted and comes back as an empty object.
  std::optional<SpmUserSchema> User;  // the owner
  // Copied as it is: an empty text stays a set, empty value here, whereas an empty text in a role
  // shape leaves the column unset.
  std::optional<std::string> Industry;
  std::optional<bool> Status;
  std::optional<std::string> Remarks;
  std::optional<std::string> BgColor;
  std::optional<std::string> ProjectType;
  std::optional<std::string> PlanId;
  std::string CreateTime;
  std::optional<bool> Default;
  // Url and Collections have no column, so a trip through the row loses them.
  std::string Url;
  std::vector<std::string> Collections;
  std::optional<bool> HasSSO;
  Object I18nProp;

  // Failures are ResponseError values with status 400, code kProjectField and the JSON key of the
  // bad field, not the plain prefixed texts of departments and roles.
  errors::Result<Project> ToEntity() const;
  // A null row gives the code kProjectNil with an empty field name; stored JSON that cannot be
  // decoded gives kProjectField with its key.
  errors::Result<ProjectSchema*> FromEntity(const Project* e);
};

// A member without an entry here has no column, which is what keeps UserIds, User and ParentObj
// out of the table. Adding a stored member means extending this list as well as the JSON list.
ORM_FIELDS(Dept, OF(ID, "id", ormdb::kPrimaryKey | ormdb::kNotNull).Comment("部门唯一标识"),
           OF(Name, "name", ormdb::kNotNull | ormdb::kUniqueIndex).Comment("部门名称"),
           OF(FullName, "fullName").Comment("部门全名"), OF(DataSetting, "dataSetting").Comment("工作表记录配置"),
           OF(Parent, "parent").Comment("父级部门"),
           OF(CreateTime, "createTime", ormdb::kNotNull | ormdb::kAutoCreateTime).Comment("创建时间"),
           OF(ModifyTime, "modifyTime", ormdb::kAutoUpdateTime).Comment("修改时间"))

ORM_FIELDS(Role, OF(ID, "id", ormdb::kPrimaryKey | ormdb::kNotNull).Comment("角色唯一标识"),
           OF(Name, "name", ormdb::kNotNull | ormdb::kUniqueIndex).Comment("角色名称"),
           OF(Description, "description").Comment("角色描述"), OF(Permission, "permission").Comment("角色管理的权限"),
           OF(CreateTime, "createTime", ormdb::kNotNull | ormdb::kAutoCreateTime).Comment("创建时间"),
           OF(Dashboard, "dashboard").Comment("画面id"), OF(Disabled, "disabled").Comment("是否禁用"),
           OF(Mainmenu, "mainmenu").Comment("主页菜单配置"), OF(IsBlackList, "isBlackList").Comment("黑名单权限"),
           OF(HighSetting, "highSetting").Comment("安全区配置"), OF(I18nProp, "i18nProp").Comment("i18nProp"),
           OF(SubmitTime, "submitTime").Comment("submitTime"),
           OF(ModifyTime, "modifyTime", ormdb::kAutoUpdateTime).Comment("修改时间"), OF(Diff, "diff").Comment("diff"),
           OF(Applicant, "applicant").Comment("applicant"), OF(Reason, "reason").Comment("reason"),
           OF(ExamineType, "examineType").Comment("examineType"),
           OF(ExamineStatus, "examineStatus").Comment("examineStatus"),
           OF(ExamineObj, "examineObj").Comment("examineObj"), OF(ExamineFinal, "examineFinal").Comment("examineFinal"))

ORM_FIELDS(Project, OF(ID, "id", ormdb::kPrimaryKey | ormdb::kNotNull, "varchar(24)").Comment("项目唯一标识"),
           OF(Name, "name", ormdb::kNotNull, "varchar(100)").Index("idx_name_user").Comment("项目名称"),
           OF(UserID, "user", ormdb::kNotNull, "varchar(24)").Index("idx_name_user").Comment("用户标识"),
           OF(Industry, "industry").Comment("行业"), OF(Remarks, "remarks").Comment("备注"),
           OF(CreateTime, "createTime", ormdb::kNotNull | ormdb::kAutoCreateTime).Comment("表创建时间"),
           OF(Default, "default").Comment("状态"), OF(Status, "status").Comment("状态"), OF(BgColor, "bgColor"),
           OF(ProjectType, "projectType"), OF(PlanId, "planId").Comment("方案id"),
           OF(HasSSO, "hasSSO").Comment("是否可免密登录"), OF(I18nProp, "i18nProp").Comment("i18nProp"))

JSON_FIELDS(Dept, JF(ID, "id", kOmit), JF(Name, "name", kOmit), JF(FullName, "fullName", kOmit),
            JF(DataSetting, "dataSetting", kOmit), JF(UserIds, "userIds", kOmit), JF(User, "users", kOmit),
            JF(Parent, "parent", kOmit), JF(ParentObj, "parentObj", kOmit), JF(CreateTime, "createTime", kOmit),
            JF(ModifyTime, "modifyTime", kOmit))

JSON_FIELDS(DeptSchema, JF(ID, "id", kOmit), JF(Name, "name", kOmit), JF(FullName, "fullName", kOmit),
            JF(DataSetting, "dataSetting", kOmit), JF(UserIds, "userIds", kOmit), JF(User, "users", kOmit),
            JF(ParentID, "parentId", kOmit), JF(Parent, "parent", kOmit), JF(CreateTime, "createTime", kOmit),
            JF(ModifyTime, "modifyTime", kOmit))

JSON_FIELDS(Role, JF(ID, "id", kOmit), JF(Name, "name", kOmit), JF(Description, "description", kOmit),
            JF(UserIds, "userIds", kOmit), JF(User, "users", kOmit), JF(Permission, "permission", kOmit),
            JF(CreateTime, "createTime", kOmit), JF(Dashboard, "dashboard", kOmit), JF(Disabled, "disabled", kOmit),
            JF(Mainmenu, "mainmenu", kOmit), JF(IsBlackList, "isBlackList", kOmit),
            JF(HighSetting, "highSetting", kOmit), JF(I18nProp, "i18nProp", kOmit), JF(SubmitTime, "submitTime", kOmit),
            JF(ModifyTime, "modifyTime", kOmit), JF(Diff, "diff", kOmit), JF(Applicant, "applicant", kOmit),
            JF(Reason, "reason", kOmit), JF(ExamineType, "examineType", kOmit),
            JF(ExamineStatus, "examineStatus", kOmit), JF(ExamineObj, "examineObj", kOmit),
            JF(ExamineFinal, "examineFinal", kOmit))

JSON_FIELDS(RoleSchema, JF(ID, "id", kOmit), JF(Name, "name", kOmit), JF(Description, "description", kOmit),
            JF(UserIds, "userIds", kOmit), JF(User, "users", kOmit), JF(Permission, "permission", kOmit),
            JF(CreateTime, "createTime", kOmit), JF(Dashboard, "dashboard", kOmit), JF(Disabled, "disabled", kOmit),
            JF(Mainmenu, "mainmenu", kOmit), JF(IsBlackList, "isBlackList", kOmit),
            JF(HighSetting, "highSetting", kOmit), JF(I18nProp, "i18nProp", kOmit), JF(SubmitTime, "submitTime", kOmit),
            JF(ModifyTime, "modifyTime", kOmit), JF(Diff, "diff", kOmit), JF(Applicant, "applicant", kOmit),
            JF(Reason, "reason", kOmit), JF(ExamineType, "examineType"), JF(ExamineStatus, "examineStatus"),
            JF(ExamineObj, "examineObj"), JF(ExamineFinal, "examineFinal"))

JSON_FIELDS(Project, JF(ID, "id", kOmit), JF(Name, "name", kOmit), JF(UserID, "user", kOmit),
            JF(Industry, "industry", kOmit), JF(Remarks, "remarks", kOmit), JF(CreateTime, "createTime", kOmit),
            JF(Default, "default", kOmit), JF(Status, "status", kOmit), JF(BgColor, "bgColor", kOmit),
            JF(ProjectType, "projectType", kOmit), JF(PlanId, "planId", kOmit), JF(HasSSO, "hasSSO", kOmit),
            JF(I18nProp, "i18nProp", kOmit))

JSON_FIELDS(ProjectSchema, JF(ID, "id", kOmit), JF(Name, "name", kOmit), JF(User, "user", kOmit),
            JF(Industry, "industry", kOmit), JF(Status, "status", kOmit), JF(Remarks, "remarks", kOmit),
            JF(BgColor, "bgColor", kOmit), JF(ProjectType, "projectType", kOmit), JF(PlanId, "planId", kOmit),
            JF(CreateTime, "createTime", kOmit), JF(Default, "default", kOmit), JF(Url, "url", kOmit),
            JF(Collections, "collections", kOmit), JF(HasSSO, "hasSSO", kOmit), JF(I18nProp, "i18nProp", kOmit))

}  // namespace service::entitys

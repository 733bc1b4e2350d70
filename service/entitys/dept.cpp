/*
 * Converts departments, roles and projects between the shapes used outside and the rows that are
 * stored. Each method passes members through one Conv and asks it for an error once, at the end,
 * so a failed ToEntity returns no row. FromEntity writes into the shape it is called on and
 * returns that same object, so the pointer lives only as long as the shape.
 */
#include "service/entitys/dept.h"

#include "errors/codes.h"

namespace service::entitys {

errors::Result<Dept> DeptSchema::ToEntity() const {
  Dept e;
  Conv c;
  c.IfSet(e.ID, ID).IfSet(e.Name, Name).IfSet(e.FullName, FullName);
  // only a parent object with a text id counts; ParentID and the users are not carried
  if (Parent.is_object()) {
    // A parent such as {"id":1} is passed over, since the number is not text, and both parent
    // members of the row keep their defaults.
    if (auto it = Parent.find("id"); it != Parent.end() && it->is_string()) {
      e.Parent = it->get<std::string>();
      // The whole object is kept next to its id, and FromEntity later depends on it to give the
      // parent back.
      e.ParentObj = Parent;
    }
  }
  c.JSON(e.DataSetting, DataSetting, "deptSchema field dataSetting err, {}");
  if (!c.ok()) return errors::Fail(c.Err());
  return e;
}

errors::Result<DeptSchema*> DeptSchema::FromEntity(const Dept* e) {
  // This check must stay first, because the lines below read through the pointer.
  if (!e) return errors::Fail(errors::Plain("dept is nil"));
  Conv c;
  c.Copy(ID, e->ID).Copy(Name, e->Name).IfSet(FullName, e->FullName);
  // The id is given back only together with the object: a row with Parent set but a null ParentObj
  // leaves both members of the shape untouched.
  if (!e->ParentObj.is_null()) {
    Parent = e->ParentObj;
    ParentID = e->Parent;
  }
  c.Time(CreateTime, e->CreateTime).Time(ModifyTime, e->ModifyTime);
  // Data settings are converted before the users. The user message has two places to fill, the
  // position in the list and the cause.
  c.JSON(DataSetting, e->DataSetting, "dept field dataSetting err, {}")
      .ShapeList(User, UserIds, e->User, e->UserIds, "dept field user index [{}] err, {}");
  if (!c.ok()) return errors::Fail(c.Err());
  return this;
}

errors::Result<Role> RoleSchema::ToEntity() const {
  Role e;
  Conv c;
  c.IfSet(e.ID, ID).IfSet(e.Name, Name).IfSet(e.Description, Description);
  c.Copy(e.Disabled, Disabled).Copy(e.IsBlackList, IsBlackList);
  c.IfSet(e.Diff, Diff).IfSet(e.Applicant, Applicant).IfSet(e.Reason, Reason).IfSet(e.ExamineType, ExamineType);
  c.IfSet(e.ExamineStatus, ExamineStatus).IfSet(e.ExamineFinal, ExamineFinal);
  // of the times only SubmitTime is parsed: the store stamps the others
  c.JSON(e.Permission, Permission, "roleSchema field permission err, {}")
      .JSON(e.Dashboard, Dashboard, "roleSchema field dashboard err, {}")
      .JSON(e.HighSetting, HighSetting, "roleSchema field HighSetting err, {}")
      .JSON(e.Mainmenu, Mainmenu, "roleSchema field mainmenu err, {}")
      .JSON(e.I18nProp, I18nProp, "roleSchema field I18nProp err, {}")
      .Time(e.SubmitTime, SubmitTime, "roleSchema field SubmitTime err, {}")
      .JSON(e.ExamineObj, ExamineObj, "roleSchema field ExamineObj err, {}");
  if (!c.ok()) return errors::Fail(c.Err());
  return e;
}

errors::Result<RoleSchema*> RoleSchema::FromEntity(const Role* e) {
  if (!e) return errors::Fail(errors::Plain("role is nil"));
  Conv c;
  c.Copy(ID, e->ID).Copy(Name, e->Name).IfSet(Description, e->Description);
  c.Copy(Disabled, e->Disabled).Copy(IsBlackList, e->IsBlackList);
  c.IfSet(Diff, e->Diff).IfSet(Applicant, e->Applicant).IfSet(Reason, e->Reason).IfSet(ExamineType, e->ExamineType);
  c.IfSet(ExamineStatus, e->ExamineStatus).IfSet(ExamineFinal, e->ExamineFinal);
  // All three times are given back, although ToEntity reads only one of them.
  c.Time(CreateTime, e->CreateTime).Time(ModifyTime, e->ModifyTime).Time(SubmitTime, e->SubmitTime);
  c.JSON(Permission, e->Permission, "role field permission err, {}")
      .JSON(Dashboard, e->Dashboard, "role field dashboard err, {}")
      .JSON(HighSetting, e->HighSetting, "role field HighSetting err, {}")
      .ShapeList(User, UserIds, e->User, e->UserIds, "role field user index [{}] err, {}")
      .JSON(Mainmenu, e->Mainmenu, "role field mainmenu err, {}")
      .JSON(I18nProp, e->I18nProp, "role field I18nProp err, {}")
      .JSON(ExamineObj, e->ExamineObj, "role field ExamineObj err, {}");
  if (!c.ok()) return errors::Fail(c.Err());
  return this;
}

errors::Result<Project> ProjectSchema::ToEntity() const {
  Project e;
  // With an error code set here, the calls below name just the field instead of a whole message.
  Conv c(errors::code::kProjectField);
  c.IfSet(e.ID, ID).IfSet(e.Name, Name);
  // the owner counts only with an id; Url and Collections belong to the shape alone
  if (User && !User->ID.empty()) e.UserID = User->ID;
  c.Copy(e.Industry, Industry).Copy(e.Status, Status).Copy(e.Remarks, Remarks).Copy(e.BgColor, BgColor);
  c.Copy(e.ProjectType, ProjectType).Copy(e.PlanId, PlanId).Copy(e.Default, Default).Copy(e.HasSSO, HasSSO);
  // Unlike a role, a project takes its creation time from the shape, so text that cannot be parsed
  // fails the conversion.
  c.Time(e.CreateTime, CreateTime, "createTime").JSON(e.I18nProp, I18nProp, "i18nProp");
  if (!c.ok()) return errors::Fail(c.Err());
  return e;
}

errors::Result<ProjectSchema*> ProjectSchema::FromEntity(const Project* e) {
  if (!e) return errors::Fail(errors::Coded(errors::code::kProjectNil));
  Conv c(errors::code::kProjectField);
  c.Copy(ID, e->ID).Copy(Name, e->Name);
  // Any earlier owner is replaced by a new one carrying just the id. This happens even when UserID
  // is empty, which is why ToEntity tests the id and not only the presence of an owner.
  User = SpmUserSchema{};
  User->ID = e->UserID;
  c.Copy(Industry, e->Industry).Copy(Status, e->Status).Copy(Remarks, e->Remarks).Copy(BgColor, e->BgColor);
  c.Copy(ProjectType, e->ProjectType).Copy(PlanId, e->PlanId).Copy(Default, e->Default).Copy(HasSSO, e->HasSSO);
  c.Time(CreateTime, e->CreateTime).JSON(I18nProp, e->I18nProp, "i18nProp");
  if (!c.ok()) return errors::Fail(c.Err());
  return this;
}

}  // namespace service::entitys

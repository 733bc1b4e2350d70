/*
 * Converts users and SPM users between the shapes callers exchange and the rows that are stored.
 * Each conversion feeds its members through one Conv object, which remembers a failure, and looks
 * at the outcome once at the end. The two directions are deliberately not mirror images: secrets
 * travel into the row but not out of it, and some members are filled from the row alone. A member
 * added to a type therefore needs a decision in both directions.
 */
#include "service/entitys/user.h"

#include "errors/codes.h"

namespace service::entitys {

// Builds a new row from the shape. Times are parsed first, then the JSON members are encoded, with
// SubmitTime last, so that order decides which error is seen when several members are bad.
// Department, Roles and their id lists are not put into the row here; FromEntity alone deals with
// them.
errors::Result<User> UserSchema::ToEntity() const {
  User e;
  Conv c;
  // passwords go into the row; OldPassword, NewPassword and Password2 belong to the shape alone
  c.IfSet(e.ID, ID).IfSet(e.Name, Name).IfSet(e.Password, Password).IfSet(e.PasswordSum, PasswordSum);
  c.Copy(e.IsSuper, IsSuper).Copy(e.IsShare, IsShare).Copy(e.AdminAccess, AdminAccess).Copy(e.OnlyNode, OnlyNode);
  c.Copy(e.ExpireUse, ExpireUse).Copy(e.Expires, Expires).Copy(e.NoChildDept, NoChildDept);
  c.Copy(e.NoChildDeptTableData, NoChildDeptTableData).Copy(e.Disabled, Disabled).Copy(e.Binddingtalk, Binddingtalk);
  c.Copy(e.Bindwechatee, Bindwechatee).Copy(e.IsFirstLogin, IsFirstLogin).Copy(e.Identity, Identity);
  c.IfSet(e.Email, Email).IfSet(e.EmailSum, EmailSum).IfSet(e.Type, Type).IfSet(e.OpenID, OpenID);
  c.IfSet(e.OpenName, OpenName).IfSet(e.NickName, NickName).IfSet(e.DDUserID, DDUserID).IfSet(e.Phone, Phone);
  c.IfSet(e.PhoneSum, PhoneSum).IfSet(e.IdentificationNumber, IdentificationNumber);
  c.IfSet(e.IdentificationNumberSum, IdentificationNumberSum).IfSet(e.Industry, Industry).IfSet(e.Remark, Remark);
  c.IfSet(e.ShareUserType, ShareUserType).IfSet(e.Wechateeuserid, Wechateeuserid).IfSet(e.Status, Status);
  c.IfSet(e.ExamineType, ExamineType).IfSet(e.ExamineStatus, ExamineStatus).IfSet(e.ExamineFinal, ExamineFinal);
  c.IfSet(e.Diff, Diff).IfSet(e.Applicant, Applicant).IfSet(e.Reason, Reason);
  c.IfSet(e.ShowCloseStatus, ShowCloseStatus);
  // CreateTime and ModifyTime are stamped by the store
  c.Time(e.TimeoutTimeUse, TimeoutTimeUse, "userSchema field timeoutTimeUse err, {}")
      .Time(e.NoOpTimeouttime, NoOpTimeouttime, "userSchema field noOpTimeouttime err, {}")
      .Time(e.NoOpTimeouttimeAdmin, NoOpTimeouttimeAdmin, "userSchema field noOpTimeouttimeAdmin err, {}")
      .Time(e.PwdTimeouttime, PwdTimeouttime, "userSchema field pwdTimeouttime err, {}")
      .Time(e.ErrorLoginTimeouttime, ErrorLoginTimeouttime, "userSchema field ErrorLoginTimeouttime err, {}")
      .Time(e.ErrorLoginTimeouttimeAdmin, ErrorLoginTimeouttimeAdmin,
            "userSchema field ErrorLoginTimeouttimeAdmin err, {}")
      .Time(e.SleepTimeouttime, SleepTimeouttime, "userSchema field SleepTimeouttime err, {}")
      .JSON(e.ExamineObj, ExamineObj, "userSchema field ExamineObj err, {}")
      .JSON(e.HighSetting, HighSetting, "userSchema field HighSetting err, {}")
      .JSON(e.PageSetting, PageSetting, "userSchema field pageSetting err, {}")
      .JSON(e.Extra, Extra, "userSchema field extra err, {}")
      .JSON(e.Dashboard, Dashboard, "userSchema field dashboard err, {}")
      .JSON(e.StartTime, StartTime, "userSchema field startTime err, {}")
      .JSON(e.Mainmenu, Mainmenu, "userSchema field mainmenu err, {}")
      .JSONIfNotEmpty(e.Permission, Permission, "userSchema field permission err, {}")
      .JSONIfNotEmpty(e.AllPermission, AllPermission, "userSchema field AllPermission err, {}")
      .JSON(e.WarningFilter, WarningFilter, "userSchema field warningFilter err, {}")
      .JSON(e.PwdExpireConfig, PwdExpireConfig, "userSchema field pwdExpireConfig err, {}")
      .JSON(e.PwdExpireConfigSetting, PwdExpireConfigSetting, "userSchema field PwdExpireConfigSetting err, {}")
      .JSON(e.TableSetting, TableSetting, "userSchema field TableSetting err, {}")
      .JSON(e.TableDataSetting, TableDataSetting, "userSchema field TableDataSetting err, {}")
      .JSON(e.Custom, Custom, "userSchema field Custom err, {}")
      .JSON(e.Settings, Settings, "")  // the encoder's own error
      .JSON(e.TableFieldsSetting, TableFieldsSetting, "")
      .JSON(e.TableSizeSetting, TableSizeSetting, "")
      .JSONIfNotEmpty(e.OldPwdList, OldPwdList, "userSchema field OldPwdList err, {}")
      .Time(e.SubmitTime, SubmitTime, "userSchema field SubmitTime err, {}");
  // The one check for the whole chain. The row is a local, so on failure the half-filled one is
  // dropped and the caller gets just the error.
  if (!c.ok()) return errors::Fail(c.Err());
  return e;
}

// Fills this object in place and returns its address, which is valid as long as the object is.
// Plain members are copied before the JSON is decoded, so after a failure the object is partly
// filled and should be discarded.
errors::Result<UserSchema*> UserSchema::FromEntity(const User* e) {
  // Has to come first, as every line below reads through e.
  if (!e) return errors::Fail(errors::Plain("user is nil"));
  Conv c;
  // never the password or its digest
  c.Copy(ID, e->ID).Copy(Name, e->Name);
  // Since the password is left out, a fresh shape filled here and turned into a row again carries
  // none; such a row cannot replace the stored one as a whole.
  c.Copy(IsSuper, e->IsSuper).Copy(IsShare, e->IsShare).Copy(AdminAccess, e->AdminAccess).Copy(OnlyNode, e->OnlyNode);
  c.Copy(ExpireUse, e->ExpireUse).Copy(Expires, e->Expires).Copy(NoChildDept, e->NoChildDept);
  c.Copy(NoChildDeptTableData, e->NoChildDeptTableData).Copy(Disabled, e->Disabled);
  c.Copy(Binddingtalk, e->Binddingtalk).Copy(Bindwechatee, e->Bindwechatee).Copy(IsFirstLogin, e->IsFirstLogin);
  c.Copy(Identity, e->Identity);
  c.IfSet(Email, e->Email).IfSet(EmailSum, e->EmailSum).IfSet(Type, e->Type).IfSet(OpenID, e->OpenID);
  c.IfSet(OpenName, e->OpenName).IfSet(NickName, e->NickName).IfSet(DDUserID, e->DDUserID).IfSet(Phone, e->Phone);
  c.IfSet(PhoneSum, e->PhoneSum).IfSet(IdentificationNumber, e->IdentificationNumber);
  c.IfSet(IdentificationNumberSum, e->IdentificationNumberSum).IfSet(Industry, e->Industry).IfSet(Remark, e->Remark);
  c.IfSet(ShareUserType, e->ShareUserType).IfSet(Wechateeuserid, e->Wechateeuserid).IfSet(Status, e->Status);
  c.IfSet(ExamineType, e->ExamineType).IfSet(ExamineStatus, e->ExamineStatus).IfSet(ExamineFinal, e->ExamineFinal);
  c.IfSet(Diff, e->Diff).IfSet(Applicant, e->Applicant).IfSet(Reason, e->Reason);
  c.IfSet(ShowCloseStatus, e->ShowCloseStatus);
  // Writing a time as text takes no error message, unlike parsing one in ToEntity. CreateTime and
  // ModifyTime appear in this direction only.
  c.Time(TimeoutTimeUse, e->TimeoutTimeUse).Time(CreateTime, e->CreateTime).Time(NoOpTimeouttime, e->NoOpTimeouttime);
  c.Time(NoOpTimeouttimeAdmin, e->NoOpTimeouttimeAdmin).Time(PwdTimeouttime, e->PwdTimeouttime);
  c.Time(ErrorLoginTimeouttime, e->ErrorLoginTimeouttime)
      .Time(ErrorLoginTimeouttimeAdmin, e->ErrorLoginTimeouttimeAdmin);
  c.Time(SleepTimeouttime, e->SleepTimeouttime).Time(SubmitTime, e->SubmitTime).Time(ModifyTime, e->ModifyTime);
  // The variants are not the same as in ToEntity: Permission is JSONIfNotEmpty there and JSON
  // here, and TableSetting is the other way round, so a line cannot simply be copied across. The
  // list members have two placeholders in their message, the index of the failing entry and its
  // cause.
  c.JSON(ExamineObj, e->ExamineObj, "user field ExamineObj err, {}")
      .JSON(HighSetting, e->HighSetting, "user field HighSetting err, {}")
      .JSON(PageSetting, e->PageSetting, "user field pageSetting err, {}")
      .JSON(Extra, e->Extra, "user field extra err, {}")
      .JSON(Dashboard, e->Dashboard, "user field dashboard err, {}")
      .JSON(StartTime, e->StartTime, "user field startTime err, {}")
      .JSON(Mainmenu, e->Mainmenu, "user field mainmenu err, {}")
      .JSON(Permission, e->Permission, "user field permission err, {}")
      .JSON(AllPermission, e->AllPermission, "user field AllPermission err, {}")
      .JSON(WarningFilter, e->WarningFilter, "user field warningFilter err, {}")
      .JSONIfNotEmpty(TableSetting, e->TableSetting, "user field TableSetting err, {}")
      .JSONIfNotEmpty(TableDataSetting, e->TableDataSetting, "user field TableDataSetting err, {}")
      .ShapeList(Department, DepartmentIds, e->Department, e->DepartmentIds, "user field department index [{}] err, {}")
      .ShapeList(Roles, RolesIds, e->Roles, e->RolesIds, "user field roles index [{}] err, {}");
  // The assignment below is ordinary code that would run even after a failure, so it is guarded by
  // hand. When the guard passes, the optional is engaged whether or not the row has a config, and
  // a successful conversion thus leaves PwdExpireConfig present, with defaults if nothing was
  // read.
  if (c.ok()) {
    // The type is spelled with its namespace because the member of the same name hides it inside
    // the class.
    PwdExpireConfig = service::entitys::PwdExpireConfig{};
    // Dereferencing is valid only because the line above has just engaged the optional.
    c.JSON(*PwdExpireConfig, e->PwdExpireConfig, "user field pwdExpireConfig err, {}");
  }
  // Runs outside the guard: an earlier failure is still held by c and is returned by the check
  // below.
  c.JSON(PwdExpireConfigSetting, e->PwdExpireConfigSetting, "user field PwdExpireConfigSetting err, {}")
      .JSON(Custom, e->Custom, "user field Custom err, {}")
      .JSONOrEmpty(Settings, e->Settings, "user field settings err, {}")
      .JSONOrEmpty(TableSizeSetting, e->TableSizeSetting, "user field TableSizeSetting err, {}")
      .JSONOrEmpty(TableFieldsSetting, e->TableFieldsSetting, "user field TableFieldsSetting err, {}")
      .JSON(OldPwdList, e->OldPwdList, "user field OldPwdList err, {}");
  if (!c.ok()) return errors::Fail(c.Err());
  return this;
}

// Same pattern as for users, but the row does take CreateTime from the shape, so a malformed time
// is an error here.
errors::Result<SpmUser> SpmUserSchema::ToEntity() const {
  SpmUser e;
  // With an error code given, the strings passed below are bare member names such as "privileges"
  // and not whole messages.
  Conv c(errors::code::kSpmUserField);
  // Company is carried only from the row; Password1 and Projects belong to the shape alone
  c.IfSet(e.ID, ID).IfSet(e.Name, Name).IfSet(e.Password, Password).IfSet(e.AK, AK).IfSet(e.SK, SK);
  c.Copy(e.Type, Type).Copy(e.Industry, Industry).Copy(e.Telephone, Telephone).Copy(e.Remarks, Remarks);
  c.Copy(e.Status, Status);
  c.Time(e.CreateTime, CreateTime, "createTime")
      .JSON(e.Privileges, Privileges, "privileges")
      .JSON(e.TableFieldsSetting, TableFieldsSetting, "tableFieldsSetting");
  // Covers the time and both JSON members at once; the local row is dropped on failure.
  if (!c.ok()) return errors::Fail(c.Err());
  return e;
}

// Fills this object in place, like the user version, and may leave it partly filled on failure.
errors::Result<SpmUserSchema*> SpmUserSchema::FromEntity(const SpmUser* e) {
  // A coded error, where the user version gives a plain text.
  if (!e) return errors::Fail(errors::Coded(errors::code::kSpmUserNil));
  Conv c(errors::code::kSpmUserField);
  // the access key names the key pair; the password and the secret key never leave the row
  c.Copy(ID, e->ID).Copy(Name, e->Name).Copy(AK, e->AK);
  // Company is copied here and not in ToEntity, so changing it in the shape has no effect on the
  // row that is built.
  c.Copy(Type, e->Type).Copy(Industry, e->Industry).Copy(Telephone, e->Telephone).Copy(Company, e->Company);
  c.Copy(Remarks, e->Remarks).Copy(Status, e->Status);
  c.Time(CreateTime, e->CreateTime);
  // TableFieldsSetting uses JSONOrEmpty in this direction but plain JSON in ToEntity; keep the two
  // apart when editing.
  c.JSON(Privileges, e->Privileges, "privileges")
      .JSONOrEmpty(TableFieldsSetting, e->TableFieldsSetting, "tableFieldsSetting");
  if (!c.ok()) return errors::Fail(c.Err());
  return this;
}

}  // namespace service::entitys

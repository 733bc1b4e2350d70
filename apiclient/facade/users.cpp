// Users and roles on the core service's UserService and RoleService.
#include <utility>

#include "apiclient/facade/call.h"
#include "apiclient/facade/facade.h"

namespace apiclient::facade {
namespace {

using namespace detail;
namespace svc = ::core;
using UserStub = svc::UserService::Stub;
using RoleStub = svc::RoleService::Stub;

// The form gets a pointer to the getter, not a stub, so the stub is asked for only when a step
// needs it: an empty id is refused with no connection opened.
Forms<svc::UserService> UserForms(const api::Client& p) { return {p, &core::Client::GetUserServiceClient}; }
RecordForms<svc::UserService> Users(const api::Client& p) { return {UserForms(p)}; }
// The inner braces build the same kind of Forms that UserForms returns. Roles are only queried,
// fetched and checked by token here, so their Forms has no function of its own.
RecordForms<svc::RoleService> Roles(const api::Client& p) { return {{p, &core::Client::GetRoleServiceClient}}; }

// The token form: the caller's token refused when empty before the stub is asked for, then sent as the
// call's "authorization"; the request itself stays empty.
template <class Svc, class Req>
Error ByToken(const api::Client& p, const ctx::Context& c, const std::string& projectId, const std::string& token,
              const char* noToken, Getter<core::Client, Svc> getter, Method<Svc, Req> m, const Dest& result) {
  if (auto e = Checks({{token.empty(), noToken}})) return e;
  // Passing &token sends the caller's token unaltered in place of the service credential: "tok"
  // goes out as "tok", with no "Bearer " put in front. Req is deduced from the stub method m. With
  // kAlways an empty reply is an error even when no result was asked for.
  return Finish(Exchange(p.CoreClient, c, Meta{projectId, &token}, getter, m, Req()), result, Decoding::kAlways);
}

}  // namespace

Error Client::GetCurrentUserInfo(const ctx::Context& c, const std::string& projectId, const std::string& token,
                                 Dest result) const {
  return ByToken(*p_, c, projectId, token, "token is empty", &core::Client::GetUserServiceClient,
                 &UserStub::GetCurrentUserInfo, result);
}

// The query is encoded before the stub is asked for, so a NaN fails without connecting. A null
// query is allowed and goes out as the text "null".
Error Client::QueryUser(const ctx::Context& c, const std::string& projectId, Arg query, Dest result) const {
  return Users(*p_).Query(c, projectId, query, result, &UserStub::Query);
}

// Returns the reply's data undecoded. A null result skips decoding; with a destination given, a
// decoding failure returns the error instead of the bytes.
Result<Bytes> Client::GetUser(const ctx::Context& c, const std::string& projectId, const std::string& id,
                              Dest result) const {
  return Users(*p_).Get(c, projectId, id, result, &UserStub::Get);
}

Error Client::DeleteUser(const ctx::Context& c, const std::string& projectId, const std::string& id,
                         Dest result) const {
  return Users(*p_).Delete(c, projectId, id, result, &UserStub::Delete);
}

Error Client::UpdateUser(const ctx::Context& c, const std::string& projectId, const std::string& id, Arg updateData,
                         Dest result) const {
  // Refuses an empty id, then null data, before asking for the stub; the data is encoded only
  // after that. ReplaceUser takes the same path and differs only in the RPC.
  return UserForms(*p_).Update(c, projectId, id, updateData, result, &UserStub::Update);
}

Error Client::ReplaceUser(const ctx::Context& c, const std::string& projectId, const std::string& id, Arg updateData,
                          Dest result) const {
  return UserForms(*p_).Update(c, projectId, id, updateData, result, &UserStub::Replace);
}

Error Client::CreateUser(const ctx::Context& c, const std::string& projectId, Arg createData, Dest result) const {
  return UserForms(*p_).Create(c, projectId, createData, result, &UserStub::Create);
}

Error Client::QueryRole(const ctx::Context& c, const std::string& projectId, Arg query, Dest result) const {
  return Roles(*p_).Query(c, projectId, query, result, &RoleStub::Query);
}

Error Client::AdminRoleCheck(const ctx::Context& c, const std::string& projectId, const std::string& token,
                             Dest result) const {
  return ByToken(*p_, c, projectId, token, "无Token认证信息", &core::Client::GetRoleServiceClient,
                 &RoleStub::AdminRoleCheck, result);
}

Result<Bytes> Client::GetRole(const ctx::Context& c, const std::string& projectId, const std::string& id,
                              Dest result) const {
  return Roles(*p_).Get(c, projectId, id, result, &RoleStub::Get);
}

}  // namespace apiclient::facade

/*
 * Serves the stored driver instance records over gRPC. A call enters through
 * DriverInstanceGrpcService, which hands it to the unary chain; the chain's handler calls the
 * provider, and the provider decodes the JSON, checks the call metadata and asks the instance
 * logic. Failures travel back as error values at each step, so a reply is filled only on success.
 * Update, Replace and Create decode their data, and Query a non-empty query, before looking at the
 * metadata, so malformed JSON is reported ahead of a missing project or token.
 */
#include "internal/grpc/provider/driver_instance_provider.h"

#include "apiclient/metadata/metadata.h"
#include "driver/driver.grpc.pb.h"
#include "service/grpcx/grpcx.h"

namespace internal::grpc::provider {

namespace {

// A success: status true, code 200, info "ok", the JSON as result, count 0.
::api::Response OK(std::string result) {
  ::api::Response r;
  r.set_status(true);
  r.set_code(200);
  r.set_info("ok");
  r.set_result(std::move(result));
  return r;
}

// Turns a value into a success reply whose result is its JSON text; if encoding fails, the caller
// gets an error that carries the encoder's own text.
template <class T>
errors::Result<::api::Response> Encoded(const T& v) {
  auto text = json::Marshal(v);
  if (!text) return errors::Fail(errors::Errorf("序列化数据错误,{}", text.error()));
  return OK(std::move(*text));
}

// Already JSON text, so it goes straight to OK; passing it through Encoded would wrap it in quotes
// as a JSON string.
const char* kStatusOK = R"({"status":"ok"})";

// The call's metadata, with a project (and, when `token`, a token); the first one missing is refused.
enum class Need { kProject, kTokenThenProject, kProjectThenToken };
// A failure of GetMetaData itself is passed on unchanged, before the two lambdas below read
// through m.
errors::Result<apiclient::metadata::MetaData> Metadata(const ctx::Context& c, Need need) {
  auto m = apiclient::metadata::GetMetaData(c);
  if (!m) return errors::Fail(m.error());
  auto no_token = [&] { return m->Token.empty(); };
  auto no_project = [&] { return m->ProjectId.empty(); };
  // The two token checks sit on either side of the project check only to fix which error wins.
  // With both values missing, kTokenThenProject reports the token and kProjectThenToken reports
  // the project. Only presence is tested here; the token is not parsed.
  if (need == Need::kTokenThenProject && no_token()) return errors::Fail(errors::New("无Token认证信息"));
  if (no_project()) return errors::Fail(errors::New("无项目信息"));
  if (need == Need::kProjectThenToken && no_token()) return errors::Fail(errors::New("无Token认证信息"));
  return m;
}

// Starts from a default record, so fields absent from the JSON keep their defaults: "{}" decodes
// without error and leaves any further checks to the instance logic.
errors::Result<entity::DriverInstanceSchema> Instance(const std::string& data) {
  entity::DriverInstanceSchema s;
  if (auto e = json::Unmarshal(data, s)) return errors::Fail(e);
  return s;
}

}  // namespace

// Both pointers, and DriverInstanceBase inside the second, must be set before the first call,
// because the methods dereference them without a test. Auth is used by Create alone.
DriverInstanceProvider::DriverInstanceProvider(std::shared_ptr<service::auth::Auther> auth,
                                               std::shared_ptr<bll::DriverInstance> instances)
    : Auth(std::move(auth)), DriverInstanceBll(std::move(instances)) {}

errors::Result<::api::Response> DriverInstanceProvider::Query(const ctx::Context& c, const ::api::QueryRequest& req) {
  service::ormdb::QueryOption q;
  // An empty query is allowed and keeps the default options; only non-empty text has to be valid
  // JSON.
  if (!req.query().empty()) {
    if (auto e = json::Unmarshal(req.query(), q)) return errors::Fail(errors::Errorf("unmarshal query err,{}", e));
  }
  auto m = Metadata(c, Need::kTokenThenProject);
  if (!m) return errors::Fail(m.error());
  auto page = DriverInstanceBll->DriverInstanceBase->Query(c, m->ProjectId, q);
  if (!page) return errors::Fail(page.error());
  // Only the rows are encoded, as a JSON array; nothing else of the page reaches the caller.
  return Encoded(page->Rows);
}

errors::Result<::api::Response> DriverInstanceProvider::Get(const ctx::Context& c,
                                                            const ::api::GetOrDeleteRequest& req) {
  // A token must be present although its content is not used here; the lookup itself is limited by
  // project and id.
  auto m = Metadata(c, Need::kTokenThenProject);
  if (!m) return errors::Fail(m.error());
  auto record = DriverInstanceBll->DriverInstanceBase->Get(c, m->ProjectId, req.id());
  if (!record) return errors::Fail(record.error());
  return Encoded(*record);
}

errors::Result<::api::Response> DriverInstanceProvider::Delete(const ctx::Context& c,
                                                               const ::api::GetOrDeleteRequest& req) {
  auto m = Metadata(c, Need::kProject);
  if (!m) return errors::Fail(m.error());
  // These calls return a bare error, where null means success, so a true condition is the failure
  // path.
  if (auto e = DriverInstanceBll->DriverInstanceBase->Delete(c, m->ProjectId, req.id())) return errors::Fail(e);
  return OK(kStatusOK);
}

errors::Result<::api::Response> DriverInstanceProvider::Update(const ctx::Context& c, const ::api::UpdateRequest& req) {
  auto record = Instance(req.data());
  if (!record) return errors::Fail(record.error());
  auto m = Metadata(c, Need::kProject);
  if (!m) return errors::Fail(m.error());
  // The target is the id of the request, handed over separately from the decoded record.
  if (auto e = DriverInstanceBll->DriverInstanceBase->Update(c, m->ProjectId, req.id(), *record))
    return errors::Fail(e);
  return OK(kStatusOK);
}

errors::Result<::api::Response> DriverInstanceProvider::Replace(const ctx::Context& c,
                                                                const ::api::UpdateRequest& req) {
  auto record = Instance(req.data());
  if (!record) return errors::Fail(record.error());
  auto m = Metadata(c, Need::kProject);
  if (!m) return errors::Fail(m.error());
  if (auto e = DriverInstanceBll->DriverInstanceBase->Replace(c, m->ProjectId, req.id(), *record))
    return errors::Fail(e);
  return OK(kStatusOK);
}

errors::Result<::api::Response> DriverInstanceProvider::Create(const ctx::Context& c, const ::api::CreateRequest& req) {
  auto record = Instance(req.data());
  if (!record) return errors::Fail(record.error());
  // The project is checked first here, unlike in Query and Get.
  auto m = Metadata(c, Need::kProjectThenToken);
  if (!m) return errors::Fail(m.error());
  // The creator's id comes out of the token, so a token that is present but does not parse still
  // fails the call, before anything is stored.
  auto user = Auth->ParseUserID(c, m->Token);
  if (!user) return errors::Fail(user.error());
  if (auto e = DriverInstanceBll->DriverInstanceBase->Create(c, m->ProjectId, user->UserID, *record))
    return errors::Fail(e);
  // Encoded after the logic's Create has worked on the same record, so the reply shows values
  // filled in there, such as the id when the request gave none.
  return Encoded(*record);
}

namespace {

// Adapts the generated service's methods, which return a grpc Status, to the provider's
// Result-returning ones.
class DriverInstanceGrpcService final : public ::driver::DriverInstanceService::Service {
 public:
  DriverInstanceGrpcService(std::shared_ptr<apiclient::driver::DriverInstanceServiceServer> impl,
                            std::shared_ptr<const service::grpcx::UnaryChain> chain)
      : impl_(std::move(impl)), chain_(std::move(chain)) {}

// Builds one override per RPC. Name serves as the method name, the provider call and the end of
// the path, so Query yields "/driver.DriverInstanceService/Query"; it has to match the generated
// method exactly or the override does not compile. The handler returns null on success, after
// moving the reply into out.
#define DRIVER_INSTANCE_UNARY(Name, Req)                                                                      \
  ::grpc::Status Name(::grpc::ServerContext* sc, const Req* req, ::api::Response* reply) override {           \
    return chain_->Unary(sc, "/driver.DriverInstanceService/" #Name, req, reply,                              \
                         [this](const ctx::Context& c, const Req& r, ::api::Response& out) -> errors::Error { \
                           auto res = impl_->Name(c, r);                                                      \
                           if (!res) return res.error();                                                      \
                           out = std::move(*res);                                                             \
                           return nullptr;                                                                    \
                         });                                                                                  \
  }
  DRIVER_INSTANCE_UNARY(Query, ::api::QueryRequest)
  DRIVER_INSTANCE_UNARY(Get, ::api::GetOrDeleteRequest)
  DRIVER_INSTANCE_UNARY(Delete, ::api::GetOrDeleteRequest)
  DRIVER_INSTANCE_UNARY(Update, ::api::UpdateRequest)
  DRIVER_INSTANCE_UNARY(Replace, ::api::UpdateRequest)
  DRIVER_INSTANCE_UNARY(Create, ::api::CreateRequest)
#undef DRIVER_INSTANCE_UNARY

 private:
  // Shared ownership keeps the provider and the chain alive as long as this service exists, since
  // the handlers reach them through this.
  std::shared_ptr<apiclient::driver::DriverInstanceServiceServer> impl_;
  std::shared_ptr<const service::grpcx::UnaryChain> chain_;
};

}  // namespace

std::unique_ptr<::grpc::Service> NewDriverInstanceService(
    std::shared_ptr<apiclient::driver::DriverInstanceServiceServer> impl,
    std::shared_ptr<const service::grpcx::UnaryChain> chain) {
  // Returned as the grpc base type, so the header needs only a forward declaration and users of it
  // do not pull in the generated code.
  return std::make_unique<DriverInstanceGrpcService>(std::move(impl), std::move(chain));
}

}  // namespace internal::grpc::provider

/*
 * Offers the platform's data operations on top of the facade client, choosing the facade call by
 * an object name where an operation covers several kinds of object. Such a call looks the name up
 * in the operation's table, runs the row's function and wraps a failure in the row's text; an
 * unknown name fails before the facade is reached. Operations on table records, commands, the data
 * proxy and GetWarn go straight to one facade method. Most operations decode through a
 * ResultHolder, but Get, GetData and GetWarn pass the caller's destination on unchanged. The
 * client object keeps no state besides the shared facade pointer.
 */
#include "apiclient/dataaccess/dataaccess.h"

#include <span>
#include <string_view>
#include <type_traits>
#include <utility>

#include <fmt/format.h>

#include "json/json.h"

namespace apiclient::dataaccess {
namespace {

using facade::Client;

// A facade error as this client's own: the row's text filled with the facade error's text, and nothing
// else of it (no code, no status, no cause).
Error Wrap(const char* text, const Error& e) {
  // The text comes from a table at run time, so fmt cannot check it at compile time and needs
  // fmt::runtime. It must be a valid format string with no more than one {} placeholder, or
  // formatting throws. With "调用表grpc错误,{}" and the error text "timeout" the result is
  // "调用表grpc错误,timeout".
  return ::errors::Plain(fmt::format(fmt::runtime(text), ::errors::Text(e)));
}

// `op` is the name of the public method, so Get with the name "foo" yields "调用Get错误,未知的对象名称: foo".
Error UnknownName(std::string_view op, const std::string& name) {
  return ::errors::Plain(fmt::format("调用{}错误,未知的对象名称: {}", op, name));
}

// Where a reply's result is decoded for the operations that do not hand the caller's destination on
// as it is: into the caller's destination when there is one, otherwise into a value dropped with the
// holder, so that a missing destination is no decoding failure.
class ResultHolder {
 public:
  // Present() is asked before the move, and only one branch of the conditional runs, so the
  // destination is never read after being moved from.
  explicit ResultHolder(Dest result) : dest_(result.Present() ? std::move(result) : Dest(&dropped_)) {}
  // Copying is barred because dest_ may point at this object's own dropped_; a copy would point
  // into the original and dangle once that is gone.
  ResultHolder(const ResultHolder&) = delete;
  ResultHolder& operator=(const ResultHolder&) = delete;
  // The reference, and the fallback value behind it, last only as long as the holder, so the
  // holder must be a local that outlives the facade call.
  const Dest& dest() const { return dest_; }

 private:
  // Must stay declared before dest_: members are built in declaration order and destroyed in
  // reverse, so the fallback value exists for as long as dest_ may point to it.
  json::Value dropped_;
  Dest dest_;
};

// ---- The name tables. Each row: the object name, the facade call, the error text.

using GetFn = Result<Bytes> (*)(const Client&, const ctx::Context&, const std::string& project, const std::string& id,
                                Dest result);
using TokenFn = Error (Client::*)(const ctx::Context&, const std::string& projectId, const std::string& token,
                                  Dest result) const;
using PostFn = Error (Client::*)(const ctx::Context&, const std::string& projectId, Arg createData, Dest result) const;
using ByIdFn = Error (*)(const Client&, const ctx::Context&, const std::string& project, const std::string& id,
                         const Arg& data, const Dest& result);
using QueryFn = Result<int64_t> (*)(const Client&, const ctx::Context&, const std::string& project, const Arg& query,
                                    const Dest& result);

// Templated on the function type so that one Find serves tables with different call signatures.
// The name and text refer to string literals, which live as long as the program.
template <class Fn>
struct Row {
  std::string_view name;
  Fn call;
  const char* text;
};

// A linear, case-sensitive search for the exact name. If a name occurred twice the first row would
// win, and nullptr means there is no such row. The pointer refers into the table itself, so it
// stays valid because the tables are static. A caller passing an array has to spell out R, since a
// span's element type is not deduced from an array; ById already has a span and need not.
template <class R>
const R* Find(std::span<const R> rows, std::string_view name) {
  for (const auto& r : rows) {
    if (r.name == name) return &r;
  }
  return nullptr;
}

// Wraps a facade member function, fixed at compile time, in a plain function. That gives it the
// same type as GetWarnNoArchive, so both can sit in kGet.
template <auto M>
Result<Bytes> GetById(const Client& f, const ctx::Context& c, const std::string& project, const std::string& id,
                      Dest result) {
  return (f.*M)(c, project, id, std::move(result));
}
// GetWarn takes an archive argument between project and id, so it does not fit GetById. The
// archive is left empty here; callers that have one use the client's GetWarn method.
Result<Bytes> GetWarnNoArchive(const Client& f, const ctx::Context& c, const std::string& project,
                               const std::string& id, Dest result) {
  return f.GetWarn(c, project, "", id, std::move(result));
}

// A new kind of object needs only a row here, provided that its facade getter takes project, id
// and destination; otherwise it needs an adapter of its own.
constexpr Row<GetFn> kGet[] = {
    {"role", &GetById<&Client::GetRole>, "调用角色详情grpc错误,{}"},
    {"user", &GetById<&Client::GetUser>, "调用用户详情grpc错误,{}"},
    {"dept", &GetById<&Client::GetDept>, "调用部门详情grpc错误,{}"},
    {"flow", &GetById<&Client::GetFlow>, "调用流程详情grpc错误,{}"},
    {"table", &GetById<&Client::GetTableSchema>, "调用表详情grpc错误,{}"},
    {"report", &GetById<&Client::GetReport>, "调用报表详情grpc错误,{}"},
    {"warning", &GetWarnNoArchive, "调用报警详情grpc错误,{}"},
    {"flowTask", &GetById<&Client::GetFlowTask>, "调用流程任务存储grpc错误,{}"},
    {"taskManager", &GetById<&Client::GetTaskManager>, "调用任务管理详情grpc错误,{}"},
    {"systemVariable", &GetById<&Client::GetSystemVariable>, "调用系统变量详情grpc错误,{}"},
};

// The rows hold member pointers directly because both facade methods share one signature. Their
// string after the project is a token, not an object id.
constexpr Row<TokenFn> kPermissionFilter[] = {
    {"warningFilter", &Client::GetWarningFilterIDs, "调用查询当前登录用户报警权限数据详情grpc错误,{}"},
    {"adminRoleCheck", &Client::AdminRoleCheck, "调用超管权限检测grpc错误,{}"},
};

// Batch creation has names of its own, such as "flow" objects under "flowBatch". The "dataQuery"
// and "dataLatest" rows run queries rather than create something; they are here because they take
// a body and a destination like the others.
constexpr Row<PostFn> kPost[] = {
    {"table", &Client::CreateTableSchema, "调用表存储grpc错误,{}"},
    {"report", &Client::CreateReport, "调用报表存储grpc错误,{}"},
    {"message", &Client::CreateMessage, "调用站内信存储grpc错误,{}"},
    {"warning", &Client::CreateWarn, "调用报警存储grpc错误,{}"},
    {"flowTask", &Client::CreateFlowTask, "调用流程任务存储grpc错误,{}"},
    {"flowBatch", &Client::BatchCreateFlow, "调用流程批量存储grpc错误,{}"},
    {"ruleBatch", &Client::BatchCreateRule, "调用报警规则批量grpc错误,{}"},
    {"dashboard", &Client::CreateDashboard, "调用画面存储grpc错误,{}"},
    {"dataQuery", &Client::PostQuery, "调用历史数据查询grpc错误,{}"},
    {"dataLatest", &Client::PostLatest, "调用最新数据查询grpc错误,{}"},
    {"reportBatch", &Client::BatchCreateReport, "调用报表批量存储grpc错误,{}"},
    {"taskManager", &Client::CreateTaskManager, "调用任务管理存储grpc错误,{}"},
    {"warningBatch", &Client::BatchCreateWarn, "调用报警批量grpc错误,{}"},
    {"flowTaskBatch", &Client::BatchCreateFlowTask, "调用流程任务批量grpc错误,{}"},
    {"systemVariable", &Client::CreateSystemVariable, "调用系统变量存储grpc错误,{}"},
    {"reportCopyBatch", &Client::BatchCreateReportCopy, "调用报表副本存储grpc错误,{}"},
    {"flowTriggerRecord", &Client::CreateFlowTriggerRecord, "调用流程触发记录存储grpc错误,{}"},
};

// Update and Replace send the data; Delete has none.
template <auto M>
Error WriteById(const Client& f, const ctx::Context& c, const std::string& project, const std::string& id,
                const Arg& data, const Dest& result) {
  return (f.*M)(c, project, id, data, result);
}
// The unnamed Arg is accepted and ignored so that deletes have the ByIdFn type too, which lets the
// update, delete and replace tables share ById.
template <auto M>
Error DeleteById(const Client& f, const ctx::Context& c, const std::string& project, const std::string& id, const Arg&,
                 const Dest& result) {
  return (f.*M)(c, project, id, result);
}

constexpr Row<ByIdFn> kUpdate[] = {
    {"taskManager", &WriteById<&Client::UpdateTaskManager>, "调用任务管理修改grpc错误,{}"},
    {"systemVariable", &WriteById<&Client::UpdateSystemVariable>, "调用系统变量修改grpc错误,{}"},
    {"flow", &WriteById<&Client::UpdateFlow>, "调用流程修改grpc错误,{}"},
};
// The tables differ in the names they accept: "flow" can be updated but has no row here, so Delete
// with "flow" returns the unknown-name error, while "table" can be deleted but not updated.
constexpr Row<ByIdFn> kDelete[] = {
    {"taskManager", &DeleteById<&Client::DeleteTaskManager>, "调用任务管理删除grpc错误,{}"},
    {"systemVariable", &DeleteById<&Client::DeleteSystemVariable>, "调用系统变量删除grpc错误,{}"},
    {"table", &DeleteById<&Client::DeleteTableSchema>, "调用表删除grpc错误,{}"},
};
constexpr Row<ByIdFn> kReplace[] = {
    {"taskManager", &WriteById<&Client::ReplaceTaskManager>, "调用任务管理替换grpc错误,{}"},
};

// The facade query's count when `passCount` and the facade reports one; 0 otherwise.
template <auto M, bool passCount>
Result<int64_t> QueryBy(const Client& f, const ctx::Context& c, const std::string& project, const Arg& query,
                        const Dest& result) {
  auto r = (f.*M)(c, project, query, result);
  // The test is made at compile time, and the branch not taken is not instantiated, so *r is never
  // compiled for a method that returns a bare Error.
  if constexpr (std::is_same_v<decltype(r), Error>) {
    // Marking such a method kCount stops the build, instead of giving callers a constant 0 that
    // looks like a real count.
    static_assert(!passCount, "the facade reports no count");
    if (r) return ::errors::Fail(r);
    return 0;
  } else {
    if (!r) return ::errors::Fail(r.error());
    // If the facade reports 12, a kCount row returns 12 and a kZero row returns 0.
    return passCount ? *r : 0;
  }
}
// Warnings are queried without a caller token (the platform's own goes out) and without an archive.
Result<int64_t> QueryWarnings(const Client& f, const ctx::Context& c, const std::string& project, const Arg& query,
                              const Dest& result) {
  auto r = f.QueryWarn(c, project, "", "", query, result);
  if (!r) return ::errors::Fail(r.error());
  // The facade's count is dropped here: if it reports 7, Query with "warning" still returns 0,
  // whereas the client's QueryWarn method returns the 7.
  return 0;
}

// Readable names for QueryBy's passCount argument in the table below.
constexpr bool kCount = true;
constexpr bool kZero = false;

// For the kZero rows and "warning", a successful 0 says nothing about how many objects matched;
// the caller has to look at the decoded result. Changing a row to kCount changes what Query
// returns for that name.
constexpr Row<QueryFn> kQuery[] = {
    {"log", &QueryBy<&Client::QueryLog, kCount>, "调用日志grpc错误,{}"},
    {"flow", &QueryBy<&Client::QueryFlow, kCount>, "调用流程grpc错误,{}"},
    {"rule", &QueryBy<&Client::QueryRule, kCount>, "调用报警规则grpc错误,{}"},
    {"user", &QueryBy<&Client::QueryUser, kZero>, "调用用户grpc错误,{}"},
    {"table", &QueryBy<&Client::QueryTableSchema, kZero>, "调用表grpc错误,{}"},
    {"report", &QueryBy<&Client::QueryReport, kCount>, "调用报表grpc错误,{}"},
    {"message", &QueryBy<&Client::QueryMessage, kCount>, "调用站内信grpc错误,{}"},
    {"setting", &QueryBy<&Client::QuerySetting, kZero>, "调用系统配置grpc错误,{}"},
    {"warning", &QueryWarnings, "调用报警 grpc错误,{}"},
    {"flowTask", &QueryBy<&Client::QueryFlowTask, kCount>, "调用流程任务 grpc错误,{}"},
    {"dashboard", &QueryBy<&Client::QueryDashboard, kZero>, "调用画面grpc错误,{}"},
    {"reportCopy", &QueryBy<&Client::QueryReportCopy, kCount>, "调用报表副本grpc错误,{}"},
    {"statsQuery", &QueryBy<&Client::StatsQuery, kZero>, "调用在线设备统计grpc错误,{}"},
    {"taskManager", &QueryBy<&Client::QueryTaskManager, kZero>, "调用任务管理grpc错误,{}"},
    {"systemVariable", &QueryBy<&Client::QuerySystemVariable, kZero>, "调用系统变量grpc错误,{}"},
};

// ---- The client.

class dataAquisitionClient final : public DataAquisitionClient {
 public:
  // Shares ownership of the facade. The pointer must not be null, since the methods dereference it
  // without a check.
  explicit dataAquisitionClient(std::shared_ptr<const Client> client) : client(std::move(client)) {}

  Error BatchCommand(const ctx::Context& c, const std::string& project, Arg data, Dest result) const override {
    ResultHolder h(std::move(result));
    // An Error that tests true is a failure, and nullptr is success. The same pattern recurs in
    // the methods below that return an Error.
    if (auto e = client->BatchCommand(c, project, data, h.dest())) return Wrap("调用BatchCommand grpc错误,{}", e);
    return nullptr;
  }

  Error ChangeCommand(const ctx::Context& c, const std::string& project, const std::string& id, Arg data,
                      Dest result) const override {
    ResultHolder h(std::move(result));
    if (auto e = client->ChangeCommand(c, project, id, data, h.dest())) return Wrap("调用ChangeCommand grpc错误,{}", e);
    return nullptr;
  }

  Result<ProxyResult> DataSourceProxy(const ctx::Context& c, const std::string& project, const std::string& opName,
                                      const Variables* data) const override {
    // There is no destination to decode into: the reply comes back as the ProxyResult. `data` is
    // passed on as the pointer it is, null included.
    auto r = client->DataInterfaceProxy(c, project, opName, data);
    if (!r) return ::errors::Fail(Wrap("调用数据接口grpc错误,{}", r.error()));
    return r;
  }

  Error Delete(const ctx::Context& c, const std::string& tableName, const std::string& project, const std::string& id,
               Dest result) const override {
    // The nullptr fills the data parameter of ById, which DeleteById ignores.
    return ById("Delete", kDelete, c, tableName, project, id, nullptr, std::move(result));
  }

  Error DeleteData(const ctx::Context& c, const std::string& project, const std::string& tableID, const std::string& id,
                   Dest result) const override {
    ResultHolder h(std::move(result));
    if (auto e = client->DeleteTableData(c, project, tableID, id, h.dest()))
      return Wrap("调用表记录删除grpc错误,{}", e);
    return nullptr;
  }

  Error DeleteManyData(const ctx::Context& c, const std::string& project, const std::string& tableID, Arg query,
                       Dest result) const override {
    ResultHolder h(std::move(result));
    if (auto e = client->DeleteManyTableData(c, project, tableID, query, h.dest())) {
      return Wrap("调用表记录批量删除 grpc错误,{}", e);
    }
    return nullptr;
  }

  Result<Bytes> Get(const ctx::Context& c, const std::string& tableName, const std::string& project,
                    const std::string& id, Dest result) const override {
    const auto* row = Find<Row<GetFn>>(kGet, tableName);
    if (!row) return ::errors::Fail(UnknownName("Get", tableName));
    // No ResultHolder here: the caller's destination goes to the facade as it is, even when
    // absent, and the reply's bytes are returned in either case through the Result.
    auto r = row->call(*client, c, project, id, std::move(result));
    if (!r) return ::errors::Fail(Wrap(row->text, r.error()));
    return r;
  }

  Result<Bytes> GetData(const ctx::Context& c, const std::string& project, const std::string& tableID,
                        const std::string& id, Dest result) const override {
    auto r = client->GetTableData(c, project, tableID, id, std::move(result));
    if (!r) return ::errors::Fail(Wrap("调用表记录详情grpc错误,{}", r.error()));
    return r;
  }

  Error GetPermissionFilter(const ctx::Context& c, const std::string& permissionType, const std::string& project,
                            const std::string& id, Dest result) const override {
    const auto* row = Find<Row<TokenFn>>(kPermissionFilter, permissionType);
    if (!row) return UnknownName("GetPermissionFilter", permissionType);
    ResultHolder h(std::move(result));
    // `id` travels as the facade method's token argument. The extra parentheses are needed because
    // ->* and .* bind more loosely than a call.
    if (auto e = ((*client).*(row->call))(c, project, id, h.dest())) return Wrap(row->text, e);
    return nullptr;
  }

  Result<Bytes> GetWarn(const ctx::Context& c, const std::string& project, const std::string& archive,
                        const std::string& id, Dest result) const override {
    auto r = client->GetWarn(c, project, archive, id, std::move(result));
    if (!r) return ::errors::Fail(Wrap("调用报警详情grpc错误,{}", r.error()));
    return r;
  }

  Error Post(const ctx::Context& c, const std::string& tableName, const std::string& project, Arg data,
             Dest result) const override {
    const auto* row = Find<Row<PostFn>>(kPost, tableName);
    if (!row) return UnknownName("Post", tableName);
    ResultHolder h(std::move(result));
    if (auto e = ((*client).*(row->call))(c, project, data, h.dest())) return Wrap(row->text, e);
    return nullptr;
  }

  Error PostData(const ctx::Context& c, const std::string& project, const std::string& tableID, Arg data,
                 Dest result) const override {
    ResultHolder h(std::move(result));
    if (auto e = client->CreateTableData(c, project, tableID, data, h.dest()))
      return Wrap("调用表记录存储grpc错误,{}", e);
    return nullptr;
  }

  Result<int64_t> Query(const ctx::Context& c, const std::string& tableName, const std::string& project, Arg query,
                        Dest result) const override {
    const auto* row = Find<Row<QueryFn>>(kQuery, tableName);
    // Checked before the holder is made and the facade is called, so an unknown name costs no
    // request and leaves the caller's destination untouched.
    if (!row) return ::errors::Fail(UnknownName("Query", tableName));
    ResultHolder h(std::move(result));
    auto r = row->call(*client, c, project, query, h.dest());
    if (!r) return ::errors::Fail(Wrap(row->text, r.error()));
    return r;
  }

  Error QueryData(const ctx::Context& c, const std::string& project, const std::string& tableID, Arg query,
                  Dest result) const override {
    ResultHolder h(std::move(result));
    // QueryTableData returns a struct with the error as one member. Only that member is used, so
    // unlike Query this method has no count to give its caller.
    if (auto r = client->QueryTableData(c, project, tableID, query, h.dest()); r.error) {
      return Wrap("调用表记录grpc错误,{}", r.error);
    }
    return nullptr;
  }

  Result<int64_t> QueryWarn(const ctx::Context& c, const std::string& project, const std::string& token,
                            const std::string& archive, Arg query, Dest result) const override {
    ResultHolder h(std::move(result));
    // Token and archive come from the caller here, unlike in the "warning" row of kQuery, and the
    // facade's count is returned unchanged.
    auto r = client->QueryWarn(c, project, token, archive, query, h.dest());
    if (!r) return ::errors::Fail(Wrap("调用报警grpc错误,{}", r.error()));
    return r;
  }

  Error Replace(const ctx::Context& c, const std::string& tableName, const std::string& project, const std::string& id,
                Arg data, Dest result) const override {
    return ById("Replace", kReplace, c, tableName, project, id, data, std::move(result));
  }

  Error ReplaceData(const ctx::Context& c, const std::string& project, const std::string& tableID,
                    const std::string& id, Arg data, Dest result) const override {
    ResultHolder h(std::move(result));
    if (auto e = client->ReplaceTableData(c, project, tableID, id, data, h.dest())) {
      return Wrap("调用表记录替换grpc错误,{}", e);
    }
    return nullptr;
  }

  Error SaveManyData(const ctx::Context& c, const std::string& project, const std::string& tableID, Arg query,
                     Dest result) const override {
    ResultHolder h(std::move(result));
    // Despite its name, `query` is the content handed to the bulk create call, not a filter.
    if (auto e = client->CreateManyTableData(c, project, tableID, query, h.dest())) {
      return Wrap("调用表记录批量增加 grpc错误,{}", e);
    }
    return nullptr;
  }

  Error Update(const ctx::Context& c, const std::string& tableName, const std::string& project, const std::string& id,
               Arg data, Dest result) const override {
    return ById("Update", kUpdate, c, tableName, project, id, data, std::move(result));
  }

  Error UpdateData(const ctx::Context& c, const std::string& project, const std::string& tableID, const std::string& id,
                   Arg data, Dest result) const override {
    ResultHolder h(std::move(result));
    if (auto e = client->UpdateTableData(c, project, tableID, id, data, h.dest())) {
      return Wrap("调用表记录修改grpc错误,{}", e);
    }
    return nullptr;
  }

  Error UpdateManyData(const ctx::Context& c, const std::string& project, const std::string& tableID, Arg query,
                       Arg data, Dest result) const override {
    ResultHolder h(std::move(result));
    // The filter comes before the new values. Both have the type Arg, so swapping them would still
    // compile.
    if (auto e = client->UpdateManyTableData(c, project, tableID, query, data, h.dest())) {
      return Wrap("调用表记录批量修改 grpc错误,{}", e);
    }
    return nullptr;
  }

 private:
  // Shared body of Update, Delete and Replace. `op` is used only in the unknown-name error, and
  // `rows` decides which names are accepted: Replace with "flow" fails here because kReplace holds
  // just "taskManager".
  Error ById(std::string_view op, std::span<const Row<ByIdFn>> rows, const ctx::Context& c,
             const std::string& tableName, const std::string& project, const std::string& id, const Arg& data,
             Dest result) const {
    const auto* row = Find(rows, tableName);
    if (!row) return UnknownName(op, tableName);
    ResultHolder h(std::move(result));
    // The holder built above is still alive during this call, so the destination it lends stays
    // valid while the reply is decoded.
    if (auto e = row->call(*client, c, project, id, data, h.dest())) return Wrap(row->text, e);
    return nullptr;
  }

  // Pointer to const, so only the facade's const methods can be called through it.
  std::shared_ptr<const Client> client;
};

}  // namespace

// The only way in from outside, as the implementing class is local to this file. Callers get the
// interface, and the facade lives at least as long as the returned client.
std::shared_ptr<DataAquisitionClient> NewDataAquisitionClient(std::shared_ptr<const facade::Client> client) {
  return std::make_shared<dataAquisitionClient>(std::move(client));
}

}  // namespace apiclient::dataaccess

// The facade over the platform client: one synchronous call per platform operation, JSON in and out.
// Every operation checks its arguments, sends its JSON in the request's bytes field with
// {"x-request-project": projectId or "default"} as the only outgoing metadata, checks the common reply
// and decodes its result into the caller's value.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "apiclient/api/client.h"
#include "ctx/context.h"
#include "errors/errors.h"
#include "json/json.h"

namespace apiclient::facade {

// A value argument: absent (no value at all, or nullptr), or any value the JSON encoder accepts.
// It refers to the caller's value for the duration of the call only.
class Arg {
 public:
  Arg() = default;
  Arg(std::nullptr_t) {}
  template <class T>
  requires(!std::is_same_v<std::decay_t<T>, Arg> && !std::is_pointer_v<std::decay_t<T>>) Arg(const T& v)
      : encode_([&v] { return json::Marshal(v); }) {}

  bool Present() const { return static_cast<bool>(encode_); }
  // The JSON text; "null" when absent.
  ::errors::Result<std::string> Encode() const;

 private:
  std::function<::errors::Result<std::string>()> encode_;
};

// The caller's destination for a reply's result: absent, or a value the JSON decoder can fill.
class Dest {
 public:
  Dest() = default;
  Dest(std::nullptr_t) {}
  template <class T>
  Dest(T* p) {
    if (p) decode_ = [p](std::string_view text) { return json::Unmarshal(text, *p); };
  }

  bool Present() const { return static_cast<bool>(decode_); }
  ::errors::Error Decode(std::string_view text) const;

 private:
  std::function<::errors::Error(std::string_view)> decode_;
};

using Error = ::errors::Error;
template <class T>
using Result = ::errors::Result<T>;
using Bytes = std::string;

class Client {
 public:
  explicit Client(std::shared_ptr<const api::Client> platform) : p_(std::move(platform)) {}
  const api::Client& Platform() const { return *p_; }

  // Table schemas.
  Error QueryTableSchema(const ctx::Context& c, const std::string& projectId, Arg query, Dest result) const;
  // Over REST: GET "/core/t/schema" with the query's JSON as the parameter "query"; the answer's body is
  // the document. Errors come back as the HTTP client gives them.
  Error RestQueryTableSchema(const ctx::Context& c, const std::string& projectId, Arg query, Dest result) const;
  Error QueryTableSchemaDeviceByDriverAndGroup(const ctx::Context& c, const std::string& projectId,
                                               const std::string& driverId, const std::string& groupId,
                                               Dest result) const;
  Error QueryOnlyTableSchemaDeviceByDriverAndGroup(const ctx::Context& c, const std::string& projectId,
                                                   const std::string& driverId, const std::string& groupId,
                                                   Dest result) const;
  Error FindDevice(const ctx::Context& c, const std::string& projectId, const std::string& driverId,
                   const std::string& groupId, const std::string& tableId, const std::string& deviceId,
                   Dest result) const;
  Error QueryEmulator(const ctx::Context& c, const std::string& projectId, Dest result) const;
  Result<Bytes> GetTableSchema(const ctx::Context& c, const std::string& projectId, const std::string& id,
                               Dest result) const;
  Error DeleteTableSchema(const ctx::Context& c, const std::string& projectId, const std::string& id,
                          Dest result) const;
  Error UpdateTableSchema(const ctx::Context& c, const std::string& projectId, const std::string& id, Arg updateData,
                          Dest result) const;
  Error ReplaceTableSchema(const ctx::Context& c, const std::string& projectId, const std::string& id, Arg updateData,
                           Dest result) const;
  Error CreateTableSchema(const ctx::Context& c, const std::string& projectId, Arg createData, Dest result) const;
  Error FindTableCommandById(const ctx::Context& c, const std::string& projectId, const std::string& id,
                             Dest result) const;

  // Table records.
  Result<int64_t> QueryTableRecord(const ctx::Context& c, const std::string& projectId, Arg query, Dest result) const;
  Result<Bytes> GetTableRecord(const ctx::Context& c, const std::string& projectId, const std::string& id,
                               Dest result) const;
  Error DeleteTableRecord(const ctx::Context& c, const std::string& projectId, const std::string& id,
                          Dest result) const;
  Error UpdateTableRecord(const ctx::Context& c, const std::string& projectId, const std::string& id, Arg updateData,
                          Dest result) const;
  Error ReplaceTableRecord(const ctx::Context& c, const std::string& projectId, const std::string& id, Arg updateData,
                           Dest result) const;
  Error CreateTableRecord(const ctx::Context& c, const std::string& projectId, Arg createData, Dest result) const;

  // A device's tags and commands.
  Result<Bytes> FindTagByID(const ctx::Context& c, const std::string& projectId, const std::string& tableId,
                            const std::string& id, Dest result) const;
  Error FindTableDataCommandById(const ctx::Context& c, const std::string& projectId, const std::string& tableId,
                                 const std::string& id, Dest result) const;

  // Table data.
  // The reply's count beside the error: a result that does not decode still comes with the count.
  struct Counted {
    int64_t count = 0;
    Error error;
  };
  Counted QueryTableData(const ctx::Context& c, const std::string& projectId, const std::string& tableName, Arg query,
                         Dest result) const;
  Counted QueryTableDataByDB(const ctx::Context& c, const std::string& projectId, const std::string& tableName,
                             Arg query, Dest result) const;
  Error QueryTableDataByTableId(const ctx::Context& c, const std::string& projectId, const std::string& tableId,
                                Arg query, Dest result) const;
  Result<Bytes> GetTableData(const ctx::Context& c, const std::string& projectId, const std::string& tableName,
                             const std::string& id, Dest result) const;
  Result<Bytes> GetTableDataByDB(const ctx::Context& c, const std::string& projectId, const std::string& tableName,
                                 const std::string& id, Dest result) const;
  Error DeleteTableData(const ctx::Context& c, const std::string& projectId, const std::string& tableName,
                        const std::string& id, Dest result) const;
  Error DeleteTableDataByDB(const ctx::Context& c, const std::string& projectId, const std::string& tableName,
                            const std::string& id, Dest result) const;
  Error DeleteManyTableData(const ctx::Context& c, const std::string& projectId, const std::string& tableName,
                            Arg query, Dest result) const;
  Error DeleteManyTableDataByDB(const ctx::Context& c, const std::string& projectId, const std::string& tableName,
                                Arg query, Dest result) const;
  Error UpdateTableData(const ctx::Context& c, const std::string& projectId, const std::string& tableName,
                        const std::string& id, Arg updateData, Dest result) const;
  Error UpdateTableDataByDB(const ctx::Context& c, const std::string& projectId, const std::string& tableName,
                            const std::string& id, Arg updateData, Dest result) const;
  Error ReplaceTableData(const ctx::Context& c, const std::string& projectId, const std::string& tableName,
                         const std::string& id, Arg updateData, Dest result) const;
  Error ReplaceTableDataByDB(const ctx::Context& c, const std::string& projectId, const std::string& tableName,
                             const std::string& id, Arg updateData, Dest result) const;
  Error CreateTableData(const ctx::Context& c, const std::string& projectId, const std::string& tableName,
                        Arg createData, Dest result) const;
  Error CreateManyTableData(const ctx::Context& c, const std::string& projectId, const std::string& tableName,
                            Arg createData, Dest result) const;
  Error CreateTableDataByDB(const ctx::Context& c, const std::string& projectId, const std::string& tableName,
                            Arg createData, Dest result) const;
  Error CreateManyTableDataByDB(const ctx::Context& c, const std::string& projectId, const std::string& tableName,
                                Arg createData, Dest result) const;
  Error UpdateManyTableData(const ctx::Context& c, const std::string& projectId, const std::string& tableName,
                            Arg query, Arg updateData, Dest result) const;
  // No query: the list itself says which records change.
  Error UpdateManyTableDataByDB(const ctx::Context& c, const std::string& projectId, const std::string& tableName,
                                Arg updateDataList, Dest result) const;
  Error FindTableDataDeptByDeptIDs(const ctx::Context& c, const std::string& projectId, Arg ids, Dest result) const;
  // (end of table data)

  // Users and roles.
  // The token operations send the caller's `token` as "authorization", unchanged, in place of the
  // platform client's own.
  Error GetCurrentUserInfo(const ctx::Context& c, const std::string& projectId, const std::string& token,
                           Dest result) const;
  Error QueryUser(const ctx::Context& c, const std::string& projectId, Arg query, Dest result) const;
  Result<Bytes> GetUser(const ctx::Context& c, const std::string& projectId, const std::string& id, Dest result) const;
  Error DeleteUser(const ctx::Context& c, const std::string& projectId, const std::string& id, Dest result) const;
  Error UpdateUser(const ctx::Context& c, const std::string& projectId, const std::string& id, Arg updateData,
                   Dest result) const;
  Error ReplaceUser(const ctx::Context& c, const std::string& projectId, const std::string& id, Arg updateData,
                    Dest result) const;
  Error CreateUser(const ctx::Context& c, const std::string& projectId, Arg createData, Dest result) const;
  Error QueryRole(const ctx::Context& c, const std::string& projectId, Arg query, Dest result) const;
  Error AdminRoleCheck(const ctx::Context& c, const std::string& projectId, const std::string& token,
                       Dest result) const;
  Result<Bytes> GetRole(const ctx::Context& c, const std::string& projectId, const std::string& id, Dest result) const;
  // (end of users and roles)

  // Logs, messages, data queries and the other core records.
  // Operation logs.
  Error CreateLog(const ctx::Context& c, const std::string& projectId, Arg createData, Dest result) const;
  Result<Bytes> GetLog(const ctx::Context& c, const std::string& projectId, const std::string& id, Dest result) const;
  Result<int64_t> QueryLog(const ctx::Context& c, const std::string& projectId, Arg query, Dest result) const;
  // Messages.
  Error CreateMessage(const ctx::Context& c, const std::string& projectId, Arg createData, Dest result) const;
  Result<int64_t> QueryMessage(const ctx::Context& c, const std::string& projectId, Arg query, Dest result) const;
  // Statistics over table schemas and the data queries.
  Error StatsQuery(const ctx::Context& c, const std::string& projectId, Arg query, Dest result) const;
  Error PostLatest(const ctx::Context& c, const std::string& projectId, Arg createData, Dest result) const;
  Error GetQuery(const ctx::Context& c, const std::string& projectId, Arg query, Dest result) const;
  Error PostQuery(const ctx::Context& c, const std::string& projectId, Arg createData, Dest result) const;
  // The warning-filter ids of the caller whose `token` is sent as "authorization".
  Error GetWarningFilterIDs(const ctx::Context& c, const std::string& projectId, const std::string& token,
                            Dest result) const;
  // Catalogs, departments, settings and applications.
  Error QueryCatalog(const ctx::Context& c, const std::string& projectId, Arg query, Dest result) const;
  Result<Bytes> GetCatalog(const ctx::Context& c, const std::string& projectId, const std::string& id,
                           Dest result) const;
  Error QueryDept(const ctx::Context& c, const std::string& projectId, Arg query, Dest result) const;
  Result<Bytes> GetDept(const ctx::Context& c, const std::string& projectId, const std::string& id, Dest result) const;
  Error QuerySetting(const ctx::Context& c, const std::string& projectId, Arg query, Dest result) const;
  Error QueryApp(const ctx::Context& c, const std::string& projectId, Arg query, Dest result) const;
  Result<Bytes> GetApp(const ctx::Context& c, const std::string& projectId, const std::string& id, Dest result) const;
  // System variables.
  Error QuerySystemVariable(const ctx::Context& c, const std::string& projectId, Arg query, Dest result) const;
  Result<Bytes> GetSystemVariable(const ctx::Context& c, const std::string& projectId, const std::string& id,
                                  Dest result) const;
  Error DeleteSystemVariable(const ctx::Context& c, const std::string& projectId, const std::string& id,
                             Dest result) const;
  Error UpdateSystemVariable(const ctx::Context& c, const std::string& projectId, const std::string& id, Arg updateData,
                             Dest result) const;
  Error ReplaceSystemVariable(const ctx::Context& c, const std::string& projectId, const std::string& id,
                              Arg updateData, Dest result) const;
  Error CreateSystemVariable(const ctx::Context& c, const std::string& projectId, Arg createData, Dest result) const;
  // Task-manager entries.
  Error QueryTaskManager(const ctx::Context& c, const std::string& projectId, Arg query, Dest result) const;
  Result<Bytes> GetTaskManager(const ctx::Context& c, const std::string& projectId, const std::string& id,
                               Dest result) const;
  Error DeleteTaskManager(const ctx::Context& c, const std::string& projectId, const std::string& id,
                          Dest result) const;
  Error UpdateTaskManager(const ctx::Context& c, const std::string& projectId, const std::string& id, Arg updateData,
                          Dest result) const;
  Error ReplaceTaskManager(const ctx::Context& c, const std::string& projectId, const std::string& id, Arg updateData,
                           Dest result) const;
  Error CreateTaskManager(const ctx::Context& c, const std::string& projectId, Arg createData, Dest result) const;
  // Dashboards.
  Error CreateDashboard(const ctx::Context& c, const std::string& projectId, Arg createData, Dest result) const;
  Result<int64_t> QueryDashboard(const ctx::Context& c, const std::string& projectId, Arg query, Dest result) const;
  // (end of other core records)

  // Backups.
  // A byte source read piece by piece: fills at most `size` bytes of `buf` and returns how many (0 is a
  // read that gave nothing), or an error; at its end it returns EndOfSource().
  class BackupReader {
   public:
    virtual ~BackupReader() = default;
    virtual Result<size_t> Read(char* buf, size_t size) = 0;
  };
  // A byte sink: writes all of `bytes` and returns how many, or an error.
  class BackupWriter {
   public:
    virtual ~BackupWriter() = default;
    virtual Result<size_t> Write(std::string_view bytes) = 0;
  };
  // The one error a BackupReader returns at its end (text "EOF"); compare with errors::Is.
  static Error EndOfSource();

  // `count` is set to the reply's count only when the whole call succeeds.
  Error QueryBackup(const ctx::Context& c, const std::string& projectId, Arg query, Dest result, int64_t& count) const;
  Result<Bytes> GetBackup(const ctx::Context& c, const std::string& projectId, const std::string& id,
                          Dest result) const;
  Error DeleteBackup(const ctx::Context& c, const std::string& projectId, const std::string& id, Dest result) const;
  Error UpdateBackup(const ctx::Context& c, const std::string& projectId, const std::string& id, Arg updateData,
                     Dest result) const;
  // The reply's result as text: the id the core service gives the export or import.
  Result<std::string> ExportBackup(const ctx::Context& c, const std::string& projectId, Arg query) const;
  Result<std::string> ImportBackup(const ctx::Context& c, const std::string& projectId, Arg query) const;
  // Streams `r` in pieces of at most 1024 bytes until the total is exactly `size` (a total that misses
  // it fails at the source's end), then half-closes and returns without waiting for the service's
  // answer. `password` travels in the metadata only.
  Error UploadBackup(const ctx::Context& c, const std::string& projectId, const std::string& password, int64_t size,
                     BackupReader& r) const;
  // Writes each chunk of the backup `id` to `w` as it arrives.
  Error DownloadBackup(const ctx::Context& c, const std::string& projectId, const std::string& id,
                       const std::string& password, BackupWriter& w) const;
  // (end of backups)

  // Algorithm runs.
  // Runs the algorithm `id` on `data` (required); success only on reply code 200, whose result bytes
  // come back as received.
  Result<Bytes> AlgorithmRunById(const ctx::Context& c, const std::string& projectId, const std::string& id,
                                 Arg data) const;
  // (end of algorithm runs)

  // Data groups and data interfaces of the data service.
  // An unsuccessful reply fails with the reply's code as business code and HTTP status 400.
  Result<int64_t> QueryDataGroup(const ctx::Context& c, const std::string& projectId, Arg query, Dest result) const;
  // The reply's count; `result` is not read.
  Result<int64_t> CreateDataGroups(const ctx::Context& c, const std::string& projectId, Arg createData,
                                   Dest result) const;
  Error ReplaceDataGroup(const ctx::Context& c, const std::string& projectId, const std::string& id,
                         Arg createData) const;
  Error UpdateDataGroup(const ctx::Context& c, const std::string& projectId, const std::string& id,
                        Arg createData) const;
  Error DeleteDataGroup(const ctx::Context& c, const std::string& projectId, const std::string& id) const;
  Result<int64_t> DeleteManyDataGroups(const ctx::Context& c, const std::string& projectId, Arg filter) const;
  Result<int64_t> QueryDataInterface(const ctx::Context& c, const std::string& projectId, Arg query, Dest result) const;
  Result<int64_t> CreateDataInterfaces(const ctx::Context& c, const std::string& projectId, Arg createData,
                                       Dest result) const;
  Error ReplaceDataInterface(const ctx::Context& c, const std::string& projectId, const std::string& id,
                             Arg createData) const;
  Error UpdateDataInterface(const ctx::Context& c, const std::string& projectId, const std::string& id,
                            Arg createData) const;
  Error DeleteDataInterface(const ctx::Context& c, const std::string& projectId, const std::string& id) const;
  Result<int64_t> DeleteManyDataInterfaces(const ctx::Context& c, const std::string& projectId, Arg filter) const;

  // A map argument that may be absent (nullptr); an empty map is present.
  using Variables = std::map<std::string, json::Value>;
  // The proxied HTTP answer of a data interface, copied from the reply as it came.
  struct ProxyResult {
    int32_t Code = 0;     // the HTTP status the data interface answered
    json::Bytes Headers;  // the answer's headers as the data service encoded them
    json::Bytes Body;     // the answer's body
    friend constexpr auto JsonFields(const ProxyResult*) {
      using JsonSelf_ = ProxyResult;
      return ::json::detail::MakeFields("ProxyResult", JF(Code, "code"), JF(Headers, "headers"), JF(Body, "body"));
    }
  };
  // Calls the data interface `key` with `data` (required, sent as a JSON object). The proxied status is
  // data: only an unsuccessful reply fails.
  Result<ProxyResult> DataInterfaceProxy(const ctx::Context& c, const std::string& projectId, const std::string& key,
                                         const Variables* data) const;
  // (end of data service)

  // The platform's driver service, the flow engine and live streams.
  // The driver service's commands and HTTP proxy: an unsuccessful reply fails with the reply's code as
  // business code and HTTP status 400; a successful one without a result, or a call without a
  // destination, succeeds.
  Error BatchCommand(const ctx::Context& c, const std::string& projectId, Arg data, Dest result) const;
  Error ChangeCommand(const ctx::Context& c, const std::string& projectId, const std::string& id, Arg data,
                      Dest result) const;
  // `headers` (names to lists of values) may be absent; the project ("default" when empty) also goes
  // into the request.
  Error HttpProxy(const ctx::Context& c, const std::string& projectId, const std::string& typeId,
                  const std::string& groupId, Arg headers, Arg data, Dest result) const;
  // Driver instances.
  Error QueryDriverInstance(const ctx::Context& c, const std::string& projectId, Arg query, Dest result) const;
  Result<Bytes> GetDriverInstance(const ctx::Context& c, const std::string& projectId, const std::string& id,
                                  Dest result) const;
  Error DeleteDriverInstance(const ctx::Context& c, const std::string& projectId, const std::string& id,
                             Dest result) const;
  Error UpdateDriverInstance(const ctx::Context& c, const std::string& projectId, const std::string& id, Arg updateData,
                             Dest result) const;
  Error ReplaceDriverInstance(const ctx::Context& c, const std::string& projectId, const std::string& id,
                              Arg updateData, Dest result) const;
  // The flow engine: the project goes out as given (no default); `variables` absent is sent as null.
  struct RunResponse {
    std::string Job;  // the engine's job id
  };
  Result<RunResponse> Run(const ctx::Context& c, const std::string& projectId, const std::string& flowConfig,
                          const Bytes& elementB, const Variables* variables) const;
  Error Resume(const ctx::Context& c, const std::string& projectId, const std::string& jobId,
               const std::string& elementId, const Variables* variables) const;
  Error Fail(const ctx::Context& c, const std::string& projectId, const std::string& jobId,
             const std::string& elementId, const std::string& errMessage) const;
  // Live streams: the service's answer as text, undecoded.
  Result<std::string> RtspPull(const ctx::Context& c, const std::string& projectId, Arg createData) const;
  // (end of driver, flow engine and live)

  // Flows, flow tasks and flow trigger records.
  Result<int64_t> QueryFlowTask(const ctx::Context& c, const std::string& projectId, Arg query, Dest result) const;
  Result<Bytes> GetFlowTask(const ctx::Context& c, const std::string& projectId, const std::string& id,
                            Dest result) const;
  Error CreateFlowTask(const ctx::Context& c, const std::string& projectId, Arg createData, Dest result) const;
  Error BatchCreateFlowTask(const ctx::Context& c, const std::string& projectId, Arg createData, Dest result) const;
  Error UpdateFlowTask(const ctx::Context& c, const std::string& projectId, const std::string& id, Arg updateData,
                       Dest result) const;
  // The reply's result is not read.
  Error UpdateFlowTaskFilter(const ctx::Context& c, const std::string& projectId, Arg query, Arg updateData) const;
  Error ReplaceFlowTask(const ctx::Context& c, const std::string& projectId, const std::string& id, Arg updateData,
                        Dest result) const;
  Error DeleteFlowTask(const ctx::Context& c, const std::string& projectId, const std::string& id, Dest result) const;
  Result<int64_t> QueryFlow(const ctx::Context& c, const std::string& projectId, Arg query, Dest result) const;
  Result<Bytes> GetFlow(const ctx::Context& c, const std::string& projectId, const std::string& id, Dest result) const;
  Error BatchCreateFlow(const ctx::Context& c, const std::string& projectId, Arg createData, Dest result) const;
  Error UpdateFlow(const ctx::Context& c, const std::string& projectId, const std::string& id, Arg updateData,
                   Dest result) const;
  Error ReplaceFlow(const ctx::Context& c, const std::string& projectId, const std::string& id, Arg updateData,
                    Dest result) const;
  Error DeleteFlow(const ctx::Context& c, const std::string& projectId, const std::string& id, Dest result) const;
  Error CreateFlowTriggerRecord(const ctx::Context& c, const std::string& projectId, Arg createData, Dest result) const;
  // (end of flows)

  // Reports.
  Result<int64_t> QueryReport(const ctx::Context& c, const std::string& projectId, Arg query, Dest result) const;
  Result<Bytes> GetReport(const ctx::Context& c, const std::string& projectId, const std::string& id,
                          Dest result) const;
  Error CreateReport(const ctx::Context& c, const std::string& projectId, Arg createData, Dest result) const;
  Error BatchCreateReport(const ctx::Context& c, const std::string& projectId, Arg createData, Dest result) const;
  Error UpdateReport(const ctx::Context& c, const std::string& projectId, const std::string& id, Arg updateData,
                     Dest result) const;
  Error ReplaceReport(const ctx::Context& c, const std::string& projectId, const std::string& id, Arg updateData,
                      Dest result) const;
  Error DeleteReport(const ctx::Context& c, const std::string& projectId, const std::string& id, Dest result) const;
  Result<int64_t> QueryReportCopy(const ctx::Context& c, const std::string& projectId, Arg query, Dest result) const;
  Error BatchCreateReportCopy(const ctx::Context& c, const std::string& projectId, Arg createData, Dest result) const;
  Error UpdateReportCopy(const ctx::Context& c, const std::string& projectId, const std::string& id, Arg updateData,
                         Dest result) const;
  Error ReplaceReportCopy(const ctx::Context& c, const std::string& projectId, const std::string& id, Arg updateData,
                          Dest result) const;
  Error DeleteReportCopy(const ctx::Context& c, const std::string& projectId, const std::string& id, Dest result) const;
  // (end of reports)

  // Projects and warnings.
  // The project operations are platform-wide: no project, and no metadata of their own (the call goes
  // out with the caller's outgoing metadata).
  Error QueryProject(const ctx::Context& c, Arg query, Dest result) const;
  // Over REST: GET "/spm/project" with the query's JSON as the parameter "query"; the answer's body is
  // the document. Errors come back as the HTTP client gives them.
  Error RestQueryProject(const ctx::Context& c, Arg query, Dest result) const;
  Result<Bytes> GetProject(const ctx::Context& c, const std::string& id, Dest result) const;
  Error DeleteProject(const ctx::Context& c, const std::string& id, Dest result) const;
  Error UpdateProject(const ctx::Context& c, const std::string& id, Arg updateData, Dest result) const;
  Error ReplaceProject(const ctx::Context& c, const std::string& id, Arg updateData, Dest result) const;
  Error CreateProject(const ctx::Context& c, Arg createData, Dest result) const;
  Error QueryPmSetting(const ctx::Context& c, Arg query, Dest result) const;
  // Warnings: `archive` is passed through as given. `token` is sent as "authorization" unchanged, even
  // when empty (the platform's own token is then added).
  Result<int64_t> QueryWarn(const ctx::Context& c, const std::string& projectId, const std::string& token,
                            const std::string& archive, Arg query, Dest result) const;
  Result<Bytes> GetWarn(const ctx::Context& c, const std::string& projectId, const std::string& archive,
                        const std::string& id, Dest result) const;
  Error BatchCreateWarn(const ctx::Context& c, const std::string& projectId, Arg createData, Dest result) const;
  Error CreateWarn(const ctx::Context& c, const std::string& projectId, Arg createData, Dest result) const;
  // Warning rules.
  Result<int64_t> QueryRule(const ctx::Context& c, const std::string& projectId, Arg query, Dest result) const;
  Error BatchCreateRule(const ctx::Context& c, const std::string& projectId, Arg createData, Dest result) const;
  Error DeleteRule(const ctx::Context& c, const std::string& projectId, const std::string& id, Dest result) const;
  Error UpdateRule(const ctx::Context& c, const std::string& projectId, const std::string& id, Arg updateData,
                   Dest result) const;
  Error ReplaceRule(const ctx::Context& c, const std::string& projectId, const std::string& id, Arg updateData,
                    Dest result) const;
  // (end of projects and warnings)

 private:
  std::shared_ptr<const api::Client> p_;
};

}  // namespace apiclient::facade

// A stand-in for the platform data client: every call is recorded, and answered from what the test set
// for its operation, object name and id (a JSON text, or an error), or by a handler of the test's own.
// Calls nobody answers succeed with the result "null".
#pragma once

#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "apiclient/dataaccess/dataaccess.h"

namespace testkit::dataclient {

struct Call {
  std::string op;    // "Get", "GetData", "Query", "QueryData", "Update", ...
  std::string name;  // the object name or worksheet id
  std::string project;
  std::string id;
  std::string arg;        // the query or data as JSON ("" when absent)
  bool deadline = false;  // the call's context had a deadline
  bool ended = false;     // the call's context had ended when the call was made
};

class FakeDataClient final : public apiclient::dataaccess::DataAquisitionClient {
 public:
  using Handler = std::function<errors::Result<std::string>(const Call&)>;
  using Arg = apiclient::dataaccess::Arg;
  using Dest = apiclient::dataaccess::Dest;
  using Bytes = apiclient::dataaccess::Bytes;
  using Error = apiclient::dataaccess::Error;
  template <class T>
  using Result = apiclient::dataaccess::Result<T>;

  // The answer to `op` of object `name` and `id` in `project`; "*" matches any name, id or project. A
  // call without an id (a query) has the id "".
  void Set(const std::string& op, const std::string& name, const std::string& id, std::string resultJson,
           const std::string& project = "*");
  void Fail(const std::string& op, const std::string& name, const std::string& id, std::string text,
            const std::string& project = "*");
  // Answers every call of `op` that Set and Fail leave open.
  void On(const std::string& op, Handler h);

  std::vector<Call> Calls() const;
  size_t Count(const std::string& op) const;
  void Clear();

  Error BatchCommand(const ctx::Context& c, const std::string& project, Arg data, Dest result) const override;
  Error ChangeCommand(const ctx::Context& c, const std::string& project, const std::string& id, Arg data,
                      Dest result) const override;
  Result<apiclient::dataaccess::ProxyResult> DataSourceProxy(
      const ctx::Context& c, const std::string& project, const std::string& opName,
      const apiclient::dataaccess::Variables* data) const override;
  Error Delete(const ctx::Context& c, const std::string& tableName, const std::string& project, const std::string& id,
               Dest result) const override;
  Error DeleteData(const ctx::Context& c, const std::string& project, const std::string& tableID, const std::string& id,
                   Dest result) const override;
  Error DeleteManyData(const ctx::Context& c, const std::string& project, const std::string& tableID, Arg query,
                       Dest result) const override;
  Result<Bytes> Get(const ctx::Context& c, const std::string& tableName, const std::string& project,
                    const std::string& id, Dest result) const override;
  Result<Bytes> GetData(const ctx::Context& c, const std::string& project, const std::string& tableID,
                        const std::string& id, Dest result) const override;
  Error GetPermissionFilter(const ctx::Context& c, const std::string& permissionType, const std::string& project,
                            const std::string& id, Dest result) const override;
  Result<Bytes> GetWarn(const ctx::Context& c, const std::string& project, const std::string& archive,
                        const std::string& id, Dest result) const override;
  Error Post(const ctx::Context& c, const std::string& tableName, const std::string& project, Arg data,
             Dest result) const override;
  Error PostData(const ctx::Context& c, const std::string& project, const std::string& tableID, Arg data,
                 Dest result) const override;
  Result<int64_t> Query(const ctx::Context& c, const std::string& tableName, const std::string& project, Arg query,
                        Dest result) const override;
  Error QueryData(const ctx::Context& c, const std::string& project, const std::string& tableID, Arg query,
                  Dest result) const override;
  Result<int64_t> QueryWarn(const ctx::Context& c, const std::string& project, const std::string& token,
                            const std::string& archive, Arg query, Dest result) const override;
  Error Replace(const ctx::Context& c, const std::string& tableName, const std::string& project, const std::string& id,
                Arg data, Dest result) const override;
  Error ReplaceData(const ctx::Context& c, const std::string& project, const std::string& tableID,
                    const std::string& id, Arg data, Dest result) const override;
  Error SaveManyData(const ctx::Context& c, const std::string& project, const std::string& tableID, Arg query,
                     Dest result) const override;
  Error Update(const ctx::Context& c, const std::string& tableName, const std::string& project, const std::string& id,
               Arg data, Dest result) const override;
  Error UpdateData(const ctx::Context& c, const std::string& project, const std::string& tableID, const std::string& id,
                   Arg data, Dest result) const override;
  Error UpdateManyData(const ctx::Context& c, const std::string& project, const std::string& tableID, Arg query,
                       Arg data, Dest result) const override;

 private:
  // Records the call and gives its result text.
  errors::Result<std::string> Answer(const ctx::Context& c, Call call, const Arg* arg) const;
  Error Reply(const ctx::Context& c, Call call, const Arg* arg, const Dest& result) const;

  mutable std::mutex mu_;
  mutable std::vector<Call> calls_;
  std::map<std::string, errors::Result<std::string>> answers_;  // op|name|id|project
  std::map<std::string, Handler> handlers_;
};

}  // namespace testkit::dataclient

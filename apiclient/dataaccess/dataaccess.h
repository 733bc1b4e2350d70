// Platform data by object name: one small interface over the facade for code that knows a platform
// object only by its name ("user", "flow", "table", ...). The table-record operations, the two command
// operations and the data-interface proxy go straight on to the facade. Every facade error comes back
// as a plain error whose text names the operation and carries the facade error's text.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "apiclient/facade/facade.h"
#include "ctx/context.h"
#include "errors/errors.h"

namespace apiclient::dataaccess {

using facade::Arg;
using facade::Bytes;
using facade::Dest;
using facade::Error;
template <class T>
using Result = facade::Result<T>;
using ProxyResult = facade::Client::ProxyResult;
using Variables = facade::Client::Variables;

// `Get`, `Query`, `Post`, `Update`, `Delete`, `Replace` and `GetPermissionFilter` pick the facade call by
// their first argument, matched exactly; a name they do not know fails without any call.
class DataAquisitionClient {
 public:
  virtual ~DataAquisitionClient() = default;

  virtual Error BatchCommand(const ctx::Context& c, const std::string& project, Arg data, Dest result) const = 0;
  virtual Error ChangeCommand(const ctx::Context& c, const std::string& project, const std::string& id, Arg data,
                              Dest result) const = 0;
  // Calls the data interface `opName`; the proxied HTTP answer comes back whatever its status.
  virtual Result<ProxyResult> DataSourceProxy(const ctx::Context& c, const std::string& project,
                                              const std::string& opName, const Variables* data) const = 0;
  virtual Error Delete(const ctx::Context& c, const std::string& tableName, const std::string& project,
                       const std::string& id, Dest result) const = 0;
  virtual Error DeleteData(const ctx::Context& c, const std::string& project, const std::string& tableID,
                           const std::string& id, Dest result) const = 0;
  virtual Error DeleteManyData(const ctx::Context& c, const std::string& project, const std::string& tableID, Arg query,
                               Dest result) const = 0;
  // The raw result bytes; decoded only into a present `result`.
  virtual Result<Bytes> Get(const ctx::Context& c, const std::string& tableName, const std::string& project,
                            const std::string& id, Dest result) const = 0;
  virtual Result<Bytes> GetData(const ctx::Context& c, const std::string& project, const std::string& tableID,
                                const std::string& id, Dest result) const = 0;
  // `id` carries the caller's authorization token.
  virtual Error GetPermissionFilter(const ctx::Context& c, const std::string& permissionType,
                                    const std::string& project, const std::string& id, Dest result) const = 0;
  virtual Result<Bytes> GetWarn(const ctx::Context& c, const std::string& project, const std::string& archive,
                                const std::string& id, Dest result) const = 0;
  virtual Error Post(const ctx::Context& c, const std::string& tableName, const std::string& project, Arg data,
                     Dest result) const = 0;
  virtual Error PostData(const ctx::Context& c, const std::string& project, const std::string& tableID, Arg data,
                         Dest result) const = 0;
  // The service's count for the names whose service reports one that is passed on, else 0.
  virtual Result<int64_t> Query(const ctx::Context& c, const std::string& tableName, const std::string& project,
                                Arg query, Dest result) const = 0;
  virtual Error QueryData(const ctx::Context& c, const std::string& project, const std::string& tableID, Arg query,
                          Dest result) const = 0;
  virtual Result<int64_t> QueryWarn(const ctx::Context& c, const std::string& project, const std::string& token,
                                    const std::string& archive, Arg query, Dest result) const = 0;
  virtual Error Replace(const ctx::Context& c, const std::string& tableName, const std::string& project,
                        const std::string& id, Arg data, Dest result) const = 0;
  virtual Error ReplaceData(const ctx::Context& c, const std::string& project, const std::string& tableID,
                            const std::string& id, Arg data, Dest result) const = 0;
  // `query` holds the records to create.
  virtual Error SaveManyData(const ctx::Context& c, const std::string& project, const std::string& tableID, Arg query,
                             Dest result) const = 0;
  virtual Error Update(const ctx::Context& c, const std::string& tableName, const std::string& project,
                       const std::string& id, Arg data, Dest result) const = 0;
  virtual Error UpdateData(const ctx::Context& c, const std::string& project, const std::string& tableID,
                           const std::string& id, Arg data, Dest result) const = 0;
  virtual Error UpdateManyData(const ctx::Context& c, const std::string& project, const std::string& tableID, Arg query,
                               Arg data, Dest result) const = 0;
};

// Over the process's facade, which the caller keeps owning.
std::shared_ptr<DataAquisitionClient> NewDataAquisitionClient(std::shared_ptr<const facade::Client> client);

}  // namespace apiclient::dataaccess

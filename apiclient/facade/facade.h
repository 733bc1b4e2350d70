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
    requires(!std::is_same_v<std::decay_t<T>, Arg> && !std::is_pointer_v<std::decay_t<T>>)
  Arg(const T& v) : encode_([&v] { return json::Marshal(v); }) {}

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
  Error UpdateTableSchema(const ctx::Context& c, const std::string& projectId, const std::string& id,
                          Arg updateData, Dest result) const;
  Error ReplaceTableSchema(const ctx::Context& c, const std::string& projectId, const std::string& id,
                           Arg updateData, Dest result) const;
  Error CreateTableSchema(const ctx::Context& c, const std::string& projectId, Arg createData,
                          Dest result) const;
  Error FindTableCommandById(const ctx::Context& c, const std::string& projectId, const std::string& id,
                             Dest result) const;

  // Table records.
  Result<int64_t> QueryTableRecord(const ctx::Context& c, const std::string& projectId, Arg query,
                                   Dest result) const;
  Result<Bytes> GetTableRecord(const ctx::Context& c, const std::string& projectId, const std::string& id,
                               Dest result) const;
  Error DeleteTableRecord(const ctx::Context& c, const std::string& projectId, const std::string& id,
                          Dest result) const;
  Error UpdateTableRecord(const ctx::Context& c, const std::string& projectId, const std::string& id,
                          Arg updateData, Dest result) const;
  Error ReplaceTableRecord(const ctx::Context& c, const std::string& projectId, const std::string& id,
                           Arg updateData, Dest result) const;
  Error CreateTableRecord(const ctx::Context& c, const std::string& projectId, Arg createData,
                          Dest result) const;

  // A device's tags and commands.
  Result<Bytes> FindTagByID(const ctx::Context& c, const std::string& projectId, const std::string& tableId,
                            const std::string& id, Dest result) const;
  Error FindTableDataCommandById(const ctx::Context& c, const std::string& projectId,
                                 const std::string& tableId, const std::string& id, Dest result) const;

  // Table data.
  // (end of table data)

  // Users and roles.
  // (end of users and roles)

  // Logs, messages, data queries and the other core records.
  // (end of other core records)

  // Backups.
  // (end of backups)

  // Algorithm runs.
  // (end of algorithm runs)

 private:
  std::shared_ptr<const api::Client> p_;
};

}  // namespace apiclient::facade

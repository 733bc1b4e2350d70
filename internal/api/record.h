// HTTP handlers of the stored driver records of one project: instances, instruction records,
// instruction status logs and driver events, each with list, read one, create, update, replace and
// delete. The four families share their steps; they differ in the record, the logic called, the code of
// an unreadable "query" and, for instances, the creating user taken from the token.
#pragma once

#include <memory>
#include <string>

#include "errors/codes.h"
#include "internal/bll/event.h"
#include "internal/bll/instance.h"
#include "internal/bll/instruct.h"
#include "service/httpx/request.h"
#include "service/pkg/auth/auth.h"

namespace internal::api {

using service::httpx::Request;

class DriverInstance {
 public:
  DriverInstance(std::shared_ptr<service::auth::Auther> auth, std::shared_ptr<bll::DriverInstance> instances)
      : Auth(std::move(auth)), DriverInstanceBll(std::move(instances)) {}

  void Query(Request& r) const;
  void Get(Request& r) const;
  // Needs the caller's token: its user becomes the instance's creator.
  void Create(Request& r) const;
  void Update(Request& r) const;
  void Replace(Request& r) const;
  void Delete(Request& r) const;

  std::shared_ptr<service::auth::Auther> Auth;
  std::shared_ptr<bll::DriverInstance> DriverInstanceBll;
};

namespace detail {

// The six handlers of a family whose creates need no user: a record without id is stored under a new
// object id, lists carry the total in "Count".
template <class Logic, class Record>
class RecordFamily {
 public:
  // `queryCode` answers an unreadable "query"; `module`, when given, is the list's log field.
  RecordFamily(std::shared_ptr<Logic> logic, errors::code::Row queryCode, const char* module)
      : Bll(std::move(logic)), query_code_(queryCode), module_(module) {}

  void Query(Request& r) const;
  void Get(Request& r) const;
  void Create(Request& r) const;
  void Update(Request& r) const;
  void Replace(Request& r) const;
  void Delete(Request& r) const;

  std::shared_ptr<Logic> Bll;

 private:
  errors::code::Row query_code_;
  const char* module_;
};

}  // namespace detail

class DriverInstruct final : public detail::RecordFamily<bll::DriverInstruct, entity::DriverInstructSchema> {
 public:
  explicit DriverInstruct(std::shared_ptr<bll::DriverInstruct> logic);
};

class DriverInstructLog final : public detail::RecordFamily<bll::DriverInstructLog, entity::DriverInstructLogSchema> {
 public:
  explicit DriverInstructLog(std::shared_ptr<bll::DriverInstructLog> logic);
};

class DriverEvent final : public detail::RecordFamily<bll::DriverEvent, entity::DriverEventSchema> {
 public:
  explicit DriverEvent(std::shared_ptr<bll::DriverEvent> logic);
};

}  // namespace internal::api

// The platform table service's answers about driver groups, served by a FakeGrpc: the tables of a driver
// type and group with their devices, and one device's configuration. The fixtures can be changed while
// a test runs; every call answers from what is set at that moment.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <utility>

#include "json/json.h"
#include "testkit/core/fake.h"

namespace testkit::core {

class DeviceTables {
 public:
  // Answers the three table-service methods of `fake` from now on.
  explicit DeviceTables(FakeGrpc& fake);

  // The tables (a JSON list of {"id", "device", "devices": [{"id", "name", "device", "disable", "off"}]})
  // of the driver type and group. A group without tables answers an empty list.
  void Set(const std::string& driver, const std::string& group, json::Value tables);
  // Changes one device of the group in place; false when no table of the group lists it.
  bool Update(const std::string& driver, const std::string& group, const std::string& device,
              const std::function<void(json::Value&)>& change);
  // Every call answers status false with this detail; empty: answers again.
  void Fail(std::string detail);

  // Tables of `n` devices each, ids "t<i>" and "t<i>-d<j>", devices named like their ids.
  static json::Value Make(size_t tables, size_t devices_per_table);

 private:
  struct State;
  std::shared_ptr<State> st_;
};

}  // namespace testkit::core

// What the flow triggers work with: the Redis client and the platform's data client for the caches, the
// platform client for the flow engine, and the clock.
#pragma once

#include <chrono>
#include <memory>
#include <utility>

#include "apiclient/dataaccess/dataaccess.h"
#include "apiclient/facade/facade.h"
#include "ctx/clock.h"
#include "ctx/context.h"
#include "service/cache/flow/flow.h"
#include "service/cache/table/table.h"
#include "service/cache/table_data/table_data.h"
#include "service/redisdb/redisdb.h"

namespace service::flow {

struct TriggerDeps {
  std::shared_ptr<service::redisdb::Client> redisClient;
  std::shared_ptr<const apiclient::dataaccess::DataAquisitionClient> dataClient;
  std::shared_ptr<const apiclient::facade::Client> client;
  // Bounds each platform call of a trigger on its own (the service's Timeout setting): the flow list,
  // the device, its columns, and per flow its check, its records query and its start. A trigger with
  // many flows may take longer as a whole; zero: no bound.
  std::chrono::seconds callTimeout{60};
  ctx::Clock* clock = &ctx::SystemClock();
  // The caches; null: the process-wide ones.
  service::cache::flow::Cache* flows = nullptr;
  service::cache::table_data::Cache* tableData = nullptr;
  service::cache::table::Cache* tables = nullptr;

  service::cache::flow::Cache& Flows() const { return flows ? *flows : service::cache::flow::DefaultCache(); }
  service::cache::table_data::Cache& TableData() const {
    return tableData ? *tableData : service::cache::table_data::DefaultCache();
  }

  // `c` with a deadline of its own for one platform call (callTimeout from now on the clock).
  std::pair<ctx::Context, ctx::CancelFunc> Call(const ctx::Context& c) const {
    if (callTimeout.count() <= 0) return {c, [] {}};
    return ctx::WithTimeout(c, *clock, std::chrono::duration_cast<ctx::Duration>(callTimeout));
  }
};

}  // namespace service::flow

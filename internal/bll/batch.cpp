// Batch runs: one command on many records of a worksheet, one after another ("sync"), all at once within a
// bound ("async"), or as one request naming all records ("all"); their results per batch id.
#include "internal/bll/batch.h"

#include <algorithm>
#include <atomic>
#include <thread>

#include "errors/codes.h"
#include "internal/bll/background.h"
#include "internal/bll/command.h"
#include "logger/logger.h"
#include "service/app/app.h"
#include "service/ormdb/query.h"
#include "service/util/timex/timex.h"

namespace internal::bll {

namespace code = errors::code;
using service::entitys::JSONMap;

namespace {

constexpr const char* kSucceeded = "指令执行成功！";
constexpr const char* kAllKey = "batchRun";
// The longest pause before a "sync" attempt.
constexpr int64_t kMaxDelayMs = 600000;

std::string ResultText(const errors::Result<json::Value>& r) { return r ? kSucceeded : errors::Text(r.error()); }

}  // namespace

// ---------------------------------------------------------------------------------------------
// Results

std::shared_ptr<BatchResults::Batch> BatchResults::New(const std::string& id) const {
  auto b = std::make_shared<Batch>();
  b->id = id;
  return b;
}

void BatchResults::Record(const std::shared_ptr<Batch>& b, const std::string& key, const std::string& value) {
  {
    std::lock_guard lk(b->mu);
    b->results[key] = value;
  }
  bool again = false;
  {
    std::lock_guard lk(mu_);
    batches_[b->id] = b;
    if (!b->stored) {
      b->stored = true;
      again = b->expired;
    }
  }
  if (again) ExpireLater(b);
}

void BatchResults::ExpireLater(const std::shared_ptr<Batch>& b) {
  scheduler_
      .After(kKeep,
             [weak = weak_from_this(), b] {
               if (auto self = weak.lock()) self->Remove(b);
             })
      .Detach();
}

void BatchResults::Remove(const std::shared_ptr<Batch>& b) {
  std::lock_guard lk(mu_);
  auto it = batches_.find(b->id);
  if (it != batches_.end() && it->second == b) batches_.erase(it);
  b->stored = false;
  b->expired = true;
}

std::optional<std::map<std::string, std::string>> BatchResults::Get(const std::string& id) const {
  std::shared_ptr<Batch> b;
  {
    std::lock_guard lk(mu_);
    auto it = batches_.find(id);
    if (it == batches_.end()) return std::nullopt;
    b = it->second;
  }
  std::lock_guard lk(b->mu);
  return b->results;
}

// ---------------------------------------------------------------------------------------------
// One "all" attempt

errors::Result<Driver::Prepared> Driver::prepareBatch(detail::Attempt& a, const std::vector<std::string>& ids,
                                                      const entity::Command& given) {
  entity::Command cmd = given;
  entity::DriverInstructSchema record;
  record.User = service::entitys::UserSchema{.ID = a.user};
  record.Table = service::entitys::TableSchema{.ID = a.table};
  std::vector<JSONMap> devices;
  for (const auto& id : ids) devices.push_back(JSONMap{{"id", id}});
  record.TableData = devices;
  record.Command = cmd;
  record.Time = service::timex::FormatRFC3339(clock_->Now());
  if (errors::Error e = a.Record(std::move(record))) return errors::Fail(e);

  // the answer is not used; a worksheet that cannot be read stops the attempt
  auto schema = parts_.Platform->GetTableSchema(a.c, a.project, a.table);
  if (!schema) return errors::Fail(errors::Wrap400Err(schema.error(), code::kTableSchema));
  auto def = command(a.c, a.project, cmd);
  if (!def) return errors::Fail(def.error());
  const std::string who = a.Who();
  if (errors::Error e = script(a.c, def->object, true, who)) return errors::Fail(e);
  if (def->shared) {
    JSONMap params;
    for (auto it = def->object["params"].begin(); it != def->object["params"].end(); ++it)
      params[it.key()] = it.value();
    cmd.Params = std::move(params);
  }
  a.oplog.Data = JSONMap{{"name", cmd.Name}, {"params", cmd.Params ? *json::ToValue(*cmd.Params) : json::Value()}};
  logger::WithContext(a.c).Debugf("{},处理后查询到的指令信息为={}", who, def->object.value("name", ""));
  auto bytes = json::Marshal(def->object);
  if (!bytes) return errors::Fail(errors::Wrap400Err(bytes.error(), code::kCommandEncode));
  auto services = srvIdConfig.Get(a.project)->Get(a.table)->Get(ids.front());
  if (services.empty()) {
    return errors::Fail(errors::New400Response(code::kNoRunningService, "未找到运行设备采集的驱动服务"));
  }
  return Prepared{services.front(), a.table, ids.front(), std::move(*bytes)};
}

errors::Result<json::Value> Driver::batchRun(const ctx::Context& c, const service::flow::TriggerType& type,
                                             const std::string& ip, const std::string& user, const std::string& project,
                                             const std::string& table, const std::vector<std::string>& ids,
                                             const entity::Command& cmd) {
  detail::Attempt a(*this, detail::kBatchAttempt, c, type, ip, project, user, table, ids.front());
  std::vector<JSONMap> devices;
  for (const auto& id : ids) devices.push_back(JSONMap{{"id", id}});
  a.oplog.TableDatas = devices;
  a.oplog.Data = JSONMap{{"name", cmd.Name}, {"params", cmd.Params ? *json::ToValue(*cmd.Params) : json::Value()}};
  auto prepared = prepareBatch(a, ids, cmd);
  errors::Result<json::Value> out =
      prepared ? GrpcBatchRun(c, project, prepared->service, table, ids, a.serial, prepared->bytes)
               : errors::Result<json::Value>(errors::Fail(prepared.error()));
  a.Close(out);
  return out;
}

// ---------------------------------------------------------------------------------------------
// BatchRun

errors::Result<std::string> Driver::BatchRun(const ctx::Context& caller, const service::flow::TriggerType& type,
                                             const std::string& ip, const std::string& project, const std::string& user,
                                             const entity::BatchRunConfig& cfg) {
  const ctx::Context c = logger::NewTableContext(caller, cfg.TableId);
  entity::Command cmd = cfg.Command;
  cmd.Signatures = cfg.Signatures;
  cmd.Authorizers = cfg.Authorizers;

  auto refuse = [&](errors::Error err) -> errors::Result<std::string> {
    service::entitys::LogSchema entry;
    entry.Type = "批量发送指令";
    entry.Table = service::entitys::TableSchema{.ID = cfg.TableId};
    entry.TableData = JSONMap{{"ids", *json::ToValue(cfg.TableDataIds)}};
    entry.User = service::entitys::UserSchema{.ID = user};
    entry.RemoteAddr = ip;
    entry.Data = JSONMap{{"name", cmd.Name}, {"params", *json::ToValue(cmd.Params)}};
    entry.Message = errors::Text(err);
    entry.Signature = *json::ToValue(cmd.Signatures);
    entry.Authorizers = cmd.Authorizers;
    if (errors::Error e = parts_.Platform->CreateLog(c, project, entry)) {
      logger::WithContext(logger::NewErrorContext(c, e)).Errorf("批量执行指令: 保存日志数据错误");
    }
    return errors::Fail(err);
  };

  if (cfg.TableId.empty()) return refuse(errors::New400Response(code::kBatchNoTable, "指令配置中工作表id为空"));
  if (cmd.Retry > 99) return refuse(errors::New400ResponseWithField("retry", 400, "重试次数不能超过{}", 99));
  if (cfg.DelayTime > kMaxDelayMs) {
    return refuse(errors::New400ResponseWithField("delayTime", 400, "间隔时间不能超过{}毫秒", kMaxDelayMs));
  }

  std::vector<std::string> ids;
  if (cfg.TableDataIds && !cfg.TableDataIds->empty()) {
    ids = *cfg.TableDataIds;
  } else {
    json::Value query = json::Value::object();
    if (!cfg.Query.empty()) {
      service::ormdb::QueryOption q;
      if (json::Error e = json::Unmarshal(cfg.Query, q)) return refuse(errors::Wrap400Err(e, code::kBatchQuery));
      query = *json::ToValue(q);
    }
    auto records = parts_.Platform->QueryTableDataByTableId(c, project, cfg.TableId, query);
    if (!records) return refuse(records.error());
    for (const auto& r : *records) {
      if (r.is_object() && r.contains("id") && r["id"].is_string()) ids.push_back(r["id"].get<std::string>());
    }
  }
  if (ids.empty()) return refuse(errors::New400Response(code::kBatchNoRecords, "绑定的设备或者筛选出的设备为空"));
  if (cfg.Type != "sync" && cfg.Type != "async" && cfg.Type != "all") {
    return refuse(errors::New400Response(code::kBatchType, "指令配置中类型未找到"));
  }

  auto batch = batches_->New(service::app::NewUUIDv4());
  const auto timeout = std::chrono::duration_cast<ctx::Duration>(settings().Timeout);
  // every attempt has a context of its own, limited to the service's time-out
  auto attempt = [this, type, ip, user, project, timeout, table = cfg.TableId](
                     const ctx::Context& base, entity::Command one, const std::string& id) {
    one.Table = table;
    one.TableData = id;
    auto [ac, cancel] = ctx::WithTimeout(base, *clock_, timeout);
    auto r = run(ac, type, ip, user, project, one);
    cancel();
    return r;
  };

  if (cfg.Type == "sync") {
    background_->Spawn(
        c, [this, batch, ids, cmd, attempt, delay = std::max<int64_t>(cfg.DelayTime, 0)](const ctx::Context& wc) {
          for (const auto& id : ids) {
            for (int64_t n = cmd.Retry; n >= 0; --n) {
              if (delay > 0) {
                auto [pause, cancel] = ctx::WithTimeout(wc, *clock_, std::chrono::milliseconds(delay));
                pause.Wait();
                cancel();
              }
              if (wc.Done()) return;
              auto r = attempt(wc, cmd, id);
              batches_->Record(batch, id, ResultText(r));
              if (r) break;
            }
          }
        });
  } else if (cfg.Type == "async") {
    const size_t limit = std::max<size_t>(parts_.AsyncBatchLimit, 1);
    background_->Spawn(c, [this, batch, ids, cmd, attempt, limit](const ctx::Context& wc) {
      std::atomic<size_t> next{0};
      auto work = [&] {
        for (size_t i = next++; i < ids.size(); i = next++) {
          for (int64_t n = cmd.Retry; n >= 0 && !wc.Done(); --n) {
            auto r = attempt(wc, cmd, ids[i]);
            batches_->Record(batch, ids[i], ResultText(r));
            if (r) break;
          }
        }
      };
      std::vector<std::thread> workers;
      for (size_t k = 1; k < std::min(limit, ids.size()); ++k) workers.emplace_back(work);
      work();
      for (auto& t : workers) t.join();
    });
  } else {
    errors::Error last;
    bool ok = false;
    const ctx::Context fresh = ctx::WithoutCancel(c);
    for (int64_t n = cmd.Retry; n >= 0; --n) {
      entity::Command one = cmd;
      one.Table = cfg.TableId;
      one.TableData = ids.front();
      auto [ac, cancel] = ctx::WithTimeout(fresh, *clock_, timeout);
      auto r = batchRun(ac, type, ip, user, project, cfg.TableId, ids, one);
      cancel();
      batches_->Record(batch, kAllKey, ResultText(r));
      if (r) {
        ok = true;
        break;
      }
      last = r.error();
    }
    batches_->ExpireLater(batch);
    // when every attempt failed the caller learns why; the results keep the same text
    if (!ok && last) return errors::Fail(last);
    return batch->id;
  }
  batches_->ExpireLater(batch);
  return batch->id;
}

void Driver::BatchRun(const ctx::Context& c, const service::flow::TriggerType& type, const std::string& ip,
                      const std::string& project, const std::string& user, const entity::BatchRunConfig& cfg,
                      Done<std::string> done) {
  if (cfg.Type != "all") return done(BatchRun(c, type, ip, project, user, cfg));
  // an "all" batch waits for its attempts: on the Driver's pool, not the caller's thread
  defer(c, [this, c, type, ip, project, user, cfg, done = std::move(done)] {
    done(BatchRun(c, type, ip, project, user, cfg));
  });
}

std::map<std::string, std::string> Driver::GetBatchRunLog(const ctx::Context& c, const std::string& id) {
  auto r = batches_->Get(id);
  if (!r) {
    logger::WithContext(c).Debugf("批量执行指令: 批量执行日志数据为空.");
    return {};
  }
  logger::WithContext(c).Debugf("批量执行指令: 批量执行日志数据={}", r->size());
  return *r;
}

}  // namespace internal::bll

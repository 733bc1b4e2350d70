// Batch runs: one command on many records of a worksheet, one after another ("sync"), all at once within a
// bound ("async"), or as one request naming all records ("all"); their results per batch id.
#include "internal/bll/batch.h"

#include <algorithm>
#include <atomic>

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
  if (!schema) return errors::Fail(errors::WrapCoded(schema.error(), code::kTableSchema));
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
  if (!bytes) return errors::Fail(errors::WrapCoded(bytes.error(), code::kCommandEncode));
  auto services = srvIdConfig.Get(a.project)->Get(a.table)->Get(ids.front());
  if (services.empty()) {
    return errors::Fail(errors::Coded(code::kNoRunningService));
  }
  return Prepared{services.front(), a.table, ids.front(), std::move(*bytes)};
}

void Driver::batchRun(const ctx::Context& c, const Caller& who, const std::string& project, const std::string& table,
                      const std::vector<std::string>& ids, const entity::Command& cmd,
                      std::shared_ptr<detail::TrailOrder> trail, Done<json::Value> done) {
  auto a = std::make_shared<detail::Attempt>(*this, detail::kBatchAttempt, c, who, project, table, ids.front());
  std::vector<JSONMap> devices;
  for (const auto& id : ids) devices.push_back(JSONMap{{"id", id}});
  a->oplog.TableDatas = devices;
  a->oplog.Data = JSONMap{{"name", cmd.Name}, {"params", cmd.Params ? *json::ToValue(*cmd.Params) : json::Value()}};
  auto prepared = prepareBatch(*a, ids, cmd);
  if (!prepared) return finish(a, trail, errors::Fail(detail::BeforeTheSend(c, prepared.error())), std::move(done));
  GrpcBatchRun(c, project, prepared->service, table, ids, a->serial, prepared->bytes,
               [this, a, trail, done = std::move(done)](errors::Result<json::Value> out) mutable {
                 finish(a, trail, std::move(out), std::move(done));
               });
}

// ---------------------------------------------------------------------------------------------
// The runs of a batch

// One batch after its checks. "sync" and "async" run in lanes: a lane takes the next record and tries it
// up to Retry + 1 times, then takes the next; "sync" has one lane and pauses before every attempt, "async"
// has up to the limit of lanes. "all" tries its one request up to Retry + 1 times. Every step runs on the
// Driver's pool, and an attempt that waits for its driver holds no thread.
struct Driver::BatchJob : std::enable_shared_from_this<BatchJob> {
  Driver& d;
  ctx::Context c;  // the batch's own; ends when the Driver goes
  uint64_t ticket;
  std::shared_ptr<BatchResults::Batch> batch;
  Caller who;
  std::string project, table;
  entity::Command cmd;
  std::vector<std::string> ids;
  ctx::Duration timeout;  // of every attempt
  int64_t delay_ms = 0;   // the pause before every attempt of a "sync" batch
  // "all": the steps after its attempts' answers, and the operation log of its refusal, in order
  std::shared_ptr<detail::TrailOrder> trail;
  std::atomic<size_t> next{0};
  std::atomic<size_t> lanes{0};

  BatchJob(Driver& drv, std::pair<ctx::Context, uint64_t> begun, std::shared_ptr<BatchResults::Batch> b, Caller w,
           std::string p, std::string t, entity::Command command, std::vector<std::string> records, ctx::Duration limit)
      : d(drv),
        c(std::move(begun.first)),
        ticket(begun.second),
        batch(std::move(b)),
        who(std::move(w)),
        project(std::move(p)),
        table(std::move(t)),
        cmd(std::move(command)),
        ids(std::move(records)),
        timeout(limit) {}

  // --- "sync" and "async"
  void Start(size_t n) {
    lanes = n;
    for (size_t k = 0; k < n; ++k) d.Defer(c, [self = shared_from_this()] { self->Lane(); });
  }
  void Lane() {
    const size_t i = next++;
    if (i >= ids.size() || c.Done()) return LaneEnded();
    if (cmd.Retry < 0) return Skip();
    Try(i, cmd.Retry);
  }
  // Retry below 0: no record gets an attempt, and nothing is recorded.
  void Skip() {
    next = ids.size();
    LaneEnded();
  }
  // `left` attempts after this one remain for record i.
  void Try(size_t i, int64_t left) {
    if (left < 0 || c.Done()) return Lane();
    if (delay_ms > 0) return Pause(i, left);
    Attempt(i, left);
  }
  void Pause(size_t i, int64_t left) {
    auto [pause, cancel] = ctx::WithTimeout(c, *d.clock_, std::chrono::milliseconds(delay_ms));
    // the callback holds the pause and its registration until the pause ends
    auto held = std::make_shared<ctx::Subscription>();
    *held = pause.OnDone([self = shared_from_this(), i, left, pause = pause, cancel = cancel, held] {
      cancel();
      self->d.Defer(self->c, [self, i, left] { self->Attempt(i, left); });
    });
  }
  void Attempt(size_t i, int64_t left) {
    if (c.Done()) return Lane();
    entity::Command one = cmd;
    one.Table = table;
    one.TableData = ids[i];
    auto [ac, cancel] = ctx::WithTimeout(c, *d.clock_, timeout);
    d.run(ac, who, project, one, nullptr,
          [self = shared_from_this(), i, left, cancel = cancel](errors::Result<json::Value> r) {
            cancel();
            self->d.batches_->Record(self->batch, self->ids[i], ResultText(r));
            if (r) return self->Lane();
            self->Try(i, left - 1);
          });
  }
  void LaneEnded() {
    if (--lanes == 0) d.background_->End(ticket);
  }

  // --- "all": `finished` gets the last attempt's error when every attempt failed
  void All(int64_t left, errors::Error last, std::function<void(errors::Error)> finished) {
    // at the stop a further attempt could only fail unsent: the last one made is the answer
    if (left < 0 || c.Done() || (last && d.Stopping())) {
      d.background_->End(ticket);
      return finished(last);
    }
    entity::Command one = cmd;
    one.Table = table;
    one.TableData = ids.front();
    auto [ac, cancel] = ctx::WithTimeout(c, *d.clock_, timeout);
    d.batchRun(ac, who, project, table, ids, one, trail,
               [self = shared_from_this(), left, cancel = cancel,
                finished = std::move(finished)](errors::Result<json::Value> r) mutable {
                 cancel();
                 self->d.batches_->Record(self->batch, kAllKey, ResultText(r));
                 if (r) {
                   self->d.background_->End(self->ticket);
                   return finished(nullptr);
                 }
                 self->All(left - 1, r.error(), std::move(finished));
               });
  }
};

// ---------------------------------------------------------------------------------------------
// BatchRun

errors::Result<std::string> Driver::BatchRun(const ctx::Context& c, const Caller& who, const std::string& project,
                                             const entity::BatchRunConfig& cfg) {
  return detail::Await<std::string>([&](Done<std::string> done) { BatchRun(c, who, project, cfg, std::move(done)); });
}

void Driver::BatchRun(const ctx::Context& caller, const Caller& who, const std::string& project,
                      const entity::BatchRunConfig& cfg, Done<std::string> done) {
  const ctx::Context c = logger::NewTableContext(caller, cfg.TableId);
  auto shared = std::make_shared<Done<std::string>>(std::move(done));
  start(
      c, [this, c, who, project, cfg, shared] { startBatch(c, who, project, cfg, std::move(*shared)); },
      [shared](errors::Error refused) { (*shared)(errors::Fail(refused)); });
}

void Driver::startBatch(const ctx::Context& c, const Caller& who, const std::string& project,
                        const entity::BatchRunConfig& cfg, Done<std::string> done) {
  entity::Command cmd = cfg.Command;
  cmd.Signatures = cfg.Signatures;
  cmd.Authorizers = cfg.Authorizers;

  // A batch that BatchRun answers with an error (also once every attempt of an "all" batch has failed):
  // its operation log follows the answer, after those of the batch's attempts.
  auto trail = trail_->NewOrder();
  auto refuse = [who, project, cfg, cmd, trail](const ctx::Context& at, errors::Error err) {
    service::entitys::LogSchema entry;
    entry.Type = "批量发送指令";
    entry.Table = service::entitys::TableSchema{.ID = cfg.TableId};
    entry.TableData = JSONMap{{"ids", *json::ToValue(cfg.TableDataIds)}};
    entry.User = service::entitys::UserSchema{.ID = who.user};
    entry.RemoteAddr = who.ip;
    entry.Data = JSONMap{{"name", cmd.Name}, {"params", *json::ToValue(cmd.Params)}};
    entry.Message = errors::Text(err);
    entry.Signature = *json::ToValue(cmd.Signatures);
    entry.Authorizers = cmd.Authorizers;
    trail->Post({.c = ctx::WithoutCancel(at),
                 .who = "批量执行指令",
                 .oplog = detail::OperationLog{project, entry, "批量执行指令: 保存日志数据错误", false, who.type}});
    return errors::Result<std::string>(errors::Fail(err));
  };

  if (cfg.TableId.empty()) return done(refuse(c, errors::Coded(code::kBatchNoTable)));
  if (cmd.Retry > 99)
    return done(refuse(c, errors::CodedWithField("retry", code::kBadRequest, "重试次数不能超过{}", 99)));
  if (cfg.DelayTime > kMaxDelayMs) {
    return done(
        refuse(c, errors::CodedWithField("delayTime", code::kBadRequest, "间隔时间不能超过{}毫秒", kMaxDelayMs)));
  }

  std::vector<std::string> ids;
  if (cfg.TableDataIds && !cfg.TableDataIds->empty()) {
    ids = *cfg.TableDataIds;
  } else {
    json::Value query = json::Value::object();
    if (!cfg.Query.empty()) {
      service::ormdb::QueryOption q;
      if (json::Error e = json::Unmarshal(cfg.Query, q))
        return done(refuse(c, errors::WrapCoded(e, code::kBatchQuery)));
      query = *json::ToValue(q);
    }
    auto records = parts_.Platform->QueryTableDataByTableId(c, project, cfg.TableId, query);
    if (!records) return done(refuse(c, records.error()));
    for (const auto& r : *records) {
      if (r.is_object() && r.contains("id") && r["id"].is_string()) ids.push_back(r["id"].get<std::string>());
    }
  }
  if (ids.empty()) {
    return done(refuse(c, errors::Coded(code::kBatchNoRecords)));
  }
  if (cfg.Type != "sync" && cfg.Type != "async" && cfg.Type != "all") {
    return done(refuse(c, errors::Coded(code::kBatchType)));
  }

  auto batch = batches_->New(service::app::NewUUIDv4());
  const auto timeout = std::chrono::duration_cast<ctx::Duration>(settings().Timeout);
  const size_t records = ids.size();
  auto job = std::make_shared<BatchJob>(*this, background_->Begin(c), batch, who, project, cfg.TableId, cmd,
                                        std::move(ids), timeout);
  if (cfg.Type == "sync") {
    job->delay_ms = std::max<int64_t>(cfg.DelayTime, 0);
    job->Start(1);
  } else if (cfg.Type == "async") {
    job->Start(std::min(std::max<size_t>(parts_.AsyncBatchLimit, 1), records));
  } else {
    // "all" answers once its attempts have ended; when every one failed, with the last one's error
    job->trail = trail;
    return job->All(cmd.Retry, nullptr, [this, c, batch, refuse, done = std::move(done)](errors::Error last) {
      batches_->ExpireLater(batch);
      if (last) return done(refuse(c, last));
      done(batch->id);
    });
  }
  batches_->ExpireLater(batch);
  done(batch->id);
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

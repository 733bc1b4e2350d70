// The command road: the definition lookup and its parameters, the frame around each attempt, the
// retries of Run.
#include "internal/bll/command.h"

#include <algorithm>
#include <span>

#include "apiclient/facade/facade.h"
#include "errors/codes.h"
#include "errors/unavailable.h"
#include "internal/bll/background.h"
#include "internal/bll/convert.h"
#include "internal/bll/instruct.h"
#include "internal/model/model/record_ids.h"
#include "jsvm/jsvm.h"
#include "logger/logger.h"
#include "service/app/app.h"
#include "service/util/timex/timex.h"
#include "service/util/formatx/formatx.h"

namespace internal::bll {

namespace code = errors::code;
using service::entitys::JSONMap;

namespace {

// A command tried more often than this is refused: outside input must not multiply work without bound.
constexpr int64_t kMaxRetry = 99;

// The platform calls over the platform client.
class FacadePlatform final : public CommandPlatform {
 public:
  explicit FacadePlatform(std::shared_ptr<const apiclient::facade::Client> c) : c_(std::move(c)) {}

  errors::Result<std::vector<json::Value>> FindTableDataCommandById(const ctx::Context& c, const std::string& project,
                                                                    const std::string& table,
                                                                    const std::string& id) override {
    std::vector<json::Value> out;
    if (errors::Error e = c_->FindTableDataCommandById(c, project, table, id, &out)) return errors::Fail(e);
    return out;
  }
  errors::Result<json::Value> GetTableSchema(const ctx::Context& c, const std::string& project,
                                             const std::string& table) override {
    json::Value out;
    auto r = c_->GetTableSchema(c, project, table, &out);
    if (!r) return errors::Fail(r.error());
    return out;
  }
  errors::Result<std::vector<json::Value>> QueryTableDataByTableId(const ctx::Context& c, const std::string& project,
                                                                   const std::string& table,
                                                                   const json::Value& query) override {
    std::vector<json::Value> out;
    if (errors::Error e = c_->QueryTableDataByTableId(c, project, table, query, &out)) return errors::Fail(e);
    return out;
  }
  errors::Error CreateLog(const ctx::Context& c, const std::string& project,
                          const service::entitys::LogSchema& entry) override {
    json::Value ignored;
    return c_->CreateLog(c, project, entry, &ignored);
  }
  errors::Result<json::Value> UpdateTableData(const ctx::Context& c, const std::string& project,
                                              const std::string& table, const std::string& id,
                                              const json::Value& data) override {
    json::Value out = json::Value::object();
    if (errors::Error e = c_->UpdateTableData(c, project, table, id, data, &out)) return errors::Fail(e);
    return out;
  }

 private:
  std::shared_ptr<const apiclient::facade::Client> c_;
};

std::string Now(const ctx::Clock& clock) { return service::timex::FormatRFC3339(clock.Now()); }

// `write` on a context that ends after `limit` (none when it is not above 0), on the steady clock:
// a limit on how long the store may hold a write.
template <class Write>
errors::Error WithLimit(const ctx::Context& c, std::chrono::milliseconds limit, Write&& write) {
  if (limit.count() <= 0) return write(c);
  auto [limited, cancel] = ctx::WithTimeout(c, std::chrono::duration_cast<ctx::Duration>(limit));
  errors::Error e = write(limited);
  cancel();
  return e;
}

bool TextIs(const json::Value& obj, const char* key, const std::string& want) {
  auto it = obj.find(key);
  return it != obj.end() && it->is_string() && it->get_ref<const std::string&>() == want;
}

std::string TextOf(const json::Value& obj, const char* key) {
  auto it = obj.find(key);
  return it != obj.end() && it->is_string() ? it->get<std::string>() : std::string();
}

// A definition as the debug log shows it: what identifies it, and the names of its parameters. Values
// and device settings stay out of the logs.
std::string Described(const json::Value& def) {
  std::string names;
  if (auto p = def.find("params"); p != def.end() && p->is_object()) {
    for (auto it = p->begin(); it != p->end(); ++it) names += (names.empty() ? "" : " ") + it.key();
  }
  return fmt::format("map[name:{} tableId:{} tableDataId:{} params:[{}]]", TextOf(def, "name"), TextOf(def, "tableId"),
                     TextOf(def, "tableDataId"), names);
}

std::string ParamNames(const json::Value& params) {
  if (!params.is_object()) return params.is_null() ? "<nil>" : std::string(params.type_name());
  std::string names;
  for (auto it = params.begin(); it != params.end(); ++it) names += (names.empty() ? "" : " ") + it.key();
  return "map[" + names + "]";
}

json::Value ParamsValue(const entity::Command& cmd) {
  if (!cmd.Params) return nullptr;
  json::Value v = json::Value::object();
  for (const auto& [k, val] : *cmd.Params) v[k] = val;
  return v;
}

}  // namespace

std::shared_ptr<CommandPlatform> NewCommandPlatform(std::shared_ptr<const apiclient::facade::Client> client) {
  return std::make_shared<FacadePlatform>(std::move(client));
}

namespace {

class LogicWrites final : public RecordWrites {
 public:
  LogicWrites(std::shared_ptr<DriverInstruct> instructs, std::shared_ptr<DriverInstructLog> logs)
      : instructs_(std::move(instructs)), logs_(std::move(logs)) {}

  errors::Error CreateInstruct(const ctx::Context& c, const std::string& project,
                               const entity::DriverInstructSchema& record) override {
    return instructs_->Create(c, project, record);
  }
  errors::Error CreateRelation(const ctx::Context& c, const std::string& project,
                               const entity::DriverInstructRelation& relation) override {
    entity::DriverInstructRelation row = relation;
    return logs_->DriverInstructLogModel->CreateInstructLogRelation(c, project, &row);
  }
  errors::Error CreateStatusLog(const ctx::Context& c, const std::string& project,
                                const entity::DriverInstructLogSchema& log) override {
    return logs_->Create(c, project, log);
  }

 private:
  std::shared_ptr<DriverInstruct> instructs_;
  std::shared_ptr<DriverInstructLog> logs_;
};

}  // namespace

std::chrono::milliseconds LongestUnderWay(std::chrono::seconds callerLimit, std::chrono::milliseconds grace,
                                          std::chrono::seconds serviceTimeout, const StatusLogRetryLimits& retry) {
  const auto wait = std::max(callerLimit.count() > 0 ? callerLimit : serviceTimeout, serviceTimeout);
  return wait + grace + serviceTimeout + retry.maxAge;
}

std::shared_ptr<RecordWrites> NewRecordWrites(std::shared_ptr<DriverInstruct> instructs,
                                              std::shared_ptr<DriverInstructLog> logs) {
  return std::make_shared<LogicWrites>(std::move(instructs), std::move(logs));
}

namespace detail {

const AttemptKind kCommandAttempt{
    "执行指令", "指令执行成功", "保存指令执行状态日志错误", "保存指令执行操作日志错误", true, true};
const AttemptKind kTagAttempt{
    "写数据点", "数据点写入执行成功", "保存写数据点执行状态日志错误", "保存写数据点操作日志错误", true, true};
const AttemptKind kBatchAttempt{"批量指令", "指令执行成功", "保存指令执行状态日志错误", "保存指令执行操作日志错误",
                                false,      false};

Attempt::Attempt(Driver& drv, const AttemptKind& k, const ctx::Context& cc, const Caller& who, std::string p,
                 std::string tb, std::string dv)
    : d(drv),
      kind(k),
      c(cc),
      type(who.type),
      ip(who.ip),
      project(std::move(p)),
      user(who.user),
      table(std::move(tb)),
      device(std::move(dv)),
      settings(drv.settings()) {
  serial = service::app::NewUUIDv4();
  status.Type = "驱动管理";
  status.SerialNo = serial;
  status.Status = "失败";
  oplog.RemoteAddr = ip;
  oplog.Type = "发送指令";
  oplog.Table = service::entitys::TableSchema{.ID = table};
  oplog.User = service::entitys::UserSchema{.ID = user};
}

std::string Attempt::Who() const {
  if (kind.names_device) return fmt::format("{}: 表={},设备={},用户={}", kind.prefix, table, device, user);
  return fmt::format("{}: 表={},用户={}", kind.prefix, table, user);
}

errors::Error Attempt::Record(entity::DriverInstructSchema record) {
  if (settings.CloseDriverInstruct || !d.records_) return nullptr;
  record.ID = model::NewObjectID(*d.clock_);
  if (errors::Error e = d.records_->CreateInstruct(c, project, record))
    return errors::WrapCoded(e, code::kInstructCreate);
  entity::DriverInstructRelation rel{.ID = "", .InstructID = record.ID, .SerialNo = serial};
  if (errors::Error e = d.records_->CreateRelation(c, project, rel)) return errors::WrapCoded(e, code::kRelationCreate);
  instruct = record.ID;
  recorded = true;
  return nullptr;
}

void Attempt::Settle(const errors::Result<json::Value>& outcome) {
  if (!recorded) return;
  if (outcome) {
    status.Status = "成功";
    status.Desc = kind.successDesc;
  } else {
    status.Desc = errors::Text(outcome.error());
  }
  status.Time = Now(*d.clock_);
}

void Attempt::Follow(const errors::Result<json::Value>& outcome) {
  // closing writes outlive the caller's context
  ctx::Context fresh = ctx::WithoutCancel(c);
  if (recorded) {
    // a store that waits (a lock an archive holds) holds this write, not the answer, and for the
    // service's Timeout at most; a failed one is kept and written again
    errors::Error e = WithLimit(fresh, settings.Timeout, [&](const ctx::Context& limited) {
      return d.records_->CreateStatusLog(limited, project, status);
    });
    if (e) {
      logger::WithContext(logger::NewErrorContext(fresh, e)).Errorf("{}. {}", Who(), kind.statusLogFailure);
      d.retries_->Add({project, instruct, status, kind.statusLogFailure});
    }
  }
  if (outcome) {
    oplog.Message = "<span style=\"color: green\">指令执行成功，下发指令前值为:<nil></span>";
  } else {
    oplog.Message =
        "<span style=\"color: red\">" + service::formatx::EscapeHTML(errors::Text(outcome.error())) + "</span>";
  }
  if (kind.triggers) {
    d.trigger(type, project, user, table, device, outcome ? "success" : "fail", triggerCommand);
  }
  if (errors::Error e = d.writeLog(fresh, type, project, oplog)) {
    logger::WithContext(logger::NewErrorContext(fresh, e)).Errorf("{}. {}", Who(), kind.operationLogFailure);
  }
}

// ---- status logs written again

struct StatusLogRetry::State {
  using Clock = std::chrono::steady_clock;
  struct Waiting {
    Entry entry;
    Clock::time_point since;  // the first write's failure
    std::chrono::milliseconds delay;
  };

  std::shared_ptr<RecordWrites> writes;
  StatusLogRetryLimits limits;
  std::function<std::chrono::milliseconds()> writeLimit;

  mutable std::mutex mu;  // guards the members below
  std::condition_variable cv;
  std::multimap<Clock::time_point, Waiting> due;  // by the time of the next try
  bool stopping = false;
  bool ended = false;      // the worker has left its loop
  ctx::CancelFunc cancel;  // of the write under way
  uint64_t givenUp = 0;

  // Logged with its command and counted; under `mu`.
  void GiveUp(const Entry& e, const char* why, const errors::Error& last = nullptr) {
    ++givenUp;
    auto c = logger::NewPMContext(ctx::Context::Background(), e.project, "执行指令");
    if (last) c = logger::NewErrorContext(c, last);
    logger::WithContext(c).Errorf("{}, 已放弃: 项目={},指令={},流水号={},状态={},原因={}", e.failure, e.project,
                                  e.instruct, e.log.SerialNo, e.log.Status, why);
  }

  void Run() {
    std::unique_lock lk(mu);
    while (!stopping) {
      if (due.empty()) {
        cv.wait(lk, [&] { return stopping || !due.empty(); });
        continue;
      }
      auto first = due.begin();
      if (first->first > Clock::now()) {
        cv.wait_until(lk, first->first);
        continue;
      }
      Waiting w = std::move(first->second);
      due.erase(first);
      auto [c, cancelWrite] = ctx::WithCancel(ctx::Context::Background());
      cancel = cancelWrite;
      const auto limit = writeLimit ? writeLimit() : std::chrono::milliseconds(0);
      lk.unlock();
      errors::Error e = writes ? WithLimit(c, limit,
                                           [&](const ctx::Context& limited) {
                                             return writes->CreateStatusLog(limited, w.entry.project, w.entry.log);
                                           })
                               : errors::Error(errors::Plain("no store"));
      lk.lock();
      cancel = nullptr;
      if (!e) continue;
      if (stopping) {
        GiveUp(w.entry, "服务停止", e);
        break;
      }
      const auto now = Clock::now();
      if (now - w.since >= limits.maxAge) {
        GiveUp(w.entry, "超过重试期限", e);
        continue;
      }
      // the last try falls on the end of the age at the latest
      const auto next = std::min(now + w.delay, w.since + limits.maxAge);
      w.delay = std::min(w.delay * 2, limits.maxDelay);
      due.emplace(next, std::move(w));
    }
    for (const auto& [at, w] : due) GiveUp(w.entry, "服务停止");
    due.clear();
    ended = true;
    cv.notify_all();
  }
};

StatusLogRetry::StatusLogRetry(std::shared_ptr<RecordWrites> writes, StatusLogRetryLimits limits,
                               std::function<std::chrono::milliseconds()> writeLimit)
    : s_(std::make_shared<State>()) {
  s_->writes = std::move(writes);
  s_->limits = limits;
  s_->limits.firstDelay = std::max(limits.firstDelay, std::chrono::milliseconds(1));
  s_->limits.maxDelay = std::max(limits.maxDelay, s_->limits.firstDelay);
  s_->writeLimit = std::move(writeLimit);
  worker_ = std::thread([s = s_] { s->Run(); });
}

StatusLogRetry::~StatusLogRetry() { Stop(); }

void StatusLogRetry::Add(Entry e) {
  std::lock_guard lk(s_->mu);
  if (s_->stopping) return s_->GiveUp(e, "服务停止");
  if (s_->due.size() >= s_->limits.capacity) return s_->GiveUp(e, "重试队列已满");
  const auto now = State::Clock::now();
  s_->due.emplace(now + s_->limits.firstDelay, State::Waiting{std::move(e), now, s_->limits.firstDelay});
  s_->cv.notify_all();
}

void StatusLogRetry::Stop() {
  if (!worker_.joinable()) return;
  std::unique_lock lk(s_->mu);
  s_->stopping = true;
  if (s_->cancel) s_->cancel();
  s_->cv.notify_all();
  // a store that ignores the cancellation keeps the worker: it is left to end by itself, and ends
  // without touching anything but its own state
  const bool ended = s_->cv.wait_for(lk, s_->limits.stopWait, [&] { return s_->ended; });
  if (!ended) {
    for (const auto& [at, w] : s_->due) s_->GiveUp(w.entry, "服务停止");
    s_->due.clear();
  }
  lk.unlock();
  if (ended) {
    worker_.join();
  } else {
    logger::Warnf("状态日志重试: 停止时仍有写入未结束, 不再等待");
    worker_.detach();
  }
}

uint64_t StatusLogRetry::GivenUp() const {
  std::lock_guard lk(s_->mu);
  return s_->givenUp;
}

size_t StatusLogRetry::Waiting() const {
  std::lock_guard lk(s_->mu);
  return s_->due.size();
}

errors::Error BeforeTheSend(const ctx::Context& c, errors::Error e) {
  return ctx::Expired(c) ? errors::Error(errors::ErrTimedOut) : std::move(e);
}

}  // namespace detail

CommandSettings Driver::settings() const { return parts_.Settings ? parts_.Settings() : CommandSettings{}; }

void Driver::trigger(const service::flow::TriggerType& type, const std::string& project, const std::string& user,
                     const std::string& table, const std::string& device, const std::string& status,
                     const json::Value& command) {
  if (!parts_.Triggers) return;
  // no limit for the trigger as a whole: each platform call it makes has one of its own (the service's
  // Timeout), so a slow platform cannot hold the command for good, and many flows are not cut short
  ctx::Context c =
      logger::NewTDContext(logger::NewPMContext(ctx::Context::Background(), project, "执行流程"), table, device);
  auto log = logger::WithContext(c);
  log.Debugf("执行指令触发流程: 表={},设备={},用户={},指令={}", table, device, user, TextOf(command, "name"));
  json::Value obj;
  if (json::Error e = json::CopyByJson(&obj, &command); e || !obj.is_object()) {
    log.Errorf("执行指令触发流程: 表={},设备={},用户={},指令={}. 转指令数据格式错误", table, device, user,
               TextOf(command, "name"));
    return;
  }
  json::Value data = {{"tableDataId", device}, {"tableId", table}, {"command", obj}, {"cmdStatus", status}};
  if (errors::Error e = parts_.Triggers->TriggerExecCmdFlowLicense(c, project, type, user, data)) {
    logger::WithContext(logger::NewErrorContext(c, e))
        .Errorf("执行指令触发流程: 表={},设备={},用户={},指令={}. 触发失败", table, device, user,
                TextOf(command, "name"));
  }
}

errors::Error Driver::writeLog(const ctx::Context& c, const service::flow::TriggerType& type,
                               const std::string& project, const service::entitys::LogSchema& entry) {
  if (settings().CloseLogWithService && type == "service") {
    logger::WithContext(c).Debugf("关闭服务调用的日志,不保存指令日志");
    return nullptr;
  }
  if (errors::Error e = parts_.Platform->CreateLog(c, project, entry)) return errors::WrapCoded(e, code::kOperationLog);
  return nullptr;
}

errors::Result<Driver::Definition> Driver::command(const ctx::Context& c, const std::string& project,
                                                   const entity::Command& cmd) {
  auto defs = parts_.Platform->FindTableDataCommandById(c, project, cmd.Table, cmd.TableData);
  if (!defs) return errors::Fail(errors::WrapCoded(defs.error(), code::kCommandLookup));
  const bool showAll = settings().ShowAllCommand;
  Definition out;
  const json::Value* found = nullptr;
  for (const auto& def : *defs) {
    if (!def.is_object()) continue;
    if (!cmd.TableId.empty() && !cmd.TableDataId.empty()) {
      if (TextIs(def, "tableId", cmd.TableId) && TextIs(def, "tableDataId", cmd.TableDataId) &&
          TextIs(def, "name", cmd.Name)) {
        out.table = TextOf(def, "tableId");
        out.device = TextOf(def, "tableDataId");
        found = &def;
        break;
      }
    } else if (showAll && !cmd.TableDataId.empty()) {
      if (TextIs(def, "tableDataId", cmd.TableDataId) && TextIs(def, "name", cmd.Name)) {
        out.table = cmd.Table;
        out.device = TextOf(def, "tableDataId");
        found = &def;
        break;
      }
    } else if (TextIs(def, "name", cmd.Name)) {
      out.table = cmd.Table;
      out.device = cmd.TableData;
      found = &def;
      break;
    }
  }
  if (!found) return errors::Fail(errors::Coded(code::kCommandNotFound));
  out.object = *found;

  const json::Value* form = nullptr;
  if (auto f = out.object.find("form"); f != out.object.end() && f->is_array() && !f->empty() && (*f)[0].is_object() &&
                                        TextIs((*f)[0], "type", "number")) {
    form = &(*f)[0];
  }
  if (form) {
    json::Value params = json::Value::object();
    if (cmd.Params) {
      for (const auto& [k, v] : *cmd.Params) {
        auto conv = convertValue(*form, v);
        if (conv.err && errors::Is(conv.err, ErrValNil)) return errors::Fail(conv.err);
        params[k] = conv.err ? v : conv.value;
      }
    }
    out.object["params"] = std::move(params);
  } else if (cmd.Params) {
    out.object["params"] = ParamsValue(cmd);
    out.shared = true;
  }
  return out;
}

errors::Error Driver::script(const ctx::Context& c, json::Value& def, bool batch, const std::string& who) {
  auto log = logger::WithContext(c);
  auto s = def.find("paramsScript");
  if (s == def.end() || !s->is_string() || s->get_ref<const std::string&>().empty()) {
    log.Debugf("{}. 脚本不存在或者类型不是字符串", who);
    return nullptr;
  }
  const std::string text = s->get<std::string>();
  log.Debugf("{},执行的脚本信息为={}", who, jsvm::ScriptId(text));
  auto p = def.find("params");
  if (p == def.end() || !p->is_object()) {
    log.Debugf("{},执行脚本的params参数={}. 信息类型不对,非map", who,
               p == def.end() ? std::string("<nil>") : ParamNames(*p));
    return nullptr;
  }
  for (auto it = p->begin(); it != p->end(); ++it) {
    json::Value arg = it.value();
    auto& scripts = parts_.Scripts ? *parts_.Scripts : jsvm::DefaultCache();
    auto r = scripts.Run(c, text, std::span<const json::Value>(&arg, 1));
    if (!r) return errors::WrapCoded(r.error(), code::kParamsScript);
    it.value() = std::move(r->value);
  }
  log.Debugf("{},执行脚本后参数信息为={}", who, ParamNames(*p));
  log.Debugf("{},执行脚本后指令信息为={}", who, Described(def));
  (void)batch;
  return nullptr;
}

errors::Result<Driver::Prepared> Driver::prepareRun(detail::Attempt& a, entity::Command& cmd) {
  entity::DriverInstructSchema record;
  record.User = service::entitys::UserSchema{.ID = a.user};
  record.Table = service::entitys::TableSchema{.ID = cmd.Table};
  record.TableData = std::vector<JSONMap>{JSONMap{{"id", cmd.TableData}}};
  record.Command = cmd;
  record.Time = Now(*clock_);
  if (errors::Error e = a.Record(std::move(record))) return errors::Fail(e);

  auto def = command(a.c, a.project, cmd);
  if (!def) return errors::Fail(def.error());
  const std::string who = a.Who();
  logger::WithContext(a.c).Debugf("{},处理后查询到的指令信息为={}", who, Described(def->object));
  if (errors::Error e = script(a.c, def->object, false, who)) return errors::Fail(e);
  // without a numeric form the request's parameters are the definition's: they show what the script made
  if (def->shared) {
    JSONMap params;
    for (auto it = def->object["params"].begin(); it != def->object["params"].end(); ++it)
      params[it.key()] = it.value();
    cmd.Params = std::move(params);
  }
  auto bytes = json::Marshal(def->object);
  if (!bytes) return errors::Fail(errors::WrapCoded(bytes.error(), code::kCommandEncode));

  a.triggerCommand = *json::ToValue(cmd);
  trigger(a.type, a.project, a.user, a.table, a.device, "send", a.triggerCommand);
  auto services = srvIdConfig.Get(a.project)->Get(def->table)->Get(def->device);
  logger::WithContext(a.c).Debugf("执行指令: 表={},设备={},查询到的服务={}", def->table, def->device,
                                  fmt::format("[{}]", fmt::join(services, " ")));
  if (services.empty()) {
    return errors::Fail(errors::Coded(code::kNoRunningService));
  }
  return Prepared{services.front(), def->table, def->device, std::move(*bytes)};
}

std::shared_ptr<detail::Attempt> Driver::newCommandAttempt(const ctx::Context& c, const Caller& who,
                                                           const std::string& project, const entity::Command& cmd) {
  auto a = std::make_shared<detail::Attempt>(*this, detail::kCommandAttempt, c, who, project, cmd.Table, cmd.TableData);
  a->oplog.TableData = JSONMap{{"id", cmd.TableData}};
  a->oplog.Signature = *json::ToValue(cmd.Signatures);
  a->oplog.Authorizers = cmd.Authorizers;
  a->triggerCommand = *json::ToValue(cmd);
  return a;
}

// The operation log shows the parameters as the attempt ended with them.
static void SetCommandData(detail::Attempt& a, const entity::Command& cmd) {
  a.oplog.Data = JSONMap{{"name", cmd.Name}, {"params", ParamsValue(cmd)}};
  a.triggerCommand = *json::ToValue(cmd);
}

static errors::Error CheckCommand(const entity::Command& cmd) {
  if (cmd.Table.empty()) return errors::Coded(code::kCommandNoTable);
  if (cmd.TableData.empty()) return errors::Coded(code::kCommandNoDevice);
  return nullptr;
}

void Driver::finish(std::shared_ptr<detail::Attempt> a, std::shared_ptr<detail::Trail> trail,
                    errors::Result<json::Value> out, Done<json::Value> done) {
  if (!trail) trail = std::make_shared<detail::Trail>(background_->trailing);
  Defer(a->c, [a, trail, out = std::move(out), done = std::move(done)] {
    a->Settle(out);
    const uint64_t place = trail->Reserve();  // before what `done` sets off: a further attempt, a refusal
    // the driver's outcome is the answer at once: a 503 or a time-out now would have the command sent
    // again, and the device run it twice
    done(out);
    trail->Fill(place, a->c, [a, out] { a->Follow(out); });
  });
}

void Driver::run(const ctx::Context& c, const Caller& who, const std::string& project, const entity::Command& given,
                 std::shared_ptr<detail::Trail> trail, Done<json::Value> done) {
  // on the pool like every other answer, so that a caller going on from `done` never nests in this call
  if (errors::Error e = CheckCommand(given)) {
    return Defer(c, [e, done = std::move(done)] { done(errors::Fail(e)); });
  }
  auto cmd = std::make_shared<entity::Command>(given);
  auto a = newCommandAttempt(c, who, project, *cmd);
  auto prepared = prepareRun(*a, *cmd);
  SetCommandData(*a, *cmd);
  if (!prepared) return finish(a, trail, errors::Fail(detail::BeforeTheSend(c, prepared.error())), std::move(done));
  GrpcRun(c, project, prepared->service, prepared->table, prepared->device, a->serial, prepared->bytes,
          [this, a, trail, done = std::move(done)](errors::Result<json::Value> out) mutable {
            finish(a, trail, std::move(out), std::move(done));
          });
}

static errors::Error CheckRetry(const entity::Command& cmd) {
  if (cmd.Retry > kMaxRetry) {
    return errors::CodedWithField("retry", code::kBadRequest, "重试次数不能超过{}", kMaxRetry);
  }
  return nullptr;
}

static ctx::Context RunContext(const ctx::Context& c, const entity::Command& cmd) {
  return logger::NewTDContext(c, cmd.Table, cmd.TableData);
}

errors::Result<json::Value> Driver::Run(const ctx::Context& c, const Caller& who, const std::string& project,
                                        const entity::Command& cmd) {
  return detail::Await<json::Value>([&](Done<json::Value> done) { Run(c, who, project, cmd, std::move(done)); });
}

void Driver::Run(const ctx::Context& c, const Caller& who, const std::string& project, const entity::Command& cmd,
                 Done<json::Value> done) {
  if (errors::Error e = CheckRetry(cmd)) return done(errors::Fail(e));
  if (cmd.Retry < 0) return done(json::Value());
  // every attempt starts from the command as given; the steps after their answers keep their order
  struct Loop : std::enable_shared_from_this<Loop> {
    Driver* d;
    ctx::Context c;
    Caller who;
    std::string project;
    entity::Command cmd;
    int64_t left;
    std::shared_ptr<detail::Trail> trail;
    Done<json::Value> done;
    void Next() {
      d->run(RunContext(c, cmd), who, project, cmd, trail, [self = shared_from_this()](errors::Result<json::Value> r) {
        // once the caller's context has ended, the last attempt's outcome is the answer: a further one
        // could only fail unsent, and the device may have run that one
        if (r || --self->left < 0 || self->c.Done()) return self->done(std::move(r));
        self->Next();
      });
    }
  };
  auto loop = std::make_shared<Loop>();
  loop->d = this;
  loop->c = c;
  loop->who = who;
  loop->project = project;
  loop->cmd = cmd;
  loop->left = cmd.Retry;
  loop->trail = std::make_shared<detail::Trail>(background_->trailing);
  loop->done = std::move(done);
  start(
      c, [loop] { loop->Next(); }, [loop](errors::Error refused) { loop->done(errors::Fail(refused)); });
}

}  // namespace internal::bll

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
#include "service/ormdb/ormdb.h"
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

  // The client fills an out parameter and returns an error. The methods of this class turn that
  // into a Result, so on failure the caller gets the error alone and whatever had been decoded
  // into the list is dropped.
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
    // Only the error of the write matters to the callers. The platform's answer body is decoded
    // into a local and discarded.
    json::Value ignored;
    return c_->CreateLog(c, project, entry, &ignored);
  }
  errors::Result<json::Value> UpdateTableData(const ctx::Context& c, const std::string& project,
                                              const std::string& table, const std::string& id,
                                              const json::Value& data) override {
    // Starts as an empty object rather than null, so if the client leaves it untouched the caller
    // still gets something it can look up keys in.
    json::Value out = json::Value::object();
    if (errors::Error e = c_->UpdateTableData(c, project, table, id, data, &out)) return errors::Fail(e);
    return out;
  }

 private:
  std::shared_ptr<const apiclient::facade::Client> c_;
};

std::string Now(const ctx::Clock& clock) { return service::timex::FormatRFC3339(clock.Now()); }

// A missing key and a value that is not a string both count as no match. An id stored as the
// number 5 therefore does not equal the text "5".
bool TextIs(const json::Value& obj, const char* key, const std::string& want) {
  auto it = obj.find(key);
  return it != obj.end() && it->is_string() && it->get_ref<const std::string&>() == want;
}

// Gives the empty string when the key is absent or holds something other than a string, so it can
// be used on a definition whose fields have not been checked.
std::string TextOf(const json::Value& obj, const char* key) {
  auto it = obj.find(key);
  return it != obj.end() && it->is_string() ? it->get<std::string>() : std::string();
}

// A definition as the debug log shows it: what identifies it, and the names of its parameters. Values
// and device settings stay out of the logs.
std::string Described(const json::Value& def) {
  // Joins the keys with single spaces: parameters a and b show as params:[a b], and a definition
  // without a parameter object shows params:[].
  std::string names;
  if (auto p = def.find("params"); p != def.end() && p->is_object()) {
    for (auto it = p->begin(); it != p->end(); ++it) names += (names.empty() ? "" : " ") + it.key();
  }
  return fmt::format("map[name:{} tableId:{} tableDataId:{} params:[{}]]", TextOf(def, "name"), TextOf(def, "tableId"),
                     TextOf(def, "tableDataId"), names);
}

// The log form of a parameter value, without its contents: null gives <nil>, an object with keys a
// and b gives map[a b], and any other kind gives just its JSON type name, such as array.
std::string ParamNames(const json::Value& params) {
  if (!params.is_object()) return params.is_null() ? "<nil>" : std::string(params.type_name());
  std::string names;
  for (auto it = params.begin(); it != params.end(); ++it) names += (names.empty() ? "" : " ") + it.key();
  return "map[" + names + "]";
}

// Keeps absent and empty apart: a command without parameters gives JSON null, while one with an
// empty parameter map gives an empty object.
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

// Routes the three writes an attempt makes to the record logic. The instruction and the status log
// go through the logic objects, while the relation goes straight to the log's model.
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
    // The model takes a pointer to the row and the argument is const, so a local copy is passed.
    // Anything the model fills in stays in that copy.
    entity::DriverInstructRelation row = relation;
    return logs_->DriverInstructLogModel->CreateInstructLogRelation(c, project, &row);
  }
  errors::Error CreateStatusLog(const ctx::Context& c, const std::string& project,
                                const entity::DriverInstructLogSchema& log) override {
    errors::Error e = logs_->Create(c, project, log);
    // its id taken: a try before this one was stored, though its answer was lost
    return e && service::ormdb::IsDuplicateKey(e) ? nullptr : e;
  }

 private:
  std::shared_ptr<DriverInstruct> instructs_;
  std::shared_ptr<DriverInstructLog> logs_;
};

}  // namespace

std::shared_ptr<RecordWrites> NewRecordWrites(std::shared_ptr<DriverInstruct> instructs,
                                              std::shared_ptr<DriverInstructLog> logs) {
  return std::make_shared<LogicWrites>(std::move(instructs), std::move(logs));
}

namespace detail {

// The texts are the log prefix, the description of a success, and the messages for a status log
// and an operation log that cannot be saved. The two flags say whether the attempt's log identity
// names the device and whether its outcome calls the flow triggers.
const AttemptKind kCommandAttempt{
    "执行指令", "指令执行成功", "保存指令执行状态日志错误", "保存指令执行操作日志错误", true, true};
const AttemptKind kTagAttempt{
    "写数据点", "数据点写入执行成功", "保存写数据点执行状态日志错误", "保存写数据点操作日志错误", true, true};
// Both flags are off here: an "all" request covers many records, so its log identity leaves out
// the device, and Settle adds no trigger call for it.
const AttemptKind kBatchAttempt{"批量指令", "指令执行成功", "保存指令执行状态日志错误", "保存指令执行操作日志错误",
                                false,      false};

// One attempt is one try at a command. It copies the caller's data and reads the settings once, so
// the recording decision in Record rests on the settings as they were when the attempt began.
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
  // Each attempt gets its own serial. The same value goes into the relation row, the status log
  // and the request to the driver, which is what ties the three together; a retry builds a new
  // Attempt and so a new serial.
  serial = service::app::NewUUIDv4();
  status.Type = entity::kFinalLogType;
  status.SerialNo = serial;
  // The status begins as failed and Settle changes it only for a successful outcome, so a failure
  // at any step needs no status assignment of its own.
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

// Stores the instruction first and then the relation from it to the serial. The recorded flag is
// set only after both writes succeed, and Settle writes a status log only when it is set. With
// recording closed, or no record store, this succeeds without writing and the command still goes
// out.
errors::Error Attempt::Record(entity::DriverInstructSchema record) {
  if (settings.CloseDriverInstruct || !d.records_) return nullptr;
  // The id is chosen here rather than taken from the store's answer, because the relation below
  // and the later status log both refer to the instruction by it.
  record.ID = model::NewObjectID(*d.clock_);
  if (errors::Error e = d.records_->CreateInstruct(c, project, record))
    return errors::WrapCoded(e, code::kInstructCreate);
  entity::DriverInstructRelation rel{.ID = "", .InstructID = record.ID, .SerialNo = serial};
  if (errors::Error e = d.records_->CreateRelation(c, project, rel)) return errors::WrapCoded(e, code::kRelationCreate);
  instruct = record.ID;
  recorded = true;
  return nullptr;
}

// Turns the outcome into the work that follows the answer: a status log if the attempt was
// recorded, a trigger call if its kind has triggers, and an operation log in either case. It
// writes nothing itself; finish posts the returned FollowUp to the trail, which carries it out.
FollowUp Attempt::Settle(const errors::Result<json::Value>& outcome) {
  // The attempt's context may already be cancelled or past its deadline by now. Detaching it keeps
  // its values but lets the logs be written after a time-out as well.
  FollowUp f{.c = ctx::WithoutCancel(c), .who = Who()};
  if (recorded) {
    if (outcome) {
      status.Status = "成功";
      status.Desc = kind.successDesc;
    } else {
      status.Desc = errors::Text(outcome.error());
    }
    status.Time = Now(*d.clock_);
    // every try writes this id: one whose answer was lost cannot leave a second row
    status.ID = model::NewObjectID(*d.clock_);
    f.status = StatusLog{project, instruct, status, kind.statusLogFailure};
  }
  if (kind.triggers) f.trigger = Trigger(outcome ? "success" : "fail");
  if (outcome) {
    oplog.Message = "<span style=\"color: green\">指令执行成功，下发指令前值为:<nil></span>";
  } else {
    // The message is HTML and the error text can hold any characters, so it is escaped before it
    // goes into the span: a text of <x> becomes &lt;x&gt; and is displayed as written.
    oplog.Message =
        "<span style=\"color: red\">" + service::formatx::EscapeHTML(errors::Text(outcome.error())) + "</span>";
  }
  f.oplog = OperationLog{project, oplog, f.who + ". " + kind.operationLogFailure, true, type};
  return f;
}

// The argument names the moment: "send" from prepareRun, "success" or "fail" from Settle. The
// command is the triggerCommand last stored in the attempt, so that must be up to date before the
// call; its name is empty if the command has none.
TriggerCall Attempt::Trigger(const char* at) const {
  return {type, project, user, table, device, at, triggerCommand, TextOf(triggerCommand, "name")};
}

// For errors of the preparation only. Once the context has expired, whichever lookup or script
// happened to fail is reported as a time-out; otherwise the error passes unchanged. Outcomes of
// the driver call do not go through here.
errors::Error BeforeTheSend(const ctx::Context& c, errors::Error e) {
  return ctx::Expired(c) ? errors::Error(errors::ErrTimedOut) : std::move(e);
}

}  // namespace detail

// Asks the provider on every call, so two calls may see different settings. Without a provider the
// defaults apply.
CommandSettings Driver::settings() const { return parts_.Settings ? parts_.Settings() : CommandSettings{}; }

// Finds the definition to send and puts the request's parameters into a copy of it. The request's
// fields and the ShowAllCommand setting choose one way of matching for the whole list, the first
// match wins, and there is no fallback to a looser way: a request naming both TableId and
// TableDataId fails if only the name matches.
errors::Result<Driver::Definition> Driver::command(const ctx::Context& c, const std::string& project,
                                                   const entity::Command& cmd) {
  // The lookup goes by the record the command was addressed to, even when TableId and TableDataId
  // name a different owner for the definition.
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
        // The definition names its own table and device, and these replace the addressed ones. A
        // command addressed to t1/d1 with TableId t2 and TableDataId d2 is therefore routed to the
        // service that runs t2/d2.
        out.table = TextOf(def, "tableId");
        out.device = TextOf(def, "tableDataId");
        found = &def;
        break;
      }
    } else if (showAll && !cmd.TableDataId.empty()) {
      if (TextIs(def, "tableDataId", cmd.TableDataId) && TextIs(def, "name", cmd.Name)) {
        // Only the device comes from the definition here. No table id was compared in this case,
        // so the addressed table is kept.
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
  // A copy, because found points into the list, which ends with this function, and because the
  // parameters below are written into it.
  out.object = *found;

  // Only the first form entry is looked at. If its type is "number" it serves as the conversion
  // rule for every parameter of the request.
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
        // A nil value ends the lookup with an error. Any other conversion failure is tolerated,
        // and the next line sends the value as it was given.
        if (conv.err && errors::Is(conv.err, ErrValNil)) return errors::Fail(conv.err);
        params[k] = conv.err ? v : conv.value;
      }
    }
    // With a numeric form the definition's own parameters are always replaced, by an empty object
    // if the request has none. Without one they stay in place unless the request brings its own.
    out.object["params"] = std::move(params);
  } else if (cmd.Params) {
    out.object["params"] = ParamsValue(cmd);
    // Tells the callers to copy the parameters back into the command once the script has run, so
    // that logs and triggers show the values actually sent. Converted parameters are not copied
    // back.
    out.shared = true;
  }
  return out;
}

// Runs the definition's paramsScript once per parameter, with that value as its only argument, and
// puts the result in its place: for a=1 and b=2 it runs twice. No script, or parameters that are
// not an object, counts as success and changes nothing. An error can leave earlier parameters
// already replaced, so the callers give up the attempt then.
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
    // Replaces the value under an existing key. No key is added or removed, so the loop's iterator
    // stays valid.
    it.value() = std::move(r->value);
  }
  log.Debugf("{},执行脚本后参数信息为={}", who, ParamNames(*p));
  log.Debugf("{},执行脚本后指令信息为={}", who, Described(def));
  (void)batch;
  return nullptr;
}

// Does everything up to the send, in an order that matters: the record is stored before the
// lookup, so a command that fails at a later step still has an instruction for its status log to
// refer to.
errors::Result<Driver::Prepared> Driver::prepareRun(detail::Attempt& a, entity::Command& cmd) {
  entity::DriverInstructSchema record;
  record.User = service::entitys::UserSchema{.ID = a.user};
  record.Table = service::entitys::TableSchema{.ID = cmd.Table};
  record.TableData = std::vector<JSONMap>{JSONMap{{"id", cmd.TableData}}};
  // Copied before the lookup and the script, so the stored instruction holds the parameters as
  // requested, not as the script left them.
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

  // Refreshed after the parameters were copied back, because the "send" trigger on the next line
  // takes its command from here.
  a.triggerCommand = *json::ToValue(cmd);
  // Comes before the search for a service, so a command for a device with no running service
  // triggers "send" and then, through Settle, "fail".
  trail_->Trigger(a.Trigger("send"));
  // Looks up by the definition's table and device, which may differ from those in the command.
  auto services = srvIdConfig.Get(a.project)->Get(def->table)->Get(def->device);
  logger::WithContext(a.c).Debugf("执行指令: 表={},设备={},查询到的服务={}", def->table, def->device,
                                  fmt::format("[{}]", fmt::join(services, " ")));
  if (services.empty()) {
    return errors::Fail(errors::Coded(code::kNoRunningService));
  }
  // If several services are listed for the device, the first one gets the command.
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
  // Must run before finish, since Settle copies the operation log and the trigger command out of
  // the attempt.
  a.oplog.Data = JSONMap{{"name", cmd.Name}, {"params", ParamsValue(cmd)}};
  a.triggerCommand = *json::ToValue(cmd);
}

static errors::Error CheckCommand(const entity::Command& cmd) {
  if (cmd.Table.empty()) return errors::Coded(code::kCommandNoTable);
  if (cmd.TableData.empty()) return errors::Coded(code::kCommandNoDevice);
  return nullptr;
}

// The common end of an attempt, whether it failed before the send or the driver answered. It
// settles the attempt and hands on the answer in a job given to Defer.
void Driver::finish(std::shared_ptr<detail::Attempt> a, std::shared_ptr<detail::TrailOrder> trail,
                    errors::Result<json::Value> out, Done<json::Value> done) {
  // Attempts that belong together pass a shared order so that their logs keep their sequence. One
  // that comes without an order gets its own.
  if (!trail) trail = trail_->NewOrder();
  Defer(a->c, [a, trail, out = std::move(out), done = std::move(done)] {
    // its place before what `done` sets off (a further attempt, a refusal); the trail never runs it here
    trail->Post(a->Settle(out));
    // the driver's outcome is the answer at once: a 503 or a time-out now would have the command sent
    // again, and the device run it twice
    done(out);
  });
}

// One attempt, without retries. Its outcome reaches done through Defer on every path, whether the
// check, the preparation or the driver produced it.
void Driver::run(const ctx::Context& c, const Caller& who, const std::string& project, const entity::Command& given,
                 std::shared_ptr<detail::TrailOrder> trail, Done<json::Value> done) {
  // on the pool like every other answer, so that a caller going on from `done` never nests in this call
  if (errors::Error e = CheckCommand(given)) {
    return Defer(c, [e, done = std::move(done)] { done(errors::Fail(e)); });
  }
  // A working copy: prepareRun may overwrite its parameters with the script's results, while the
  // caller's command must stay as given for a further attempt.
  auto cmd = std::make_shared<entity::Command>(given);
  auto a = newCommandAttempt(c, who, project, *cmd);
  auto prepared = prepareRun(*a, *cmd);
  // Done before the result is checked, so the operation log of a failed preparation also carries
  // the name and parameters.
  SetCommandData(*a, *cmd);
  if (!prepared) return finish(a, trail, errors::Fail(detail::BeforeTheSend(c, prepared.error())), std::move(done));
  GrpcRun(c, project, prepared->service, prepared->table, prepared->device, a->serial, prepared->bytes,
          [this, a, trail, done = std::move(done)](errors::Result<json::Value> out) mutable {
            finish(a, trail, std::move(out), std::move(done));
          });
}

static errors::Error CheckRetry(const entity::Command& cmd) {
  // Retry counts the attempts after the first: 99 is accepted and allows up to 100 attempts, 100
  // is refused.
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
  // Holds the calling thread until the callback form has answered.
  return detail::Await<json::Value>([&](Done<json::Value> done) { Run(c, who, project, cmd, std::move(done)); });
}

void Driver::Run(const ctx::Context& c, const Caller& who, const std::string& project, const entity::Command& cmd,
                 Done<json::Value> done) {
  // This refusal and the answer for a negative Retry are given on the caller's own thread, before
  // Run returns. A negative Retry makes no attempt and answers with a null value, not an error.
  if (errors::Error e = CheckRetry(cmd)) return done(errors::Fail(e));
  if (cmd.Retry < 0) return done(json::Value());
  // every attempt starts from the command as given; the steps after their answers keep their order
  struct Loop : std::enable_shared_from_this<Loop> {
    Driver* d;
    ctx::Context c;
    Caller who;
    std::string project;
    entity::Command cmd;
    // Further attempts still allowed. With Retry 2, three failures take it to 1, 0 and -1, and the
    // third one's error is the answer. A success ends the loop before it is decremented.
    int64_t left;
    std::shared_ptr<detail::TrailOrder> trail;
    Done<json::Value> done;
    void Next() {
      // The callback owns the loop through self, which keeps its state alive between attempts.
      // Each pass goes through run with the unchanged cmd and so gets a new serial and a new
      // instruction record.
      d->run(RunContext(c, cmd), who, project, cmd, trail, [self = shared_from_this()](errors::Result<json::Value> r) {
        // once the caller's context has ended or the stop has begun, the last attempt's outcome is the
        // answer: a further one could only fail unsent, and the device may have run that one
        if (r || --self->left < 0 || self->c.Done() || self->d->Stopping()) return self->done(std::move(r));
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
  loop->trail = trail_->NewOrder();
  loop->done = std::move(done);
  // If the start is refused, no attempt has been made and the refusal itself is the answer.
  start(
      c, [loop] { loop->Next(); }, [loop](errors::Error refused) { loop->done(errors::Fail(refused)); });
}

}  // namespace internal::bll

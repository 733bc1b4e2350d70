#include "internal/grpc/provider/driver_provider.h"

#include <algorithm>
#include <condition_variable>
#include <mutex>
#include <type_traits>
#include <variant>

#include "apiclient/driver/stream.h"
#include "internal/grpc/metadata/metadata.h"
#include "logger/logger.h"

namespace internal::grpc::provider {

namespace {

using model::StreamKind;
namespace drv = apiclient::driver;

constexpr const char* ModuleOf(StreamKind k) {
  switch (k) {
    case StreamKind::Schema:
      return "Schema流";
    case StreamKind::Start:
      return "启动驱动流";
    case StreamKind::Run:
      return "执行指令流";
    case StreamKind::WriteTag:
      return "写数据点流";
    case StreamKind::BatchRun:
      return "批量执行指令流";
    case StreamKind::Debug:
      return "调试流";
    case StreamKind::HttpProxy:
      return "Http代理流";
  }
  return "";
}

std::string MetaList(const std::vector<std::shared_ptr<model::Service>>& list) {
  std::string out = "[";
  for (size_t i = 0; i < list.size(); ++i) {
    if (i > 0) out += ' ';
    out += fmt::format("{}", list[i]->Meta());
  }
  return out + "]";
}

void AddHealthError(::driver::HealthCheckResponse& r, const std::string& text) {
  auto* e = r.add_errors();
  e->set_code(::driver::Error::Health);
  e->set_message(text);
}

}  // namespace

// One open stream: its identity, its log context and the Service it was registered into.
template <StreamKind K>
struct DriverProvider::Link {
  Link(std::weak_ptr<DriverProvider> p, model::MetaData m, uint64_t arrived, const model::StreamOf<K>* s)
      : owner(std::move(p)), arrival(arrived), stream(s), meta(std::make_shared<const model::MetaData>(std::move(m))) {}

  // Here rather than in the end callback, which then needs no memory of its own.
  const std::weak_ptr<DriverProvider> owner;
  // When the call arrived: of two live streams of a kind of the id, requests go to the later one.
  const uint64_t arrival;
  const model::StreamOf<K>* const stream;  // which one to take out of the Service at the end
  // Start stream: the instance's group, for both reloads.
  [[no_unique_address]] std::conditional_t<K == StreamKind::Start, std::string, std::monostate> group;

  // The identity; once registered, the Service's own copy when the two are equal.
  std::shared_ptr<const model::MetaData> Meta() const {
    std::lock_guard lk(mu);
    return meta;
  }
  // Fresh, never ending: the stream's logging and the instance read. Made when needed, since most
  // streams never log.
  ctx::Context Log() const { return logger::NewPMContext(ctx::Context::Background(), Meta()->ProjectId, ModuleOf(K)); }

  mutable std::mutex mu;
  std::shared_ptr<const model::MetaData> meta;
  std::shared_ptr<model::Service> svc;  // set once registered
  bool ended = false;

  std::shared_ptr<model::Service> Registered() {
    std::lock_guard lk(mu);
    return svc;
  }
};

DriverProvider::DriverProvider(Parts parts, Options opts)
    : Auth(std::move(parts.Auth)),
      DriverBll(std::move(parts.Driver)),
      Cron(std::move(parts.Cron)),
      EventBll(std::move(parts.Events)),
      InstructLogBll(std::move(parts.InstructLogs)),
      Platform(std::move(parts.Platform)),
      Devices(std::move(parts.Devices)),
      instances_(std::move(parts.Instances)),
      reloader_(std::move(parts.Reloader)),
      opts_(std::move(opts)),
      chores_(*opts_.Clock, "driver-chores"),
      trim_(*chores_),
      // A reload waits for its turn and for its drivers' replies, up to ReloadTimeout; the reads only for
      // the store. A read that finds the queue full refuses its stream with an error record. The reloads'
      // queue holds at most a job per worker: each job runs the ready groups' reloads until none is left.
      reloads_({.name = "driver-reload", .workers = opts_.ReloadWorkers, .queue = 1024}),
      reads_({.name = "driver-instance-read", .workers = opts_.Workers, .queue = 16384}) {}

DriverProvider::~DriverProvider() = default;

void DriverProvider::WaitIdleForTest() {
  // A read may start a reload: the reads first.
  while (!reads_.WaitIdle(std::chrono::hours(1))) {
  }
  while (!reloads_.WaitIdle(std::chrono::hours(1))) {
  }
}

template <StreamKind K>
errors::Error DriverProvider::Open(std::shared_ptr<model::StreamOf<K>> s) {
  using Traits = model::StreamTraits<K>;
  const uint64_t arrival = model::NextArrival();  // before anything that may wait
  auto meta = metadata::GetMetaData(s->Context());
  if (!meta) return meta.error();
  auto link = std::make_shared<Link<K>>(weak_from_this(), std::move(*meta), arrival, s.get());
  if (logger::Default().Enabled(logger::Level::kDebug)) {
    logger::WithContext(link->Log()).Debugf("{} stream: 连接信息={}", Traits::kLogName, *link->Meta());
  }

  // The receive loop only hands replies over; everything else happens in the waiting task.
  s->OnRecv([link](typename Traits::Reply&& r) {
    if (auto svc = link->Registered()) svc->template Request<K>().Result(std::move(r));
  });
  s->OnEnd([link](const drv::StreamEndInfo&) {
    if (auto p = link->owner.lock()) p->template Exit<K>(link);
  });

  if constexpr (K == StreamKind::Start) {
    // The instance row is read from the store, which a gRPC thread must not wait for.
    bool queued = reads_.TrySubmit(link->Log(), [link, s] {
      auto p = link->owner.lock();
      if (!p) return;
      if (p->instances_) {
        auto meta = link->Meta();
        auto row = p->instances_->GetRow(link->Log(), meta->ProjectId, meta->ServiceId);
        if (!row) {
          s->Finish(errors::Errorf("查询实例错误,{}", row.error()));
          return;
        }
        link->group = row->GroupId;
      }
      if (p->template Register<K>(link, s)) p->StartReload(*link->Meta(), link->Log(), link->group, true);
    });
    if (!queued) return drv::NewStatus(drv::Code::ResourceExhausted, "驱动连接过多,请稍后重试");
  } else {
    Register<K>(link, std::move(s));
  }
  return nullptr;
}

template <StreamKind K>
bool DriverProvider::Register(const std::shared_ptr<Link<K>>& link, std::shared_ptr<model::StreamOf<K>> s) {
  std::shared_ptr<const model::MetaData> meta;
  {
    std::lock_guard lk(link->mu);
    if (link->ended) return false;  // gone before it was registered: nothing to do
    meta = link->meta;
  }
  bool entered = false;
  auto svc = DriverBll->Service.AddStream<K>(meta, std::move(s), link->arrival, &entered);
  if constexpr (K == StreamKind::Start) svc->SetGroup(link->arrival, link->group);
  bool ended;
  {
    std::lock_guard lk(link->mu);
    ended = link->ended;
    if (!ended) {
      link->svc = svc;
      // One copy of an identity per service, whichever stream made it.
      if (svc->SharedMeta() != link->meta && *svc->SharedMeta() == *link->meta) link->meta = svc->SharedMeta();
    }
  }
  if (entered) {
    DriverBll->Error.Back(meta->ProjectId, meta->ServiceId);
    // Back on another kind: a reload while it was out gave its devices to the group's others (a start
    // stream's own connect reloads anyway).
    if constexpr (K != StreamKind::Start) {
      if (auto group = svc->Group()) StartReload(*meta, link->Log(), std::move(*group), true);
    }
  }
  if (ended) {
    // It ended while it was being added: it goes again, as at any stream end.
    Leave<K>(*link, *meta, svc);
    return false;
  }
  if (opts_.OnLinkForTest) opts_.OnLinkForTest(*meta, K, true);
  return true;
}

template <StreamKind K>
void DriverProvider::Leave(const Link<K>& link, const model::MetaData& meta,
                           const std::shared_ptr<model::Service>& svc) {
  model::Departure d = DriverBll->Service.RemoveStream<K>(svc, link.stream, drv::ErrStreamClosed);
  if (d.left) DriverBll->Error.Left(meta.ProjectId, meta.ServiceId);
  if (d.gone) trim_.Soon();
}

template <StreamKind K>
void DriverProvider::Exit(const std::shared_ptr<Link<K>>& link) {
  std::shared_ptr<model::Service> svc;
  std::shared_ptr<const model::MetaData> meta;
  {
    std::lock_guard lk(link->mu);
    link->ended = true;
    svc = std::move(link->svc);
    meta = link->meta;
  }
  if (!svc) return;
  if (logger::Default().Enabled(logger::Level::kDebug)) {
    logger::WithContext(link->Log())
        .Debugf("{} stream: 服务={}. 清空缓存流", model::StreamTraits<K>::kLogName, meta->ServiceId);
  }
  // Only this stream: the id's others (a restarted driver's new ones among them) stay open.
  Leave<K>(*link, *meta, svc);
  if constexpr (K == StreamKind::Start) StartReload(*meta, link->Log(), link->group, false);
  if (opts_.OnLinkForTest) opts_.OnLinkForTest(*meta, K, false);
}

void DriverProvider::StartReload(const model::MetaData& meta, const ctx::Context& log, std::string group,
                                 bool on_connect) {
  if (!reloader_) return;
  // What a departure frees is freed for good only once the reloads it started are over (they send Start
  // to every member left): the trim waits for the last of them.
  if (!on_connect) departure_reloads_.fetch_add(1);
  GroupKey key{meta.ProjectId, std::move(group)};
  bool drain = false;
  {
    std::lock_guard lk(reload_mu_);
    // A request joins the group's waiting one: that reload reads the group when it runs, after this.
    GroupReload& g = group_reloads_[key];
    const bool queued = g.waiting.has_value();
    if (!queued) g.waiting.emplace();
    ReloadAsk& ask = *g.waiting;
    ask.on_connect = ask.on_connect || on_connect;
    if (!on_connect) ++ask.departures;
    ask.service_id = meta.ServiceId;
    ask.log = log;
    if (!queued && !g.running) {
      ready_.push_back(std::move(key));
      if (drainers_ < std::max<size_t>(opts_.ReloadWorkers, 1)) {
        ++drainers_;
        drain = true;
      }
    }
  }
  if (!drain) return;
  std::weak_ptr<DriverProvider> self = weak_from_this();
  if (!reloads_.TrySubmit(log, [self] {
        if (auto p = self.lock()) p->DrainReloads();
      })) {
    // Only at the stop: the groups stay ready for a drainer that is still running, if any.
    std::lock_guard lk(reload_mu_);
    --drainers_;
  }
}

void DriverProvider::DrainReloads() {
  std::unique_lock lk(reload_mu_);
  while (!ready_.empty()) {
    GroupKey key = std::move(ready_.front());
    ready_.pop_front();
    auto it = group_reloads_.find(key);  // stays while its reload runs
    ReloadAsk ask = std::move(*it->second.waiting);
    it->second.waiting.reset();
    it->second.running = true;
    lk.unlock();
    RunReload(key, ask);
    lk.lock();
    it->second.running = false;
    // Asked while it ran: one more, which reads what changed meanwhile.
    if (it->second.waiting) {
      ready_.push_back(std::move(key));
    } else {
      group_reloads_.erase(it);
    }
  }
  --drainers_;
}

void DriverProvider::RunReload(const GroupKey& key, const ReloadAsk& ask) {
  const auto& [project, group] = key;
  // At the stop nothing reaches a driver any more, and the store is about to close.
  const bool stopping = DriverBll && DriverBll->Stopping();
  errors::Error err;
  if (!stopping) {
    auto base = logger::NewPMContext(ctx::Context::Background(), project, "驱动重载");
    auto [c, cancel] = ctx::WithTimeout(base, *opts_.Clock, opts_.ReloadTimeout);
    err = reloader_->Reload(c, "grpc", project, group);
    cancel();
  }
  if (err) {
    auto l = logger::WithContext(logger::NewErrorContext(ask.log, err));
    if (ask.on_connect) {
      l.Errorf("start stream: 服务={}. reload数据错误", ask.service_id);
    } else {
      l.Errorf("start stream: 服务={}. 断开连接后reload数据错误", ask.service_id);
    }
  }
  if (ask.departures > 0) DepartureReloadsDone(ask.departures);
}

void DriverProvider::DepartureReloadsDone(int n) {
  if (departure_reloads_.fetch_sub(n) == n) trim_.Soon();
}

errors::Error DriverProvider::SchemaStream(std::shared_ptr<drv::DriverService_SchemaStreamServer> s) {
  return Open<StreamKind::Schema>(std::move(s));
}
errors::Error DriverProvider::StartStream(std::shared_ptr<drv::DriverService_StartStreamServer> s) {
  return Open<StreamKind::Start>(std::move(s));
}
errors::Error DriverProvider::RunStream(std::shared_ptr<drv::DriverService_RunStreamServer> s) {
  return Open<StreamKind::Run>(std::move(s));
}
errors::Error DriverProvider::WriteTagStream(std::shared_ptr<drv::DriverService_WriteTagStreamServer> s) {
  return Open<StreamKind::WriteTag>(std::move(s));
}
errors::Error DriverProvider::BatchRunStream(std::shared_ptr<drv::DriverService_BatchRunStreamServer> s) {
  return Open<StreamKind::BatchRun>(std::move(s));
}
errors::Error DriverProvider::DebugStream(std::shared_ptr<drv::DriverService_DebugStreamServer> s) {
  return Open<StreamKind::Debug>(std::move(s));
}
errors::Error DriverProvider::HttpProxyStream(std::shared_ptr<drv::DriverService_HttpProxyStreamServer> s) {
  return Open<StreamKind::HttpProxy>(std::move(s));
}

errors::Result<::driver::HealthCheckResponse> DriverProvider::HealthCheck(const ctx::Context& c,
                                                                          const ::driver::HealthCheckRequest& req) {
  ctx::Context lc = logger::NewModuleContext(c, "健康检查");
  const std::string& id = req.service();
  logger::WithContext(lc).Debugf("收到驱动服务健康检查心跳: 服务={}", id);
  ctx::Time now = opts_.Clock->Now();
  ::driver::HealthCheckResponse out;

  if (!req.projectid().empty()) {
    const std::string& project = req.projectid();
    lc = logger::NewProjectContext(lc, project);
    auto svc = DriverBll->Service.Lookup(project)->GetServiceById(id);
    if (!svc) {
      logger::WithContext(logger::NewErrorContext(lc, svc.error()))
          .Errorf("收到驱动服务健康检查心跳: 服务={}. 查询该注册服务失败", id);
      out.set_status(::driver::HealthCheckResponse::SERVICE_UNKNOWN);
      AddHealthError(out, errors::Text(svc.error()));
      return out;
    }
    (*svc)->SetHealthTime(now);
    logger::WithContext(lc).Debugf("收到驱动服务健康检查心跳: 服务={},元数据={}. 服务正常", id, (*svc)->Meta());
    for (auto& e : DriverBll->Error.Take(project, id)) *out.add_errors() = std::move(e);
    out.set_status(::driver::HealthCheckResponse::SERVING);
    return out;
  }

  auto found = DriverBll->Service.GetService(id);
  if (found.empty()) {
    logger::WithContext(lc).Errorf("收到驱动服务健康检查心跳: 服务={}. 未找到服务", id);
    out.set_status(::driver::HealthCheckResponse::SERVICE_UNKNOWN);
    AddHealthError(out, "未找到服务");
    return out;
  }
  if (found.size() > 1) {
    logger::WithContext(lc).Errorf("收到驱动服务健康检查心跳: 服务={},查询到的列表={}. 找到服务大于1", id,
                                   MetaList(found));
    out.set_status(::driver::HealthCheckResponse::SERVICE_UNKNOWN);
    AddHealthError(out, "找到服务大于1");
    return out;
  }
  const auto& svc = found.front();
  logger::WithContext(logger::NewProjectContext(lc, svc->Meta().ProjectId))
      .Debugf("收到驱动服务健康检查心跳: 服务={},元数据={}. 服务正常", id, svc->Meta());
  svc->SetHealthTime(now);
  for (auto& e : DriverBll->Error.GetService(id)) *out.add_errors() = std::move(e);
  out.set_status(::driver::HealthCheckResponse::SERVING);
  return out;
}

}  // namespace internal::grpc::provider

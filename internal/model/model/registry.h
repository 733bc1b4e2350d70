// The registry of connected driver services, kept in memory and rebuilt as drivers connect:
// ProjectService (project id -> DriverService) -> DriverService (service id -> Service) -> Service (the
// streams of one connected driver id: its seven stream slots, seven request tables, health time and
// identity).
//
// Lock order: ProjectService, then DriverService, then Service (one lock for its slots and health time:
// each is held only to copy a pointer or a time). Request tables lock alone, never while one of these
// is held.
//
// Streams carry no mark of the process they come from: one process may spread its streams over several
// connections, a proxy may carry several processes over one, and a restarted driver is up before the old
// process's streams end, which may also register late (a start stream registers only once its instance
// row is read). So the streams of an id are told apart by when their calls arrived: each kind's requests
// go to the newest live stream of that kind, and when it ends to the next newest. An older stream that
// registers late waits behind the newer one.
//
// A stream's end takes out only that stream. The id's Service leaves the registry with its last stream;
// leaving closes its gate (its request tables), so every caller still waiting on it fails at once.
#pragma once

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <tuple>
#include <unordered_map>
#include <vector>

#include "ctx/clock.h"
#include "errors/errors.h"
#include "internal/model/entity/driver.h"
#include "internal/model/entity/metadata.h"
#include "internal/model/model/request_table.h"
#include "internal/model/model/stream_kind.h"
#include "json/json.h"

namespace internal::model {

using entity::MetaData;

template <StreamKind K>
using StreamOf = typename StreamTraits<K>::Stream;
template <StreamKind K>
using TableOf = RequestTable<typename StreamTraits<K>::Reply>;

// The order of stream calls as they arrive, before anything of them is read: a later call has a larger
// number.
uint64_t NextArrival();

class Service {
 public:
  explicit Service(std::shared_ptr<const MetaData> meta) : meta_(std::move(meta)), current_(meta_.get()) {}
  explicit Service(MetaData meta) : Service(std::make_shared<const MetaData>(std::move(meta))) {}
  Service(const Service&) = delete;
  Service& operator=(const Service&) = delete;

  // Adds a live stream of the kind, whose call arrived as `arrival`, and returns the kind's table. The
  // kind's requests go to it unless a stream of the kind that arrived later is live. With `meta`, the
  // identity of the id's latest arrival becomes the Service's.
  template <StreamKind K>
  TableOf<K>& AddStream(std::shared_ptr<StreamOf<K>> s, uint64_t arrival,
                        const std::shared_ptr<const MetaData>& meta = nullptr) {
    auto& l = Lane<K>();
    std::lock_guard lk(mu_);
    if (!l.stream) {
      l.stream = std::move(s);
      l.arrival = arrival;
    } else if (arrival > l.arrival) {
      Keep(K, l.arrival, std::exchange(l.stream, std::move(s)));
      l.arrival = arrival;
    } else {
      Keep(K, arrival, std::move(s));
    }
    if (arrival > latest_) {
      latest_ = arrival;
      if (meta && *meta != *current_.load(std::memory_order_relaxed)) Rename(meta);
    }
    return l.table;
  }
  // Puts the stream into the kind's slot, replacing the one requests go to, and returns the kind's table.
  template <StreamKind K>
  TableOf<K>& AddStream(std::shared_ptr<StreamOf<K>> s) {
    auto& l = Lane<K>();
    std::lock_guard lk(mu_);
    l.stream = std::move(s);
    return l.table;
  }
  // Takes the stream out; the next newest live one of its kind takes its requests. False when it was not
  // there. `orphaned` tells whether the kind is left without a live stream.
  template <StreamKind K>
  bool RemoveStream(const StreamOf<K>* s, bool* orphaned = nullptr) {
    auto& l = Lane<K>();
    std::lock_guard lk(mu_);
    if (s == nullptr) return false;
    if (l.stream.get() == s) {
      auto it = std::find_if(older_.rbegin(), older_.rend(), [](const Older& o) { return o.kind == K; });
      if (it == older_.rend()) {
        l.stream.reset();
        if (orphaned) *orphaned = true;
        return true;
      }
      l.stream = std::static_pointer_cast<StreamOf<K>>(std::move(it->stream));
      l.arrival = it->arrival;
      older_.erase(std::next(it).base());
      return true;
    }
    auto it = std::find_if(older_.begin(), older_.end(),
                           [s](const Older& o) { return o.kind == K && o.stream.get() == s; });
    if (it == older_.end()) return false;
    older_.erase(it);
    return true;
  }
  // The stream the kind's requests go to, or nullptr.
  template <StreamKind K>
  std::shared_ptr<StreamOf<K>> GetStream() const {
    auto& l = Lane<K>();
    std::lock_guard lk(mu_);
    return l.stream;
  }
  // Empties the kind's slot.
  template <StreamKind K>
  void DeleteStream() {
    auto& l = Lane<K>();
    std::lock_guard lk(mu_);
    l.stream.reset();
    std::erase_if(older_, [](const Older& o) { return o.kind == K; });
  }
  // No stream of any kind is live.
  bool Empty() const {
    std::lock_guard lk(mu_);
    return std::apply([](const auto&... l) { return (!l.stream && ...); }, lanes_);
  }
  // The kind's request table (never empty).
  template <StreamKind K>
  TableOf<K>& Request() {
    return Lane<K>().table;
  }

#define DRIVER_SERVICE_SLOT_OPS(Kind)                                                                 \
  TableOf<StreamKind::Kind>& Add##Kind##StreamServer(std::shared_ptr<StreamOf<StreamKind::Kind>> s) { \
    return AddStream<StreamKind::Kind>(std::move(s));                                                 \
  }                                                                                                   \
  std::shared_ptr<StreamOf<StreamKind::Kind>> Get##Kind##StreamServer() const {                       \
    return GetStream<StreamKind::Kind>();                                                             \
  }                                                                                                   \
  void Delete##Kind##StreamServer() { DeleteStream<StreamKind::Kind>(); }                             \
  TableOf<StreamKind::Kind>& Get##Kind##Request() { return Request<StreamKind::Kind>(); }
  DRIVER_STREAM_KINDS(DRIVER_SERVICE_SLOT_OPS)
#undef DRIVER_SERVICE_SLOT_OPS

  std::optional<ctx::Time> HealthTime() const {
    std::lock_guard lk(mu_);
    return health_time_;
  }
  void SetHealthTime(ctx::Time t) {
    std::lock_guard lk(mu_);
    health_time_ = t;
  }

  // Closes the gate: the waiters of all seven tables fail with `cause`, later requests are refused.
  void Close(const errors::Error& cause);
  bool Closed() const { return Request<StreamKind::Schema>().Closed(); }

  // The identity, shared with the streams that carry the same one.
  std::shared_ptr<const MetaData> SharedMeta() const {
    std::lock_guard lk(mu_);
    return renamed_ ? renamed_->back() : meta_;
  }
  // The identity of the stream of the id that arrived last (a restarted driver may come back under
  // another name). A reference stays valid for the Service's life.
  const MetaData& Meta() const { return *current_.load(std::memory_order_acquire); }

 private:
  // The first identity, and the later ones of a renamed driver: all kept, since Meta() hands out
  // references.
  const std::shared_ptr<const MetaData> meta_;
  std::unique_ptr<std::vector<std::shared_ptr<const MetaData>>> renamed_;
  std::atomic<const MetaData*> current_;

  template <StreamKind K>
  struct Slot {
    std::shared_ptr<StreamOf<K>> stream;  // the newest live stream of the kind
    uint64_t arrival = 0;
    TableOf<K> table;
  };
  // A live stream behind a newer one of its kind: only while a restart overlaps.
  struct Older {
    StreamKind kind;
    uint64_t arrival;
    std::shared_ptr<void> stream;
  };
  template <StreamKind K>
  Slot<K>& Lane() const {
    return std::get<static_cast<size_t>(K)>(lanes_);
  }
  template <StreamKind K>
  TableOf<K>& Request() const {
    return Lane<K>().table;
  }
  // Under mu_.
  void Keep(StreamKind k, uint64_t arrival, std::shared_ptr<void> s) {
    auto at = std::upper_bound(older_.begin(), older_.end(), arrival,
                               [](uint64_t a, const Older& o) { return a < o.arrival; });
    older_.insert(at, Older{k, arrival, std::move(s)});
  }
  void Rename(const std::shared_ptr<const MetaData>& meta) {
    if (!renamed_) renamed_ = std::make_unique<std::vector<std::shared_ptr<const MetaData>>>();
    renamed_->push_back(meta);
    current_.store(meta.get(), std::memory_order_release);
  }

  mutable std::mutex mu_;
  std::optional<ctx::Time> health_time_;
  uint64_t latest_ = 0;        // the latest arrival among the streams added
  std::vector<Older> older_;  // by arrival, oldest first
  mutable std::tuple<Slot<StreamKind::Schema>, Slot<StreamKind::Start>, Slot<StreamKind::Run>,
                     Slot<StreamKind::WriteTag>, Slot<StreamKind::BatchRun>, Slot<StreamKind::Debug>,
                     Slot<StreamKind::HttpProxy>>
      lanes_;
};

// The services of one project, by service id.
class DriverService {
 public:
  using ServiceMapT = std::unordered_map<std::string, std::shared_ptr<Service>>;

  // The Service of the identity's service id (made when there is none) with the stream added, whose call
  // arrived as `arrival`.
  template <StreamKind K>
  std::shared_ptr<Service> AddStream(std::shared_ptr<const MetaData> meta, std::shared_ptr<StreamOf<K>> s,
                                     uint64_t arrival) {
    std::lock_guard lk(mu_);
    auto& svc = services_[meta->ServiceId];
    if (!svc) svc = std::make_shared<Service>(meta);
    svc->AddStream<K>(std::move(s), arrival, meta);
    return svc;
  }
  // The same for a stream arriving now.
  template <StreamKind K>
  std::shared_ptr<Service> AddStream(const MetaData& meta, std::shared_ptr<StreamOf<K>> s) {
    return AddStream<K>(std::make_shared<const MetaData>(meta), std::move(s), NextArrival());
  }
#define DRIVER_REGISTRY_ADD(Kind)                                                                   \
  std::shared_ptr<Service> Add##Kind##StreamServer(const MetaData& meta,                            \
                                                   std::shared_ptr<StreamOf<StreamKind::Kind>> s) { \
    return AddStream<StreamKind::Kind>(meta, std::move(s));                                         \
  }
  DRIVER_STREAM_KINDS(DRIVER_REGISTRY_ADD)
#undef DRIVER_REGISTRY_ADD

  // Removes the service id's entry and closes its gate with `cause`. With `only`, the entry is removed
  // only when it holds that very Service. True when something was removed.
  bool DeleteService(const std::string& id, const Service* only = nullptr, const errors::Error& cause = nullptr);
  // Takes the stream out of `svc`. A Service left without streams leaves the id's entry (when it holds
  // it) and its gate closes with `cause`; true when it left the entry.
  template <StreamKind K>
  bool RemoveStream(const std::string& id, const std::shared_ptr<Service>& svc, const StreamOf<K>* s,
                    const errors::Error& cause) {
    bool emptied = false;
    bool left = Drop<K>(id, svc, s, emptied);
    if (emptied) svc->Close(cause);
    return left;
  }
  bool Empty() const;

  // A copy of the map, taken under the lock; it refers to the same Service objects.
  ServiceMapT ServiceMap() const;
  std::vector<std::string> Services() const;
  // {driver id, driver name} of each Service whose identity names the project, in the map's order.
  std::vector<entity::Driver> Drivers(const std::string& project) const;
  // Every Service of the map; the project is only logged.
  std::vector<std::shared_ptr<Service>> DriverServices(const std::string& project) const;
  // 130010012 "未找到运行的驱动服务" when the id is not connected.
  errors::Result<std::shared_ptr<Service>> GetServiceById(const std::string& id) const;
  // The first Service of the project and driver type, in the map's order (any one of several).
  errors::Result<std::shared_ptr<Service>> GetService(const std::string& project, const std::string& driver) const;

 private:
  friend class ProjectService;
  // The entry DeleteService would remove, taken out of the map; nullptr when none.
  std::shared_ptr<Service> Take(const std::string& id, const Service* only);
  // RemoveStream but the closing; `emptied` tells whether `svc` is left without streams.
  template <StreamKind K>
  bool Drop(const std::string& id, const std::shared_ptr<Service>& svc, const StreamOf<K>* s, bool& emptied,
            bool& orphaned) {
    std::lock_guard lk(mu_);
    emptied = svc->RemoveStream<K>(s, &orphaned) && svc->Empty();
    if (!emptied) return false;
    auto it = services_.find(id);
    if (it == services_.end() || it->second != svc) return false;
    services_.erase(it);
    return true;
  }

  mutable std::mutex mu_;
  ServiceMapT services_;
};

class ProjectService {
 public:
  // The project's registry, made empty when the project has none.
  std::shared_ptr<DriverService> Get(const std::string& project);
  // For lookups: the project's registry, or an empty one that is not kept, so that asking about a
  // project makes no state.
  std::shared_ptr<const DriverService> Lookup(const std::string& project) const;
  // Every Service of the service id, in every project.
  std::vector<std::shared_ptr<Service>> GetService(const std::string& service_id) const;
  // The projects with a registry.
  size_t Size() const;

  // DriverService::AddStream in the identity's project, whose registry is made when missing.
  template <StreamKind K>
  std::shared_ptr<Service> AddStream(std::shared_ptr<const MetaData> meta, std::shared_ptr<StreamOf<K>> s,
                                     uint64_t arrival) {
    std::lock_guard lk(mu_);
    auto& ds = driverServices_[meta->ProjectId];
    if (!ds) ds = std::make_shared<DriverService>();
    return ds->AddStream<K>(std::move(meta), std::move(s), arrival);
  }
  // DriverService::DeleteService in the project; a project left without services leaves the map too.
  bool DeleteService(const std::string& project, const std::string& id, const Service* only,
                     const errors::Error& cause);
  // DriverService::RemoveStream in the project; a project left without services leaves the map too.
  template <StreamKind K>
  bool RemoveStream(const std::string& project, const std::string& id, const std::shared_ptr<Service>& svc,
                    const StreamOf<K>* s, const errors::Error& cause) {
    bool emptied = false, left = false, orphaned = false;
    {
      std::lock_guard lk(mu_);
      auto it = driverServices_.find(project);
      if (it != driverServices_.end()) {
        left = it->second->Drop<K>(id, svc, s, emptied, orphaned);
        if (left && it->second->Empty()) driverServices_.erase(it);
      } else {
        emptied = svc->RemoveStream<K>(s, &orphaned) && svc->Empty();
      }
    }
    if (emptied) {
      svc->Close(cause);
    } else if (orphaned) {
      // the requests that went on it wait for nobody: they fail at once, as when the service leaves
      svc->Request<K>().FailWaiting(cause);
    }
    return left;
  }

 private:
  mutable std::mutex mu_;
  std::unordered_map<std::string, std::shared_ptr<DriverService>> driverServices_;
};

// The error of a lookup that finds no connected service.
errors::Error ErrServiceNotFound();

}  // namespace internal::model

// A Service renders as {"HealthTime": RFC 3339 text in the local zone or null, "Meta": identity}.
template <>
struct json::Codec<internal::model::Service> {
  static void Encode(json::Writer& w, const internal::model::Service& s);
};

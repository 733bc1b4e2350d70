// The registry of connected driver services, kept in memory and rebuilt as drivers connect:
// ProjectService (project id -> DriverService) -> DriverService (service id -> Service) -> Service (the
// streams of one driver id: the live streams of each kind, seven request tables, health time and
// identity).
//
// Lock order: ProjectService, then DriverService, then Service (one lock for its slots and health time:
// each is held only to copy a pointer or a time), then a request table. A table's lock is taken under
// the others only to open or shut its gate; the waiters a shut gate fails are failed once every lock is
// released.
//
// Streams carry no mark of the process they come from: one process may spread its streams over several
// connections, a proxy may carry several processes over one, and a restarted driver is up before the old
// process's streams end, which may also register late (a start stream registers only once its instance
// row is read). So the streams of an id are told apart by when their calls arrived: each kind's requests
// go to the newest live stream of that kind, and when it ends to the next newest. An older stream that
// registers late waits behind the newer one.
//
// The id is in the registry (listings, lookups, the health check) while every kind it has opened has a
// live stream; a new id is in with its first stream, and the kinds it has not opened yet have no stream
// to send on. A stream's end that leaves a kind without a live stream takes the id out: its gate shuts,
// so every caller waiting on any of its kinds fails at once, and its other streams stay open and known.
// A new stream of the missing kind brings it back with the newest live stream of every kind, and the gate
// opens again. A stream's end that leaves its kind another live stream takes out only itself. The
// Service is forgotten with its last stream.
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
#include <utility>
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

// What a stream's end did to its id.
struct Departure {
  bool left = false;  // the id left the registry with it, and its gate shut
  bool gone = false;  // it was the id's last stream: the Service is forgotten
  bool operator==(const Departure&) const = default;
};

class Service {
 public:
  explicit Service(std::shared_ptr<const MetaData> meta) : meta_(std::move(meta)), current_(meta_.get()) {}
  Service(const Service&) = delete;
  Service& operator=(const Service&) = delete;

  // The stream the kind's requests go to (its newest live stream), or nullptr.
  template <StreamKind K>
  std::shared_ptr<StreamOf<K>> GetStream() const {
    auto& l = Lane<K>();
    std::lock_guard lk(mu_);
    return l.stream;
  }
  // The kind's request table (never empty). Its gate is shut while the id is out of the registry.
  template <StreamKind K>
  TableOf<K>& Request() {
    return Lane<K>().table;
  }
  // The gate is shut: the id left the registry.
  bool Closed() const { return Lane<StreamKind::Schema>().table.Closed(); }

  std::optional<ctx::Time> HealthTime() const {
    std::lock_guard lk(mu_);
    return health_time_;
  }
  void SetHealthTime(ctx::Time t) {
    std::lock_guard lk(mu_);
    health_time_ = t;
  }

  // The instance group of the newest start stream (by arrival) that was given one, for the reload when
  // the id comes back on another kind; nullopt before any.
  std::optional<std::string> Group() const {
    std::lock_guard lk(mu_);
    if (group_arrival_ == 0) return std::nullopt;
    return group_;
  }
  void SetGroup(uint64_t arrival, std::string group) {
    std::lock_guard lk(mu_);
    if (arrival < group_arrival_) return;
    group_arrival_ = arrival;
    group_ = std::move(group);
  }

  // The identity, shared with the streams that carry the same one.
  std::shared_ptr<const MetaData> SharedMeta() const {
    std::lock_guard lk(mu_);
    return renamed_ ? renamed_->back() : meta_;
  }
  // The identity of the stream of the id that arrived last (a restarted driver may come back under
  // another name). A reference stays valid for the Service's life.
  const MetaData& Meta() const { return *current_.load(std::memory_order_acquire); }

 private:
  friend class DriverService;
  friend class ProjectService;

  template <StreamKind K>
  struct Slot {
    static constexpr StreamKind kKind = K;
    std::shared_ptr<StreamOf<K>> stream;  // the newest live stream of the kind
    uint64_t arrival = 0;
    TableOf<K> table;
  };
  template <StreamKind K>
  using Waiters = std::vector<std::shared_ptr<typename TableOf<K>::Queue>>;

  // The waiters of the seven tables when the gate shut.
  struct Shut {
    PerStreamKind<Waiters> waiting;
    void Fail(const errors::Error& cause) {
      auto fail = [&](auto& queues) {
        for (auto& q : queues) q->Fail(WaitError{WaitError::kServiceGone, cause});
      };
      std::apply([&](auto&... w) { (fail(w), ...); }, waiting);
    }
  };

  // The members below are used under the DriverService's lock.

  // Adds a live stream of the kind, whose call arrived as `arrival`. The kind's requests go to it unless a
  // stream of the kind that arrived later is live; the identity of the id's latest arrival becomes the
  // Service's.
  template <StreamKind K>
  void Add(std::shared_ptr<StreamOf<K>> s, uint64_t arrival, const std::shared_ptr<const MetaData>& meta) {
    auto& l = Lane<K>();
    std::lock_guard lk(mu_);
    opened_ |= Bit(K);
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
      if (*meta != *current_.load(std::memory_order_relaxed)) Rename(meta);
    }
  }
  // Takes the stream out; the next newest live one of its kind takes its requests. nullopt when it was not
  // there, else whether its kind is left without a live stream.
  template <StreamKind K>
  std::optional<bool> Remove(const StreamOf<K>* s) {
    auto& l = Lane<K>();
    std::lock_guard lk(mu_);
    if (s == nullptr) return std::nullopt;
    if (l.stream.get() == s) {
      auto it = std::find_if(older_.rbegin(), older_.rend(), [](const Older& o) { return o.kind == K; });
      if (it == older_.rend()) {
        l.stream.reset();
        return true;
      }
      l.stream = std::static_pointer_cast<StreamOf<K>>(std::move(it->stream));
      l.arrival = it->arrival;
      older_.erase(std::next(it).base());
      return false;
    }
    auto it =
        std::find_if(older_.begin(), older_.end(), [s](const Older& o) { return o.kind == K && o.stream.get() == s; });
    if (it == older_.end()) return std::nullopt;
    older_.erase(it);
    return false;
  }
  // No stream of any kind is live.
  bool Empty() const {
    std::lock_guard lk(mu_);
    return Live() == 0;
  }
  // Every kind that has had a stream has a live one.
  bool Whole() const {
    std::lock_guard lk(mu_);
    return (opened_ & ~Live()) == 0;
  }
  Shut ShutGate() {
    Shut out;
    [&]<size_t... I>(std::index_sequence<I...>) {
      ((std::get<I>(out.waiting) = std::get<I>(lanes_).table.Shut()), ...);
    }
    (std::make_index_sequence<kStreamKinds.size()>());
    return out;
  }
  void OpenGate() {
    std::apply([](auto&... lane) { (lane.table.Open(), ...); }, lanes_);
  }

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
  static constexpr uint8_t Bit(StreamKind k) { return static_cast<uint8_t>(1u << static_cast<unsigned>(k)); }
  // Under mu_: the kinds with a live stream.
  uint8_t Live() const {
    uint8_t live = 0;
    std::apply([&](const auto&... l) { ((live |= l.stream ? Bit(l.kKind) : 0), ...); }, lanes_);
    return live;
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

  // The first identity, and the later ones of a renamed driver: all kept, since Meta() hands out
  // references.
  const std::shared_ptr<const MetaData> meta_;
  std::unique_ptr<std::vector<std::shared_ptr<const MetaData>>> renamed_;
  std::atomic<const MetaData*> current_;

  mutable std::mutex mu_;
  std::optional<ctx::Time> health_time_;
  uint64_t latest_ = 0;  // the latest arrival among the streams added
  uint8_t opened_ = 0;   // the kinds that have had a stream, one bit each
  uint64_t group_arrival_ = 0;
  std::string group_;
  std::vector<Older> older_;  // by arrival, oldest first
  mutable PerStreamKind<Slot> lanes_;
};

// The services of one project, by service id.
class DriverService {
 public:
  using ServiceMapT = std::unordered_map<std::string, std::shared_ptr<Service>>;

  // No Service is known, in the registry or out.
  bool Empty() const;

  // The lookups see the services in the registry only.
  // A copy of the map, taken under the lock; it refers to the same Service objects.
  ServiceMapT ServiceMap() const;
  std::vector<std::string> Services() const;
  // {driver id, driver name} of each Service whose identity names the project, in the map's order.
  std::vector<entity::Driver> Drivers(const std::string& project) const;
  // Every Service of the map; the project is only logged.
  std::vector<std::shared_ptr<Service>> DriverServices(const std::string& project) const;
  // 130010012 "未找到运行的驱动服务" when the id is not in the registry.
  errors::Result<std::shared_ptr<Service>> GetServiceById(const std::string& id) const;
  // The first Service of the project and driver type, in the map's order (any one of several).
  errors::Result<std::shared_ptr<Service>> GetService(const std::string& project, const std::string& driver) const;

 private:
  friend class ProjectService;

  template <StreamKind K>
  std::shared_ptr<Service> Add(const std::shared_ptr<const MetaData>& meta, std::shared_ptr<StreamOf<K>> s,
                               uint64_t arrival, bool& entered) {
    const std::string& id = meta->ServiceId;
    std::lock_guard lk(mu_);
    if (auto it = services_.find(id); it != services_.end()) {
      it->second->Add<K>(std::move(s), arrival, meta);
      return it->second;
    }
    if (auto it = away_.find(id); it != away_.end()) {
      std::shared_ptr<Service> svc = it->second;
      svc->Add<K>(std::move(s), arrival, meta);
      if (!svc->Whole()) return svc;
      away_.erase(it);
      services_.emplace(id, svc);
      svc->OpenGate();
      entered = true;
      return svc;
    }
    auto svc = std::make_shared<Service>(meta);
    svc->Add<K>(std::move(s), arrival, meta);
    services_.emplace(id, svc);
    entered = true;
    return svc;
  }
  // The stream's end in `svc`; the waiters of a gate it shuts are handed over in `shut`.
  template <StreamKind K>
  Departure Drop(const std::shared_ptr<Service>& svc, const StreamOf<K>* s, Service::Shut& shut) {
    std::lock_guard lk(mu_);
    std::optional<bool> lost = svc->Remove<K>(s);
    if (!lost || !*lost) return {};
    const std::string& id = svc->Meta().ServiceId;
    Departure d;
    auto in = services_.find(id);
    if (in != services_.end() && in->second == svc) {
      d.left = true;
      shut = svc->ShutGate();
      services_.erase(in);
      if (!svc->Empty()) away_.emplace(id, svc);
    } else if (svc->Empty()) {
      auto out = away_.find(id);
      if (out != away_.end() && out->second == svc) away_.erase(out);
    }
    d.gone = svc->Empty();
    return d;
  }

  mutable std::mutex mu_;
  ServiceMapT services_;  // the registry
  ServiceMapT away_;      // out of it: a kind lost its last stream, the id's other streams are open
};

class ProjectService {
 public:
  // For lookups: the project's registry, or an empty one that is not kept, so that asking about a
  // project makes no state.
  std::shared_ptr<const DriverService> Lookup(const std::string& project) const;
  // Every Service of the service id in the registry, in every project.
  std::vector<std::shared_ptr<Service>> GetService(const std::string& service_id) const;
  // The projects with a registry.
  size_t Size() const;

  // A live stream of the identity, whose call arrived as `arrival` (NextArrival), joins the id's Service
  // (made when the id has none), which is returned. `entered` tells whether the id came into the registry
  // with it: a new id, or one whose last missing kind it brings back.
  template <StreamKind K>
  std::shared_ptr<Service> AddStream(std::shared_ptr<const MetaData> meta, std::shared_ptr<StreamOf<K>> s,
                                     uint64_t arrival, bool* entered = nullptr) {
    bool in = false;
    std::shared_ptr<Service> svc;
    {
      std::lock_guard lk(mu_);
      auto& ds = driverServices_[meta->ProjectId];
      if (!ds) ds = std::make_shared<DriverService>();
      svc = ds->Add<K>(meta, std::move(s), arrival, in);
    }
    if (entered) *entered = in;
    return svc;
  }
  // An ended stream leaves `svc`, the Service it was added to. When its kind is left without a live
  // stream the id leaves the registry, and the callers waiting on any of its kinds fail at once with
  // `cause`; a project left without services goes from the map.
  template <StreamKind K>
  Departure RemoveStream(const std::shared_ptr<Service>& svc, const StreamOf<K>* s, const errors::Error& cause) {
    Departure d;
    Service::Shut shut;
    {
      std::lock_guard lk(mu_);
      auto it = driverServices_.find(svc->Meta().ProjectId);
      if (it == driverServices_.end()) return d;  // a Service with a live stream is always in its project
      d = it->second->Drop<K>(svc, s, shut);
      if (d.gone && it->second->Empty()) driverServices_.erase(it);
    }
    shut.Fail(cause);
    return d;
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

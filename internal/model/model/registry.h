// The registry of connected driver services, kept in memory and rebuilt as drivers connect:
// ProjectService (project id -> DriverService) -> DriverService (service id -> Service) -> Service (one
// connected driver process: its seven stream slots, seven request tables, health time and identity).
//
// Lock order: ProjectService, then DriverService, then Service (one lock for its slots and health time:
// each is held only to copy a pointer or a time). Request tables lock alone, never while one of these
// is held.
//
// A Service is one driver process, told by what its streams carry, not by the connection they came
// on: one process may spread its streams over several connections, and a proxy may carry several
// processes over one. A stream joins the id's Service when that Service has no stream of its kind yet;
// a stream of a kind the Service already holds comes from a new process (a restarted driver is up before
// the old process's streams end) and begins a new Service that takes the id's entry over. The replaced
// Service keeps serving the replies already awaited on it.
//
// A Service leaves the registry when one of its streams ends, and only if the registered Service is still
// the one that stream belongs to: the late end of a stream of the old process leaves the new Service
// alone. Leaving closes the Service's gate (its request tables), so every caller waiting on it fails at once.
#pragma once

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
#include "internal/grpc/metadata/metadata.h"
#include "internal/model/entity/driver.h"
#include "internal/model/model/request_table.h"
#include "internal/model/model/stream_kind.h"
#include "json/json.h"

namespace internal::model {

using grpc::metadata::MetaData;

template <StreamKind K>
using StreamOf = typename StreamTraits<K>::Stream;
template <StreamKind K>
using TableOf = RequestTable<typename StreamTraits<K>::Reply>;

class Service {
 public:
  explicit Service(std::shared_ptr<const MetaData> meta) : meta_(std::move(meta)) {}
  explicit Service(MetaData meta) : Service(std::make_shared<const MetaData>(std::move(meta))) {}
  Service(const Service&) = delete;
  Service& operator=(const Service&) = delete;

  // Puts the stream into the kind's slot, replacing whatever was there, and returns the kind's table.
  template <StreamKind K>
  TableOf<K>& AddStream(std::shared_ptr<StreamOf<K>> s) {
    auto& l = Lane<K>();
    std::lock_guard lk(mu_);
    l.stream = std::move(s);
    return l.table;
  }
  // Puts the stream into the kind's slot only while the slot is empty.
  template <StreamKind K>
  bool TryAddStream(std::shared_ptr<StreamOf<K>>& s) {
    auto& l = Lane<K>();
    std::lock_guard lk(mu_);
    if (l.stream) return false;
    l.stream = std::move(s);
    return true;
  }
  // The stream in the kind's slot, or nullptr.
  template <StreamKind K>
  std::shared_ptr<StreamOf<K>> GetStream() const {
    auto& l = Lane<K>();
    std::lock_guard lk(mu_);
    return l.stream;
  }
  template <StreamKind K>
  void DeleteStream() {
    auto& l = Lane<K>();
    std::lock_guard lk(mu_);
    l.stream.reset();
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
  const std::shared_ptr<const MetaData>& SharedMeta() const { return meta_; }
  // The identity of the stream that created the Service; never changes.
  const MetaData& Meta() const { return *meta_; }

 private:
  const std::shared_ptr<const MetaData> meta_;

  template <StreamKind K>
  struct Slot {
    std::shared_ptr<StreamOf<K>> stream;
    TableOf<K> table;
  };
  template <StreamKind K>
  Slot<K>& Lane() const {
    return std::get<static_cast<size_t>(K)>(lanes_);
  }
  template <StreamKind K>
  TableOf<K>& Request() const {
    return Lane<K>().table;
  }

  mutable std::mutex mu_;
  std::optional<ctx::Time> health_time_;
  mutable std::tuple<Slot<StreamKind::Schema>, Slot<StreamKind::Start>, Slot<StreamKind::Run>,
                     Slot<StreamKind::WriteTag>, Slot<StreamKind::BatchRun>, Slot<StreamKind::Debug>,
                     Slot<StreamKind::HttpProxy>>
      lanes_;
};

// The services of one project, by service id.
class DriverService {
 public:
  using ServiceMapT = std::unordered_map<std::string, std::shared_ptr<Service>>;

  // The Service of the identity's service id, with the stream in the kind's slot. An existing Service
  // without a stream of this kind takes it and keeps its own identity; absent, or holding one of this
  // kind already (a new process), a new Service with this identity takes the id's entry.
  template <StreamKind K>
  std::shared_ptr<Service> AddStream(std::shared_ptr<const MetaData> meta, std::shared_ptr<StreamOf<K>> s) {
    std::lock_guard lk(mu_);
    auto& svc = services_[meta->ServiceId];
    if (!svc || !svc->TryAddStream<K>(s)) {
      svc = std::make_shared<Service>(std::move(meta));
      svc->AddStream<K>(std::move(s));
    }
    return svc;
  }
  template <StreamKind K>
  std::shared_ptr<Service> AddStream(const MetaData& meta, std::shared_ptr<StreamOf<K>> s) {
    return AddStream<K>(std::make_shared<const MetaData>(meta), std::move(s));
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
  std::shared_ptr<Service> AddStream(std::shared_ptr<const MetaData> meta, std::shared_ptr<StreamOf<K>> s) {
    std::lock_guard lk(mu_);
    auto& ds = driverServices_[meta->ProjectId];
    if (!ds) ds = std::make_shared<DriverService>();
    return ds->AddStream<K>(std::move(meta), std::move(s));
  }
  // DriverService::DeleteService in the project; a project left without services leaves the map too.
  bool DeleteService(const std::string& project, const std::string& id, const Service* only,
                     const errors::Error& cause);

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

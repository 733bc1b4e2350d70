/*
 * Creates trace spans, passes their ids on through contexts and traceparent headers, and writes
 * finished spans as JSON lines. Start takes the parent from the context or the header and puts the
 * new ids into the context it returns. Span::End hands the data to the provider's queue, which a
 * worker thread drains in batches into the exporter. The current provider is shared by the whole
 * process; without one nothing is recorded, but a parent's ids still flow on. Run the function
 * returned by the init calls before the process exits, so that queued spans get written.
 */
#include "service/tr/tr.h"

#include <fmt/chrono.h>
#include <fmt/format.h>

#include <condition_variable>
#include <cstdlib>
#include <deque>
#include <mutex>
#include <random>
#include <thread>

#include "logger/logger.h"
#include "service/config/config.h"

namespace service::tr {

namespace {

const ctx::Key<SpanContext> kSpanContextKey("tr.span");

template <size_t N>
std::string Hex(const std::array<uint8_t, N>& a) {
  std::string out;
  for (uint8_t b : a) out += fmt::format("{:02x}", b);
  return out;
}

// Needs exactly two digits per byte: "4b" gives 4, then 4 * 16 + 11 = 75. On failure out may
// already be partly filled.
template <size_t N>
bool FromHex(std::string_view s, std::array<uint8_t, N>& out) {
  if (s.size() != 2 * N) return false;
  for (size_t i = 0; i < N; ++i) {
    unsigned v = 0;
    for (int k = 0; k < 2; ++k) {
      char c = s[2 * i + k];
      v <<= 4;
      if (c >= '0' && c <= '9')
        v |= c - '0';
      else if (c >= 'a' && c <= 'f')
        v |= c - 'a' + 10;
      else
        return false;  // upper case is not allowed either
    }
    out[i] = static_cast<uint8_t>(v);
  }
  return true;
}

template <size_t N>
bool Zero(const std::array<uint8_t, N>& a) {
  for (uint8_t b : a) {
    if (b) return false;
  }
  return true;
}

template <size_t N>
void Random(std::array<uint8_t, N>& a) {
  // One generator per thread, so no lock is needed.
  thread_local std::mt19937_64 rng(std::random_device{}() ^ std::hash<std::thread::id>{}(std::this_thread::get_id()));
  // An id of all zeros counts as missing in SpanContext::Valid, so it is drawn again.
  do {
    for (auto& b : a) b = static_cast<uint8_t>(rng());
  } while (Zero(a));
}

std::string Time(std::chrono::system_clock::time_point t) {
  // The cast makes the seconds print with nine decimals, whatever the tick of the system clock.
  return fmt::format("{:%Y-%m-%dT%H:%M:%S}Z", std::chrono::time_point_cast<std::chrono::nanoseconds>(t));
}

json::Value SpanContextJSON(const SpanContext& sc) {
  nlohmann::ordered_json o;
  o["TraceID"] = sc.TraceID();
  o["SpanID"] = sc.SpanID();
  o["TraceFlags"] = fmt::format("{:02x}", sc.flags);
  o["TraceState"] = "";
  o["Remote"] = sc.remote;
  return json::Value::parse(o.dump());
}

// Writes one JSON object per line. The mutex keeps the lines of overlapping calls whole. The
// stream is borrowed: it is flushed but not closed here.
class StdoutExporter final : public Exporter {
 public:
  StdoutExporter(std::FILE* out, Resource r) : out_(out), res_(std::move(r)) {}
  errors::Error Export(const std::vector<SpanData>& spans) override {
    std::lock_guard lk(mu_);
    for (const auto& s : spans) {
      nlohmann::ordered_json o;
      o["Name"] = s.name;
      o["SpanContext"] = nlohmann::ordered_json::parse(SpanContextJSON(s.context).dump());
      o["Parent"] = nlohmann::ordered_json::parse(SpanContextJSON(s.parent).dump());
      o["SpanKind"] = static_cast<int>(s.kind);
      o["StartTime"] = Time(s.start);
      o["EndTime"] = Time(s.end);
      auto attrs = nlohmann::ordered_json::array();
      for (const auto& [k, v] : s.attributes) attrs.push_back({{"Key", k}, {"Value", v}});
      o["Attributes"] = attrs;
      o["Status"] = {{"Code", s.error ? "Error" : "Unset"}, {"Description", s.description}};
      auto res = nlohmann::ordered_json::array();
      for (const auto& [k, v] : res_) res.push_back({{"Key", k}, {"Value", {{"Type", "STRING"}, {"Value", v}}}});
      o["Resource"] = res;
      o["SchemaURL"] = kSchemaURL;
      std::string line = o.dump() + "\n";
      // A failed write ends the batch. The worker has already taken these spans off the queue, so
      // they are not tried again.
      if (std::fwrite(line.data(), 1, line.size(), out_) != line.size())
        return errors::Plain("write spans: short write");
    }
    std::fflush(out_);
    return nullptr;
  }
  errors::Error Shutdown() override {
    std::lock_guard lk(mu_);
    std::fflush(out_);
    return nullptr;
  }

 private:
  std::mutex mu_;
  std::FILE* out_;
  Resource res_;
};

std::mutex provider_mu;
// The pointer is never freed, so it stays usable while other statics are being destroyed at exit.
std::shared_ptr<TracerProvider>& CurrentProvider() {
  static auto* p = new std::shared_ptr<TracerProvider>;
  return *p;
}

}  // namespace

bool SpanContext::Valid() const { return !Zero(trace) && !Zero(span); }
std::string SpanContext::TraceID() const { return Hex(trace); }
std::string SpanContext::SpanID() const { return Hex(span); }

std::optional<SpanContext> ParseTraceparent(std::string_view h) {
  // version-traceid-spanid-flags; later versions may append fields after a further "-"
  if (h.size() < 55 || h[2] != '-' || h[35] != '-' || h[52] != '-') return std::nullopt;
  std::array<uint8_t, 1> version{}, flags{};
  SpanContext sc;
  if (!FromHex(h.substr(0, 2), version) || version[0] == 0xff) return std::nullopt;
  // Only versions above 00 may be longer than the fixed part.
  if (version[0] == 0 && h.size() != 55) return std::nullopt;
  if (h.size() > 55 && h[55] != '-') return std::nullopt;
  if (!FromHex(h.substr(3, 32), sc.trace) || !FromHex(h.substr(36, 16), sc.span) || !FromHex(h.substr(53, 2), flags))
    return std::nullopt;
  if (!sc.Valid()) return std::nullopt;
  sc.flags = flags[0];
  sc.remote = true;
  return sc;
}

std::string Traceparent(const SpanContext& sc) {
  return fmt::format("00-{}-{}-{:02x}", sc.TraceID(), sc.SpanID(), sc.flags);
}

std::shared_ptr<Exporter> NewStdoutExporter(std::FILE* out, Resource resource) {
  return std::make_shared<StdoutExporter>(out, std::move(resource));
}

// Shared by the worker and the callers. mu guards the queue, the stop flag, the flush counters
// and, while the worker runs, the last error. The exporter, delay and batch size are set before
// the worker starts and do not change.
struct TracerProvider::State {
  std::shared_ptr<Exporter> exporter;
  std::chrono::milliseconds delay;
  size_t max_batch;
  std::mutex mu;
  std::condition_variable cv;
  std::deque<SpanData> queue;
  bool stop = false;
  uint64_t flush_asked = 0, flush_done = 0;
  errors::Error last;
  std::thread worker;

  // Wakes after the delay, or sooner for a full batch, a flush or a stop, and then empties the
  // queue completely. With a batch size of 2, five waiting spans go out as 2, 2 and 1.
  void Run() {
    std::unique_lock lk(mu);
    for (;;) {
      cv.wait_for(lk, delay, [&] { return stop || queue.size() >= max_batch || flush_asked > flush_done; });
      // Read before draining, so a flush asked for during an export is not reported as done too
      // early. If request 3 arrives while 2 is served, flush_done becomes 2 and the next wait ends
      // at once.
      uint64_t asked = flush_asked;
      while (!queue.empty()) {
        std::vector<SpanData> batch;
        while (!queue.empty() && batch.size() < max_batch) {
          batch.push_back(std::move(queue.front()));
          queue.pop_front();
        }
        // Unlocked during the export so that slow output does not block threads that end spans.
        lk.unlock();
        errors::Error e = exporter->Export(batch);
        lk.lock();
        if (e) last = e;
      }
      flush_done = asked;
      cv.notify_all();
      // Tested after draining, so spans queued before the stop are still exported. OnEnd takes no
      // more after it.
      if (stop) return;
    }
  }
};

TracerProvider::TracerProvider(std::shared_ptr<Exporter> exporter, std::chrono::milliseconds batch_delay,
                               size_t max_batch)
    : st_(std::make_shared<State>()) {
  st_->exporter = std::move(exporter);
  st_->delay = batch_delay;
  // Must be at least 1, because Run takes at most this many spans at a time until the queue is
  // empty.
  st_->max_batch = max_batch;
  // Started last, when the fields are set. The thread holds a plain pointer, so it has to be
  // joined before the state goes away.
  st_->worker = std::thread([s = st_.get()] { s->Run(); });
}

TracerProvider::~TracerProvider() { (void)Shutdown(ctx::Context::Background()); }

void TracerProvider::OnEnd(SpanData s) {
  std::lock_guard lk(st_->mu);
  if (st_->stop) return;
  st_->queue.push_back(std::move(s));
  // A smaller queue wakes nobody and waits for the delay to pass.
  if (st_->queue.size() >= st_->max_batch) st_->cv.notify_all();
}

errors::Error TracerProvider::ForceFlush() {
  std::unique_lock lk(st_->mu);
  if (st_->stop) return nullptr;
  uint64_t want = ++st_->flush_asked;
  // The worker and the flushing callers wait on the same condition variable, so waking just one
  // could pick the wrong thread.
  st_->cv.notify_all();
  st_->cv.wait(lk, [&] { return st_->flush_done >= want || st_->stop; });
  // Taking the error out means that it is reported once.
  return std::exchange(st_->last, nullptr);
}

errors::Error TracerProvider::Shutdown(const ctx::Context& c) {
  {
    // The lock must be released before the join, since Run needs it to finish.
    std::lock_guard lk(st_->mu);
    if (st_->stop) return nullptr;
    st_->stop = true;
    st_->cv.notify_all();
  }
  if (st_->worker.joinable()) st_->worker.join();
  // The worker has ended, so no export is running and last can be read without the lock.
  errors::Error e = st_->exporter->Shutdown();
  return e ? e : std::exchange(st_->last, nullptr);
}

void SetTracerProvider(std::shared_ptr<TracerProvider> p) {
  std::lock_guard lk(provider_mu);
  CurrentProvider() = std::move(p);
}

std::shared_ptr<TracerProvider> GetTracerProvider() {
  std::lock_guard lk(provider_mu);
  return CurrentProvider();
}

void Span::End() {
  // A second End does nothing, so a span is queued at most once.
  if (ended_) return;
  ended_ = true;
  if (!provider_) return;
  d_.end = std::chrono::system_clock::now();
  provider_->OnEnd(d_);
}

SpanContext FromContext(const ctx::Context& c) {
  const SpanContext* sc = c.Value(kSpanContextKey);
  return sc ? *sc : SpanContext{};
}

std::pair<ctx::Context, std::shared_ptr<Span>> Start(const ctx::Context& c, std::string name, SpanKind kind,
                                                     std::string_view traceparent) {
  SpanContext parent = FromContext(c);
  // A valid span in the context wins over the header. A header that does not parse is ignored, and
  // the span starts a new trace.
  if (!parent.Valid() && !traceparent.empty()) {
    if (auto p = ParseTraceparent(traceparent)) parent = *p;
  }
  auto provider = GetTracerProvider();
  SpanData d;
  d.name = std::move(name);
  d.kind = kind;
  d.parent = parent;
  d.start = std::chrono::system_clock::now();
  if (provider) {
    // A child keeps its parent's trace id and flags and gets its own span id. A root draws a new
    // trace id and is marked as sampled.
    d.context.trace = parent.Valid() ? parent.trace : std::array<uint8_t, 16>{};
    if (!parent.Valid()) Random(d.context.trace);
    Random(d.context.span);
    d.context.flags = parent.Valid() ? parent.flags : 1;
  } else {
    d.context = parent;  // nothing is recorded; the caller's trace still flows on
  }
  auto span = std::make_shared<Span>(std::move(d), provider);
  ctx::Context out = c;
  // Without a provider and a parent there are no ids to pass on, and the context is returned as it
  // came.
  if (span->Context().Valid()) {
    out = ctx::WithValue(out, kSpanContextKey, span->Context());
    out = ctx::WithValue(out, logger::kSpanKey, logger::SpanIDs{span->Context().trace, span->Context().span});
  }
  return {out, span};
}

errors::Result<ShutdownFunc> InitStdoutExporterTo(const std::string& server_name, std::FILE* out,
                                                  const std::function<const char*(const char*)>& getenv) {
  if (!out) return errors::Fail(errors::Plain("failed to create tr stdout exporter: no output"));
  Resource res;
  if (const char* attrs = getenv("OTEL_RESOURCE_ATTRIBUTES")) {
    std::string_view s = attrs;
    while (!s.empty()) {
      auto comma = s.find(',');
      std::string_view kv = s.substr(0, comma);
      // Splits at the first "=" and skips entries without a name: "a=1,b,=2,c=x=y" gives a as "1"
      // and c as "x=y".
      if (auto eq = kv.find('='); eq != std::string_view::npos && eq > 0) {
        res[std::string(kv.substr(0, eq))] = std::string(kv.substr(eq + 1));
      }
      if (comma == std::string_view::npos) break;
      s.remove_prefix(comma + 1);
    }
  }
  if (const char* n = getenv("OTEL_SERVICE_NAME"); n && *n) res["service.name"] = n;
  res["service.name"] = server_name;
  res["service.version"] = "4.0.0";
  auto provider = std::make_shared<TracerProvider>(NewStdoutExporter(out, std::move(res)));
  SetTracerProvider(provider);
  return ShutdownFunc([provider](const ctx::Context& c) {
    errors::Error e = provider->Shutdown(c);
    // Clears the current provider only if it is still this one, so a late shutdown does not remove
    // a newer one.
    if (GetTracerProvider() == provider) SetTracerProvider(nullptr);
    return e;
  });
}

errors::Result<ShutdownFunc> InitStdoutExporter(const service::config::Config& c) {
  return InitStdoutExporterTo(c.ServerName, stdout, [](const char* n) { return std::getenv(n); });
}

}  // namespace service::tr

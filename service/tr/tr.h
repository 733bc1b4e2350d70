// Tracing: spans with W3C trace context, a batching provider and an exporter that writes finished
// spans as JSON to standard output. Without a provider spans record nothing, but an incoming trace
// context still reaches the logger through the context.
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "ctx/context.h"
#include "errors/errors.h"
#include "json/json.h"

namespace service::config {
struct Config;
}

namespace service::tr {

struct SpanContext {
  std::array<uint8_t, 16> trace{};
  std::array<uint8_t, 8> span{};
  uint8_t flags = 0;  // bit 0: sampled
  bool remote = false;
  bool Valid() const;
  std::string TraceID() const;
  std::string SpanID() const;
};

// "00-<32 hex>-<16 hex>-<2 hex>"; all-zero ids and the version "ff" are refused.
std::optional<SpanContext> ParseTraceparent(std::string_view header);
std::string Traceparent(const SpanContext& sc);

enum class SpanKind { kInternal = 1, kServer = 2, kClient = 3, kProducer = 4, kConsumer = 5 };

struct SpanData {
  std::string name;
  SpanContext context;
  SpanContext parent;
  SpanKind kind = SpanKind::kInternal;
  std::chrono::system_clock::time_point start, end;
  std::map<std::string, json::Value> attributes;
  bool error = false;
  std::string description;
};

class Exporter {
 public:
  virtual ~Exporter() = default;
  virtual errors::Error Export(const std::vector<SpanData>& spans) = 0;
  virtual errors::Error Shutdown() = 0;
};

// Resource attributes attached to every exported span.
using Resource = std::map<std::string, std::string>;
inline constexpr const char* kSchemaURL = "https://opentelemetry.io/schemas/1.21.0";

// One JSON document a line per span, with the resource.
std::shared_ptr<Exporter> NewStdoutExporter(std::FILE* out, Resource resource);

// Hands finished spans to the exporter in batches from a task of its own.
class TracerProvider {
 public:
  TracerProvider(std::shared_ptr<Exporter> exporter, std::chrono::milliseconds batch_delay = std::chrono::seconds(5),
                 size_t max_batch = 512);
  ~TracerProvider();
  void OnEnd(SpanData s);
  // Exports everything queued so far.
  errors::Error ForceFlush();
  // Flushes, stops the task and shuts the exporter down; later spans are dropped.
  errors::Error Shutdown(const ctx::Context& c);

 private:
  struct State;
  std::shared_ptr<State> st_;
};

void SetTracerProvider(std::shared_ptr<TracerProvider> p);
std::shared_ptr<TracerProvider> GetTracerProvider();

class Span {
 public:
  Span(SpanData d, std::shared_ptr<TracerProvider> p) : d_(std::move(d)), provider_(std::move(p)) {}
  ~Span() { End(); }
  const SpanContext& Context() const { return d_.context; }
  bool Recording() const { return provider_ != nullptr && !ended_; }
  void SetAttribute(const std::string& key, json::Value v) { d_.attributes[key] = std::move(v); }
  void SetError(std::string description) {
    d_.error = true;
    d_.description = std::move(description);
  }
  void End();

 private:
  SpanData d_;
  std::shared_ptr<TracerProvider> provider_;
  bool ended_ = false;
};

// A new span, child of the span the context carries, else of the incoming `traceparent` (when valid),
// else the root of a new trace. The returned context carries the span and its ids for the logger.
std::pair<ctx::Context, std::shared_ptr<Span>> Start(const ctx::Context& c, std::string name,
                                                     SpanKind kind = SpanKind::kInternal,
                                                     std::string_view traceparent = {});
// The span context the context carries (invalid when none).
SpanContext FromContext(const ctx::Context& c);

using ShutdownFunc = std::function<errors::Error(const ctx::Context&)>;
// The process-wide provider over a standard-output exporter, resource service.name = ServerName.
errors::Result<ShutdownFunc> InitStdoutExporter(const service::config::Config& c);
// The same with the output and environment given (for tests).
errors::Result<ShutdownFunc> InitStdoutExporterTo(const std::string& server_name, std::FILE* out,
                                                  const std::function<const char*(const char*)>& getenv);

}  // namespace service::tr

// The HTTP router engine: route groups with shared middleware, path parameters (":id") and the
// catch-all form ("*any"), the no-route answer, and redirects for paths that differ from a route only
// by a trailing slash (301 for GET, 307 otherwise). Middleware installed with Use applies to the
// routes registered after it and to the no-route answer.
#pragma once

#include <functional>
#include <initializer_list>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "service/httpx/request.h"

namespace service::middleware {

using service::httpx::HandlerFunc;
using service::httpx::HandlersChain;
using service::httpx::Request;

// Where a route's chain runs: on the shared worker pool (handlers that may block) or on the I/O
// thread that read the request (short, non-blocking handlers only).
enum class RunOn { kWorker, kIO };

class Engine;

class RouterGroup {
 public:
  RouterGroup(Engine* engine, std::string base, HandlersChain handlers, RunOn run_on)
      : engine_(engine), base_(std::move(base)), handlers_(std::move(handlers)), run_on_(run_on) {}

  // A group under this one, with these middlewares after the group's own.
  RouterGroup Group(std::string_view relative, HandlersChain middlewares = {}) const;
  // The same group, its routes running on the I/O threads.
  RouterGroup OnIO() const;
  void Use(HandlerFunc middleware);

  // Registers method + base path + relative path; a route registered twice is a programming error.
  void Handle(std::string_view method, std::string_view relative, HandlersChain handlers);
  void GET(std::string_view p, HandlerFunc h) { Handle("GET", p, {std::move(h)}); }
  void POST(std::string_view p, HandlerFunc h) { Handle("POST", p, {std::move(h)}); }
  void PUT(std::string_view p, HandlerFunc h) { Handle("PUT", p, {std::move(h)}); }
  void PATCH(std::string_view p, HandlerFunc h) { Handle("PATCH", p, {std::move(h)}); }
  void DELETE(std::string_view p, HandlerFunc h) { Handle("DELETE", p, {std::move(h)}); }
  void OPTIONS(std::string_view p, HandlerFunc h) { Handle("OPTIONS", p, {std::move(h)}); }
  void HEAD(std::string_view p, HandlerFunc h) { Handle("HEAD", p, {std::move(h)}); }
  // The common methods at once.
  void Any(std::string_view p, HandlerFunc h);

  const std::string& BasePath() const { return base_; }

 protected:
  Engine* engine_;
  std::string base_;
  HandlersChain handlers_;
  RunOn run_on_;
};

// Joins a base path and a relative one, keeping the relative path's trailing slash.
std::string JoinPaths(std::string_view base, std::string_view relative);

class Engine : public RouterGroup {
 public:
  Engine();
  ~Engine();
  Engine(const Engine&) = delete;
  Engine& operator=(const Engine&) = delete;

  // Engine-level middleware: also rebuilds the no-route chain.
  void Use(HandlerFunc middleware);
  void NoRoute(HandlerFunc handler);

  // How worker-pool chains are started (the server sets its pool; without one they run inline).
  void SetExecutor(std::function<void(std::function<void()>)> executor) { executor_ = std::move(executor); }
  // The same for a request's chain, taking precedence over SetExecutor's (no task to wrap per request).
  void SetRequestExecutor(std::function<void(std::shared_ptr<Request>)> executor) {
    request_executor_ = std::move(executor);
  }

  // How chains suspended by a middleware go on, per kind of route (without one: on the resuming thread).
  void SetResumeExecutors(std::shared_ptr<const Request::Executor> worker,
                          std::shared_ptr<const Request::Executor> io) {
    resume_worker_ = std::move(worker);
    resume_io_ = std::move(io);
  }

  // Routes the request and runs its chain; the request must be owned by the shared_ptr.
  void Dispatch(const std::shared_ptr<Request>& r);

  struct RouteInfo {
    std::string method;
    std::string path;
  };
  std::vector<RouteInfo> Routes() const;

 private:
  friend class RouterGroup;
  struct Route;
  struct Node;
  void AddRoute(std::string method, const std::string& path, HandlersChain chain, RunOn run_on);
  const Route* Find(const std::string& method, const std::string& path,
                    std::vector<std::pair<std::string, std::string>>* params) const;
  void RebuildNoRoute();
  void Start(const std::shared_ptr<Request>& r, RunOn run_on);

  std::map<std::string, std::unique_ptr<Node>> trees_;  // per method
  std::vector<RouteInfo> routes_;
  HandlerFunc no_route_;
  std::shared_ptr<const HandlersChain> no_route_chain_;
  std::function<void(std::function<void()>)> executor_;
  std::function<void(std::shared_ptr<Request>)> request_executor_;
  std::shared_ptr<const Request::Executor> resume_worker_;
  std::shared_ptr<const Request::Executor> resume_io_;
};

}  // namespace service::middleware

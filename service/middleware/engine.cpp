/*
 * Keeps one tree of path segments per HTTP method and finds in it the handler chain for a request.
 * Registration through a group flattens the group's middleware and the route's handlers into one
 * chain, which AddRoute hangs on the node where the path ends. Dispatch looks the path up, gives
 * the request that chain and starts it on the worker pool or in place; without a match it tries
 * the path with its trailing slash toggled, then falls back to the no-route chain. Nothing here
 * locks, so routes, middleware and executors must be set before requests are dispatched
 * concurrently.
 */
#include "service/middleware/engine.h"
#include "service/util/formatx/formatx.h"

#include <stdexcept>
#include <unordered_map>

#include <fmt/format.h>

namespace service::middleware {

struct Engine::Route {
  std::string pattern;
  std::shared_ptr<const HandlersChain> chain;
  RunOn run_on = RunOn::kWorker;
};

struct Engine::Node {
  // Lets the static children be looked up by a view of the segment.
  struct SegmentHash {
    using is_transparent = void;
    size_t operator()(std::string_view s) const noexcept { return std::hash<std::string_view>{}(s); }
  };
  std::unordered_map<std::string, std::unique_ptr<Node>, SegmentHash, std::equal_to<>> statics;
  std::unique_ptr<Node> param;
  // Kept by the parent, not by the param child: all routes that pass through this position share
  // one name.
  std::string param_name;
  std::unique_ptr<Route> catch_all;
  std::string catch_all_name;
  std::unique_ptr<Route> route;
};

namespace {

// "/a/b/" -> {"a", "b", ""}; "/" -> {""}.
void SplitSegments(std::string_view path, std::vector<std::string_view>& out) {
  out.clear();
  if (!path.empty() && path.front() == '/') path.remove_prefix(1);
  while (true) {
    size_t p = path.find('/');
    // On the last segment p is npos, and substr then takes all that is left, perhaps nothing.
    out.push_back(path.substr(0, p));
    if (p == std::string_view::npos) break;
    path.remove_prefix(p + 1);
  }
}

// The views point into `path`, which must outlive them.
std::vector<std::string_view> Segments(std::string_view path) {
  std::vector<std::string_view> out;
  SplitSegments(path, out);
  return out;
}

}  // namespace

// Puts exactly one slash at the seam when each side brings at most one: "/" and "users" give
// "/users", "/api/" and "/v1/" give "/api/v1/". An empty relative path returns the base untouched.
std::string JoinPaths(std::string_view base, std::string_view relative) {
  if (relative.empty()) return std::string(base);
  std::string out(base);
  if (!out.empty() && out.back() == '/') out.pop_back();
  if (relative.front() != '/') out.push_back('/');
  out.append(relative);
  if (out.empty()) out.push_back('/');
  return out;
}

RouterGroup RouterGroup::Group(std::string_view relative, HandlersChain middlewares) const {
  // A copy: middleware added to this group later does not reach the new one.
  HandlersChain h = handlers_;
  for (auto& m : middlewares) h.push_back(std::move(m));
  return RouterGroup(engine_, JoinPaths(base_, relative), std::move(h), run_on_);
}

RouterGroup RouterGroup::OnIO() const { return RouterGroup(engine_, base_, handlers_, RunOn::kIO); }

void RouterGroup::Use(HandlerFunc middleware) { handlers_.push_back(std::move(middleware)); }

void RouterGroup::Handle(std::string_view method, std::string_view relative, HandlersChain handlers) {
  HandlersChain chain = handlers_;
  for (auto& h : handlers) chain.push_back(std::move(h));
  engine_->AddRoute(std::string(method), JoinPaths(base_, relative), std::move(chain), run_on_);
}

void RouterGroup::Any(std::string_view p, HandlerFunc h) {
  for (const char* m : {"GET", "POST", "PUT", "PATCH", "HEAD", "OPTIONS", "DELETE", "CONNECT", "TRACE"}) {
    Handle(m, p, {h});
  }
}

Engine::Engine() : RouterGroup(this, "/", {}, RunOn::kWorker) {
  no_route_ = [](Request& r) { r.Write(404, "text/plain", "404 page not found"); };
  RebuildNoRoute();
}

// Defined here because destroying the trees needs the complete Node and Route, which the header
// only declares.
Engine::~Engine() = default;

// Hides the group's Use rather than overriding it: called through a RouterGroup reference, the
// base version would leave the no-route chain as it was.
void Engine::Use(HandlerFunc middleware) {
  handlers_.push_back(std::move(middleware));
  RebuildNoRoute();
}

void Engine::NoRoute(HandlerFunc handler) {
  no_route_ = std::move(handler);
  RebuildNoRoute();
}

void Engine::RebuildNoRoute() {
  // A new chain replaces the old one instead of changing it, so whoever still holds the old one
  // sees it unaltered.
  auto chain = std::make_shared<HandlersChain>(handlers_);
  chain->push_back(no_route_);
  no_route_chain_ = std::move(chain);
}

// Walks the segments, creating nodes as needed: "/users/:id/files" becomes static "users", the
// param child named "id", then static "files", which holds the route.
void Engine::AddRoute(std::string method, const std::string& path, HandlersChain chain, RunOn run_on) {
  if (path.empty() || path.front() != '/') throw std::logic_error(fmt::format("path must begin with '/': {:?}", path));
  auto& root = trees_[method];
  if (!root) root = std::make_unique<Node>();
  Node* n = root.get();
  auto segs = Segments(path);
  auto route = std::make_unique<Route>(Route{path, std::make_shared<const HandlersChain>(std::move(chain)), run_on});
  for (size_t i = 0; i < segs.size(); ++i) {
    std::string_view s = segs[i];
    if (!s.empty() && s.front() == '*') {
      if (i + 1 != segs.size()) throw std::logic_error(fmt::format("catch-all must end the path: {}", path));
      if (n->catch_all) throw std::logic_error(fmt::format("route registered twice: {} {}", method, path));
      n->catch_all_name = std::string(s.substr(1));
      n->catch_all = std::move(route);
      routes_.push_back({method, path});
      return;
    }
    if (!s.empty() && s.front() == ':') {
      std::string name(s.substr(1));
      if (!n->param) {
        n->param = std::make_unique<Node>();
        n->param_name = name;
      } else if (n->param_name != name) {
        throw std::logic_error(fmt::format("conflicting parameter names :{} and :{} in {}", n->param_name, name, path));
      }
      n = n->param.get();
      continue;
    }
    // A trailing slash ends up here as the child with the empty key, which keeps "/a" and "/a/"
    // distinct routes.
    auto& child = n->statics[std::string(s)];
    if (!child) child = std::make_unique<Node>();
    n = child.get();
  }
  if (n->route) throw std::logic_error(fmt::format("route registered twice: {} {}", method, path));
  n->route = std::move(route);
  routes_.push_back({method, path});
}

namespace {

// Depth-first with backtracking: static child, then parameter, then catch-all. With "/users/me/a"
// and "/users/:id/b", the path "/users/me/b" fails under "me" and then matches with id = "me". A
// template because Node and Route are private to Engine and can't be named here.
template <class NodeT, class RouteT>
const RouteT* MatchNode(const NodeT* n, const std::vector<std::string_view>& segs, size_t i,
                        std::vector<std::pair<std::string, std::string>>* params) {
  if (i == segs.size()) return n->route.get();
  std::string_view s = segs[i];
  if (auto it = n->statics.find(s); it != n->statics.end()) {
    if (auto* r = MatchNode<NodeT, RouteT>(it->second.get(), segs, i + 1, params)) return r;
  }
  // An empty segment never fills a parameter, so "/users/" does not match "/users/:id".
  if (n->param && !s.empty()) {
    size_t mark = params ? params->size() : 0;
    if (params) params->emplace_back(n->param_name, std::string(s));
    if (auto* r = MatchNode<NodeT, RouteT>(n->param.get(), segs, i + 1, params)) return r;
    // Drops what the failed branch added, so that a later match reports only its own parameters.
    if (params) params->resize(mark);
  }
  if (n->catch_all) {
    std::string rest;
    for (size_t k = i; k < segs.size(); ++k) {
      rest.push_back('/');
      rest.append(segs[k]);
    }
    if (params) params->emplace_back(n->catch_all_name, std::move(rest));
    return n->catch_all.get();
  }
  return nullptr;
}

}  // namespace

const Engine::Route* Engine::Find(const std::string& method, const std::string& path,
                                  std::vector<std::pair<std::string, std::string>>* params) const {
  auto t = trees_.find(method);
  if (t == trees_.end() || path.empty() || path.front() != '/') return nullptr;
  thread_local std::vector<std::string_view> segs;  // kept between requests: no allocation per lookup
  SplitSegments(path, segs);
  return MatchNode<Node, Route>(t->second.get(), segs, 0, params);
}

std::vector<Engine::RouteInfo> Engine::Routes() const { return routes_; }

void Engine::Start(const std::shared_ptr<Request>& r, RunOn run_on) {
  // Must come before the chain starts, as it may suspend at once or already be running on another
  // thread.
  r->SetResumeExecutor(run_on == RunOn::kWorker ? resume_worker_ : resume_io_);
  if (run_on == RunOn::kWorker && request_executor_) {
    request_executor_(r);
  } else if (run_on == RunOn::kWorker && executor_) {
    executor_([r] { r->Run(); });
  } else {
    r->Run();
  }
}

void Engine::Dispatch(const std::shared_ptr<Request>& r) {
  r->SetSelf(r);
  std::vector<std::pair<std::string, std::string>> params;
  if (const Route* route = Find(r->Method, r->Path, &params)) {
    r->Params = std::move(params);
    r->FullPath = route->pattern;
    r->SetHandlers(route->chain);
    Start(r, route->run_on);
    return;
  }
  // "/" is left out because toggling its slash would give an empty path.
  if (r->Method != "CONNECT" && r->Path != "/" && !r->Path.empty()) {
    std::string other = r->Path.back() == '/' ? r->Path.substr(0, r->Path.size() - 1) : r->Path + "/";
    if (Find(r->Method, other, nullptr)) {
      // 307 makes the client repeat the same method and body, whereas after a 301 it may switch to
      // GET.
      int code = r->Method == "GET" ? 301 : 307;
      // the path as a URL again: decoded, it may hold anything, line breaks included
      std::string location = service::httpx::EscapePath(other);
      if (!r->RawQuery.empty()) location += "?" + r->RawQuery;
      r->ResponseHeader.Set("Location", location);
      r->Status = code;
      if (r->Method == "GET" || r->Method == "HEAD") {
        r->Write(code, "text/html; charset=utf-8",
                 fmt::format("<a href=\"{}\">{}</a>.\n\n", service::formatx::EscapeHTML(location),
                             code == 301 ? "Moved Permanently" : "Temporary Redirect"));
      }
      // The redirect is answered without a chain, so the engine's middleware does not run for it.
      r->Finish();
      return;
    }
  }
  // No route says where this chain may run, so it goes to the workers, where its handlers may
  // block.
  r->SetHandlers(no_route_chain_);
  Start(r, RunOn::kWorker);
}

}  // namespace service::middleware

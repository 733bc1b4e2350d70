/*
 * Sends HTTP requests with libcurl to instances that discovery supplies. CreateRestConn builds the
 * client and then its watch, whose callback replaces the node list through Update. A request
 * enters at Do, passes the chain built in the constructor and ends in Send, which picks a node and
 * blocks until the transfer is over. The mutex covers the node list and the hand-over of the watch
 * in Close, not the transfer.
 */
#include "apiclient/conn/rest.h"

#include <curl/curl.h>

#include <algorithm>
#include <cstring>
#include <strings.h>

#include "apiclient/errors/errors.h"
#include "logger/logger.h"

namespace apiclient::conn {
namespace {

struct CurlInit {
  CurlInit() { curl_global_init(CURL_GLOBAL_DEFAULT); }
};

// libcurl may deliver a body in several pieces, hence the append; returning any other count would
// abort the transfer.
size_t OnBody(char* p, size_t size, size_t n, void* ud) {
  static_cast<std::string*>(ud)->append(p, size * n);
  return size * n;
}

// Runs once per header line. The status line "HTTP/1.1 200 OK" has no colon and is skipped; a
// repeated name keeps its last value.
size_t OnHeader(char* p, size_t size, size_t n, void* ud) {
  std::string line(p, size * n);
  auto colon = line.find(':');
  if (colon != std::string::npos) {
    auto trim = [](std::string s) {
      auto b = s.find_first_not_of(" \t\r\n");
      auto e = s.find_last_not_of(" \t\r\n");
      return b == std::string::npos ? std::string() : s.substr(b, e - b + 1);
    };
    (*static_cast<Headers*>(ud))[trim(line.substr(0, colon))] = trim(line.substr(colon + 1));
  }
  return size * n;
}

// A failure inside the chain becomes the call's error.
RestMiddleware Recovery() {
  return [](RestHandler next) -> RestHandler {
    return [next = std::move(next)](const ctx::Context& c, RestRequest& r) -> ::errors::Result<RestReply> {
      try {
        return next(c, r);
      } catch (const std::exception& e) {
        return ::errors::Fail(::errors::Errorf("rest call failed: {}", e.what()));
      } catch (...) {
        return ::errors::Fail(::errors::New("rest call failed"));
      }
    };
  };
}

}  // namespace

// "Content-Type" and "content-type" are neither less than the other, so the map treats them as one
// key.
bool HeaderLess::operator()(const std::string& a, const std::string& b) const {
  return strcasecmp(a.c_str(), b.c_str()) < 0;
}

RestClient::RestClient(std::string service, config::Config cfg, std::vector<RestMiddleware> mws)
    : service_(std::move(service)), cfg_(std::move(cfg)) {
  filter_ = config::FilterOf(cfg_, service_);
  RestHandler h = [this](const ctx::Context& c, RestRequest& r) { return Send(c, r); };
  mws.insert(mws.begin(), Recovery());
  // Wraps from the back so that the first middleware runs first: A and B become
  // Recovery(A(B(Send))), and Recovery catches what any of them throws.
  for (auto it = mws.rbegin(); it != mws.rend(); ++it) h = (*it)(std::move(h));
  chain_ = std::move(h);
}

RestClient::~RestClient() { watch_.reset(); }

void RestClient::Update(const Instances& list) {
  std::vector<filter::Node> nodes;
  for (const auto& inst : list) {
    for (const auto& ep : inst.Endpoints) {
      filter::Node n;
      if (!SplitEndpoint(ep, n.Scheme, n.Address) || n.Scheme != "http") continue;
      if (inst.Metadata) n.Metadata = *inst.Metadata;
      nodes.push_back(std::move(n));
      break;
    }
  }
  // Keeps the first 25 in list order, before Send applies the node filter.
  if (nodes.size() > 25) nodes.resize(25);
  std::lock_guard lk(mu_);
  nodes_ = std::move(nodes);
}

::errors::Result<RestReply> RestClient::Do(const ctx::Context& c, RestRequest req) { return chain_(c, req); }

::errors::Result<RestReply> RestClient::Send(const ctx::Context& c, RestRequest& req) {
  static CurlInit init;
  std::vector<filter::Node> passing;
  {
    // Copies the passing nodes so that Update can replace the list while the request runs.
    std::lock_guard lk(mu_);
    for (const auto& n : nodes_) {
      if (filter::Passes(filter_, n)) passing.push_back(n);
    }
  }
  if (passing.empty()) {
    auto e = std::make_shared<::errors::ResponseError>();
    e->StatusCode = 503;
    e->Message = fmt::format("no instance of {} available", service_);
    return ::errors::Fail(e);
  }
  // Round robin over the nodes passing now: with three of them, counts 0, 1, 2, 3 pick 0, 1, 2, 0.
  const auto& node = passing[next_.fetch_add(1, std::memory_order_relaxed) % passing.size()];

  auto limit = std::chrono::milliseconds(cfg_.Timeout * 1000);
  if (auto left = c.Remaining()) {
    // Rounds down, so less than a millisecond left counts as expired, even if the context has not
    // recorded an error yet. With a 2 s timeout and 1500 ms left, the limit is 1500 ms.
    auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(*left);
    if (ms.count() <= 0) return ::errors::Fail(c.Err() ? c.Err() : ctx::DeadlineExceeded);
    limit = std::min(limit, ms);
  }
  if (auto err = c.Err()) return ::errors::Fail(err);

  CURL* h = curl_easy_init();
  if (!h) return ::errors::Fail(::errors::New("rest: cannot create a request"));
  std::string url = "http://" + node.Address + (req.path.starts_with('/') ? "" : "/") + req.path;
  RestReply reply;
  curl_slist* hdrs = nullptr;
  for (const auto& [k, v] : req.headers) hdrs = curl_slist_append(hdrs, (k + ": " + v).c_str());
  // A name without a value stops libcurl from adding "Expect: 100-continue" and waiting for the
  // server's go-ahead on larger bodies.
  hdrs = curl_slist_append(hdrs, "Expect:");
  curl_easy_setopt(h, CURLOPT_URL, url.c_str());
  curl_easy_setopt(h, CURLOPT_CUSTOMREQUEST, req.method.c_str());
  // These methods send a body even when it is empty. libcurl does not copy it, so req.body must
  // stay unchanged until the transfer ends; the explicit size lets it contain zero bytes.
  if (!req.body.empty() || req.method == "POST" || req.method == "PUT" || req.method == "PATCH") {
    curl_easy_setopt(h, CURLOPT_POSTFIELDS, req.body.data());
    curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(req.body.size()));
  }
  // Without this libcurl would wait for a body that a HEAD answer never has.
  if (req.method == "HEAD") curl_easy_setopt(h, CURLOPT_NOBODY, 1L);
  curl_easy_setopt(h, CURLOPT_HTTPHEADER, hdrs);
  // Zero would mean no limit to libcurl, so the least value is 1 ms.
  curl_easy_setopt(h, CURLOPT_TIMEOUT_MS, static_cast<long>(std::max<int64_t>(limit.count(), 1)));
  // Keeps libcurl from using signals for timeouts, which does not suit a process with several
  // threads.
  curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, OnBody);
  curl_easy_setopt(h, CURLOPT_WRITEDATA, &reply.body);
  curl_easy_setopt(h, CURLOPT_HEADERFUNCTION, OnHeader);
  curl_easy_setopt(h, CURLOPT_HEADERDATA, &reply.headers);
  // a cancelled context ends the transfer
  curl_easy_setopt(h, CURLOPT_NOPROGRESS, 0L);
  curl_easy_setopt(h, CURLOPT_XFERINFODATA, &c);
  // The plus sign turns the lambda into the plain function pointer that this variadic call needs.
  // Returning 1 ends the transfer with CURLE_ABORTED_BY_CALLBACK.
  curl_easy_setopt(
      h, CURLOPT_XFERINFOFUNCTION, +[](void* ud, curl_off_t, curl_off_t, curl_off_t, curl_off_t) -> int {
        return static_cast<const ctx::Context*>(ud)->Done() ? 1 : 0;
      });
  CURLcode rc = curl_easy_perform(h);
  long status = 0;
  curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &status);
  // The header list must outlive the transfer, so it is freed only now, on success and failure
  // alike.
  curl_slist_free_all(hdrs);
  curl_easy_cleanup(h);
  if (rc != CURLE_OK) {
    if (rc == CURLE_ABORTED_BY_CALLBACK && c.Err()) return ::errors::Fail(c.Err());
    // Covers both limits: the configured timeout and the caller's deadline give the same error.
    if (rc == CURLE_OPERATION_TIMEDOUT) return ::errors::Fail(ctx::DeadlineExceeded);
    return ::errors::Fail(::errors::Errorf("rest {} {}: {}", req.method, url, curl_easy_strerror(rc)));
  }
  reply.status = static_cast<int>(status);
  // the error decoder: anything outside 200-299 is the platform's error body
  if (reply.status < 200 || reply.status > 299)
    return ::errors::Fail(apiclient::errors::ParseBody(reply.status, reply.body));
  return reply;
}

::errors::Error RestClient::Close() {
  // Declared outside the lock's block, so the watch is destroyed after mu_ is released; a running
  // Update may need that mutex. The node list stays.
  std::unique_ptr<InstanceWatch> w;
  {
    std::lock_guard lk(mu_);
    w = std::move(watch_);
  }
  return nullptr;
}

::errors::Result<std::shared_ptr<RestClient>> CreateRestConn(const std::string& service, const config::Config& cfg,
                                                             std::shared_ptr<const Registry> registry,
                                                             std::vector<RestMiddleware> mws) {
  config::Config copy = cfg;
  if (copy.Timeout == 0) copy.Timeout = 60;
  logger::Infof("http create conn,serviceName: {} config: {}", service, config::Masked(copy));
  if (!registry) return ::errors::Fail(::errors::New("discovery: no registry"));
  auto rc = std::make_shared<RestClient>(service, copy, std::move(mws));
  // The client owns the watch and the watch owns the callback, so a strong pointer here would keep
  // all of them alive for good.
  std::weak_ptr<RestClient> weak = rc;
  auto watch = registry->Watch(service, std::chrono::seconds(copy.Timeout), [weak](const Instances& list) {
    if (auto c = weak.lock()) c->Update(list);
  });
  if (!watch) return ::errors::Fail(watch.error());
  // Stored without the lock because no caller has the client yet, and the callback touches only
  // the node list.
  rc->watch_ = std::move(*watch);
  return rc;
}

}  // namespace apiclient::conn

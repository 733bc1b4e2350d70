// One HTTP exchange as route code sees it: the request (method, path, parameters, query, headers, body,
// context), the answer being built, the handler chain and a small map of per-request values. The server
// fills it and writes the answer out; nothing here depends on the transport.
#pragma once

#include <any>
#include <exception>
#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "ctx/context.h"

namespace service::httpx {

class Request;
using HandlerFunc = std::function<void(Request&)>;
using HandlersChain = std::vector<HandlerFunc>;

// Header fields: names compared without regard to case, order of arrival kept.
class Headers {
 public:
  struct Field {
    std::string name;
    std::string value;
  };
  // The first value of the field, or empty.
  std::string Get(std::string_view name) const;
  // The same without a copy; valid until the headers change.
  std::string_view View(std::string_view name) const;
  std::vector<std::string> Values(std::string_view name) const;
  bool Has(std::string_view name) const;
  // Replaces every value of the field.
  void Set(std::string name, std::string value);
  void Add(std::string name, std::string value);
  void Del(std::string_view name);
  void Reserve(size_t n) { fields_.reserve(n); }
  const std::vector<Field>& All() const { return fields_; }

 private:
  std::vector<Field> fields_;
};

// Query parameters, each with its values in order.
using QueryValues = std::map<std::string, std::vector<std::string>>;
// Parses "a=1&b=x+y&a=2" (percent-decoding, "+" as blank).
QueryValues ParseQuery(std::string_view raw);
// Percent-decoding; "+" becomes a blank when plus_is_space.
std::string Unescape(std::string_view s, bool plus_is_space);
// Percent-encoding of a decoded path for a URL: every byte but the letters, digits, "/" and the
// characters a path segment may carry as they are ("-._~!$&'()*+,;=:@").
std::string EscapePath(std::string_view path);

class Request {
 public:
  Request() = default;
  Request(const Request&) = delete;
  Request& operator=(const Request&) = delete;
  ~Request();

  // --- the request
  std::string Method;      // upper case
  std::string Path;        // decoded URL path
  std::string RawQuery;    // text after "?", undecoded
  std::string Host;        // the "Host" header
  std::string RemoteAddr;  // peer address "ip:port"
  Headers Header;
  std::string Body;
  ctx::Context Ctx;  // ends at the server's time limit or when the client goes away

  // Path parameter of the matched route (":id" or "*any"), empty when absent.
  std::string Param(std::string_view name) const;
  std::vector<std::pair<std::string, std::string>> Params;
  // The matched route pattern ("/driver/instance/:id"), empty for the no-route answer.
  std::string FullPath;

  // First value of a query parameter, or empty.
  std::string Query(std::string_view key) const;
  bool HasQuery(std::string_view key) const;
  const QueryValues& QueryAll() const;

  // --- the answer
  int Status = 200;
  Headers ResponseHeader;
  std::string ResponseBody;
  // Sets the status, the content type and the body.
  void Write(int status, std::string_view content_type, std::string body);
  bool Written() const { return written_; }

  // --- the chain
  // Runs the remaining handlers; handlers that do not call it are followed by the next one anyway.
  void Next();
  // Stops the remaining handlers (those already running finish their own code).
  void Abort();
  bool IsAborted() const;
  void SetHandlers(std::shared_ptr<const HandlersChain> h);

  // --- per-request values
  void Set(std::string_view key, std::any value);
  const std::any* Get(std::string_view key) const;
  template <class T>
  const T* Value(std::string_view key) const {
    const std::any* a = Get(key);
    return a ? std::any_cast<T>(a) : nullptr;
  }

  // Runs just before the answer is written, in registration order (compression, for example).
  void OnWrite(std::function<void(Request&)> f);

  // --- answering later
  // A handler that answers from another thread takes a Responder: the answer is written once the
  // chain has returned and Done was called (or the Responder dropped, which answers 500 when nothing
  // was written).
  class Responder {
   public:
    explicit Responder(std::shared_ptr<Request> r) : req_(std::move(r)) {}
    Responder(const Responder&) = delete;
    Responder& operator=(const Responder&) = delete;
    ~Responder();
    Request& Req() { return *req_; }
    void Done();

   private:
    std::shared_ptr<Request> req_;
    bool done_ = false;
  };
  // Only for requests owned by a shared_ptr (the server's are).
  std::shared_ptr<Responder> Detach();
  bool Detached() const { return detached_; }

  // --- pausing the chain
  // A middleware that waits for something (a reply from another service) without holding a thread
  // suspends the chain and returns; Resume runs `then` and the rest of the chain, on the thread the
  // route runs on. Dropping the Resumer without resuming answers 500.
  class Resumer {
   public:
    explicit Resumer(std::shared_ptr<Request> r) : req_(std::move(r)) {}
    Resumer(const Resumer&) = delete;
    Resumer& operator=(const Resumer&) = delete;
    ~Resumer();
    // Once; from any thread, also before the suspending handler has returned.
    void Resume(HandlerFunc then);

   private:
    std::shared_ptr<Request> req_;
    bool resumed_ = false;
  };
  // Must be the handler's last act on the request. Null for requests not owned by a shared_ptr, and
  // for a second suspension within one run of the chain.
  std::shared_ptr<Resumer> Suspend();
  // Handles an exception thrown by a resumed part of the chain (the recovery middleware sets it).
  void SetRecover(void (*recover)(Request&, std::exception_ptr)) { recover_ = recover; }

  // --- for the server
  void SetSelf(std::weak_ptr<Request> self) { self_ = std::move(self); }
  // How a resumed chain is continued (a worker pool); without one it goes on where Resume was called.
  using Executor = std::function<void(std::shared_ptr<Request>)>;
  void SetResumeExecutor(std::shared_ptr<const Executor> e) { resume_executor_ = std::move(e); }
  void SetSink(std::function<void(Request&)> sink) { sink_ = std::move(sink); }
  // Fills in the rest of the request (headers, body, context, sink) on the thread that first runs the
  // chain or writes the answer, so that what it allocates is used and freed on one thread.
  void SetPrepare(std::function<void(Request&)> prepare) { prepare_ = std::move(prepare); }
  // How the transport answers a request whose chain cannot be handed to a worker, to start or to go on
  // after a suspension; TurnAway runs it (once) instead of the chain.
  void SetTurnAway(std::function<void()> turn_away) { turn_away_ = std::move(turn_away); }
  void TurnAway();
  // Runs the chain from its start, then writes the answer unless a Responder holds it.
  void Run();
  // Writes the answer once (later calls do nothing).
  void Finish();

 private:
  void Release();  // one of the (chain, responder) holders is done
  void RunChain();
  void Prepare();

  std::shared_ptr<const HandlersChain> handlers_;
  // atomic: a Responder's thread may stop the chain (an answer aborts it) while the chain unwinds
  std::atomic<int64_t> index_{-1};
  bool written_ = false;
  bool detached_ = false;
  std::atomic<int> holders_{1};
  std::atomic<bool> finished_{false};
  mutable bool query_parsed_ = false;
  mutable QueryValues query_;
  std::vector<std::pair<std::string, std::any>> values_;  // a few keys
  std::vector<std::function<void(Request&)>> on_write_;
  std::function<void(Request&)> sink_;
  std::function<void(Request&)> prepare_;
  std::function<void()> turn_away_;
  std::weak_ptr<Request> self_;
  std::weak_ptr<Responder> responder_;
  // suspension: the handler to go on after, the gate both the unwinding chain and Resume pass
  int64_t resume_index_ = -1;
  bool suspended_ = false;
  bool resuming_ = false;
  std::atomic<int> resume_gate_{0};
  HandlerFunc resume_then_;
  std::shared_ptr<const Executor> resume_executor_;
  void (*recover_)(Request&, std::exception_ptr) = nullptr;
};

}  // namespace service::httpx

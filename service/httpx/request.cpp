/*
 * Carries one HTTP request through a chain of handlers and hands the response to a sink. Run
 * drives the chain through Next, with index_ as the shared cursor that Abort and Suspend push past
 * the end. A suspended chain goes on once Run has unwound and Resume was called; resume_gate_
 * decides which of the two continues it. Finish runs when the last holder counted in holders_ is
 * released, so a detached Responder can answer after the chain has ended.
 */
#include "service/httpx/request.h"

#include <algorithm>
#include <limits>

namespace service::httpx {

namespace {

bool EqualFold(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    char x = a[i], y = b[i];
    if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
    if (y >= 'A' && y <= 'Z') y = static_cast<char>(y - 'A' + 'a');
    if (x != y) return false;
  }
  return true;
}

int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Half the maximum leaves room for the increments Next still makes after Abort, without overflow
// and without falling below the IsAborted limit.
constexpr int64_t kAborted = std::numeric_limits<int64_t>::max() / 2;
// Past every chain's end, so the loops of the handlers still unwinding stop, but not aborted.
constexpr int64_t kSuspended = kAborted / 2;

}  // namespace

std::string Headers::Get(std::string_view name) const { return std::string(View(name)); }

// An absent field and an empty one look the same here. The view refers to the stored value, so do
// not keep it across header changes.
std::string_view Headers::View(std::string_view name) const {
  for (const auto& f : fields_) {
    if (EqualFold(f.name, name)) return f.value;
  }
  return {};
}

std::vector<std::string> Headers::Values(std::string_view name) const {
  std::vector<std::string> out;
  for (const auto& f : fields_) {
    if (EqualFold(f.name, name)) out.push_back(f.value);
  }
  return out;
}

bool Headers::Has(std::string_view name) const {
  return std::any_of(fields_.begin(), fields_.end(), [&](const Field& f) { return EqualFold(f.name, name); });
}

void Headers::Set(std::string name, std::string value) {
  Del(name);
  fields_.push_back({std::move(name), std::move(value)});
}

void Headers::Add(std::string name, std::string value) { fields_.push_back({std::move(name), std::move(value)}); }

void Headers::Del(std::string_view name) {
  std::erase_if(fields_, [&](const Field& f) { return EqualFold(f.name, name); });
}

// Malformed escapes such as "%4" and "%zz" come out unchanged. "%2B" gives a plus sign even with
// plus_is_space, as decoded bytes skip the replacement.
std::string Unescape(std::string_view s, bool plus_is_space) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size(); ++i) {
    char c = s[i];
    if (c == '%' && i + 2 < s.size()) {
      int hi = HexValue(s[i + 1]), lo = HexValue(s[i + 2]);
      if (hi >= 0 && lo >= 0) {
        out.push_back(static_cast<char>(hi * 16 + lo));
        i += 2;
        continue;
      }
    }
    out.push_back(plus_is_space && c == '+' ? ' ' : c);
  }
  return out;
}

// Expects an unescaped path: "%" is not among the kept characters, so "%20" would become "%2520".
std::string EscapePath(std::string_view path) {
  static constexpr std::string_view kKept = "/-._~!$&'()*+,;=:@";
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(path.size());
  for (char c : path) {
    auto u = static_cast<unsigned char>(c);
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
        kKept.find(c) != std::string_view::npos) {
      out.push_back(c);
    } else {
      out.push_back('%');
      out.push_back(kHex[u >> 4]);
      out.push_back(kHex[u & 15]);
    }
  }
  return out;
}

// Splits before decoding, so an escaped "&" stays inside its value. "a=1&a=2&b" gives a the values
// 1 and 2 and b one empty value.
QueryValues ParseQuery(std::string_view raw) {
  QueryValues q;
  while (!raw.empty()) {
    size_t amp = raw.find('&');
    std::string_view part = raw.substr(0, amp);
    raw = amp == std::string_view::npos ? std::string_view() : raw.substr(amp + 1);
    if (part.empty()) continue;
    size_t eq = part.find('=');
    std::string key = Unescape(part.substr(0, eq), true);
    std::string val = eq == std::string_view::npos ? std::string() : Unescape(part.substr(eq + 1), true);
    q[std::move(key)].push_back(std::move(val));
  }
  return q;
}

Request::~Request() = default;

std::string Request::Param(std::string_view name) const {
  for (const auto& [k, v] : Params) {
    if (k == name) return v;
  }
  return {};
}

// Parsed on first use and cached; a later change to RawQuery has no effect.
const QueryValues& Request::QueryAll() const {
  if (!query_parsed_) {
    query_ = ParseQuery(RawQuery);
    query_parsed_ = true;
  }
  return query_;
}

std::string Request::Query(std::string_view key) const {
  const auto& q = QueryAll();
  auto it = q.find(std::string(key));
  return it == q.end() || it->second.empty() ? std::string() : it->second.front();
}

bool Request::HasQuery(std::string_view key) const { return QueryAll().contains(std::string(key)); }

// Only records the response, which Finish passes on; a second call replaces the status and body of
// the first.
void Request::Write(int status, std::string_view content_type, std::string body) {
  Status = status;
  if (!content_type.empty()) ResponseHeader.Set("Content-Type", std::string(content_type));
  ResponseBody = std::move(body);
  written_ = true;
}

void Request::SetHandlers(std::shared_ptr<const HandlersChain> h) {
  handlers_ = std::move(h);
  index_.store(-1, std::memory_order_relaxed);
}

// A handler may call Next itself to run the rest inside its own call. With three handlers, handler
// 0 doing so runs 1 and 2 and leaves index_ at 3; the outer loop then gets 4 and stops.
void Request::Next() {
  if (!handlers_) return;
  const auto size = static_cast<int64_t>(handlers_->size());
  for (int64_t i = index_.fetch_add(1, std::memory_order_relaxed) + 1; i < size;
       i = index_.fetch_add(1, std::memory_order_relaxed) + 1) {
    (*handlers_)[static_cast<size_t>(i)](*this);
  }
}

void Request::Abort() { index_.store(kAborted, std::memory_order_relaxed); }

bool Request::IsAborted() const { return index_.load(std::memory_order_relaxed) >= kAborted; }

void Request::Set(std::string_view key, std::any value) {
  for (auto& [k, v] : values_) {
    if (k == key) {
      v = std::move(value);
      return;
    }
  }
  values_.emplace_back(std::string(key), std::move(value));
}

const std::any* Request::Get(std::string_view key) const {
  for (const auto& [k, v] : values_) {
    if (k == key) return &v;
  }
  return nullptr;
}

void Request::OnWrite(std::function<void(Request&)> f) { on_write_.push_back(std::move(f)); }

// The extra holder keeps Finish back until the Responder is done, and the Responder's shared
// pointer keeps the request alive. While one Responder lives, further calls return the same one.
std::shared_ptr<Request::Responder> Request::Detach() {
  if (auto r = responder_.lock()) return r;
  auto self = self_.lock();
  if (!self || detached_) return nullptr;  // a dropped Responder has answered already
  detached_ = true;
  holders_.fetch_add(1);
  auto r = std::make_shared<Responder>(std::move(self));
  responder_ = r;
  return r;
}

Request::Responder::~Responder() {
  if (!done_) {
    if (!req_->Written()) req_->Write(500, "text/plain; charset=utf-8", "no answer");
    Done();
  }
}

void Request::Responder::Done() {
  // A second release would take away another holder's count and could finish the request early.
  if (done_) return;
  done_ = true;
  req_->Release();
}

// Suspending in handler 1 saves 1 and moves index_ past the end; RunChain later restores 1, so
// Next goes on with handler 2. The gate starts at 2, one count for the unwinding chain and one for
// Resume.
std::shared_ptr<Request::Resumer> Request::Suspend() {
  if (suspended_) return nullptr;
  auto self = self_.lock();
  if (!self) return nullptr;
  suspended_ = true;
  resume_index_ = index_.load(std::memory_order_relaxed);
  index_.store(kSuspended, std::memory_order_relaxed);
  resume_gate_.store(2, std::memory_order_relaxed);
  return std::make_shared<Resumer>(std::move(self));
}

// A dropped Resumer still has to resume, or Run would not get to its Release and the request would
// stay open.
Request::Resumer::~Resumer() {
  if (!resumed_) {
    Resume([](Request& r) {
      if (!r.Written()) r.Write(500, "text/plain; charset=utf-8", "no answer");
      r.Abort();
    });
  }
}

void Request::Resumer::Resume(HandlerFunc then) {
  if (resumed_) return;
  resumed_ = true;
  Request& r = *req_;
  // Both fields are set before the gate is lowered, whose acquire-release order makes them visible
  // to the thread that goes on.
  r.resume_then_ = std::move(then);
  r.resuming_ = true;
  if (r.resume_gate_.fetch_sub(1, std::memory_order_acq_rel) != 1) return;  // the chain still unwinds
  if (r.resume_executor_ && *r.resume_executor_) {
    (*r.resume_executor_)(req_);
  } else {
    r.Run();
  }
}

void Request::RunChain() {
  if (!resuming_) {
    Next();
    return;
  }
  resuming_ = false;
  index_.store(resume_index_, std::memory_order_relaxed);
  // Moved out first, as the handler may suspend again and a new Resume would then overwrite the
  // member while it runs.
  HandlerFunc then = std::move(resume_then_);
  resume_then_ = nullptr;
  auto go_on = [&] {
    if (then) then(*this);
    if (!IsAborted()) Next();
  };
  // the handlers that caught exceptions around the suspended one have returned long ago
  if (!recover_) {
    go_on();
    return;
  }
  try {
    go_on();
  } catch (...) {
    recover_(*this, std::current_exception());
  }
}

// Runs the hook at most once, though Run and Finish both call this and Run is entered again after
// a resumption.
void Request::Prepare() {
  if (!prepare_) return;
  auto p = std::move(prepare_);
  prepare_ = nullptr;
  p(*this);
}

void Request::Run() {
  Prepare();
  while (true) {
    RunChain();
    if (!suspended_) break;
    // Cleared before the gate is lowered, since afterwards Resume may already be running the
    // request on another thread.
    suspended_ = false;
    // the last of the two (this unwound chain, Resume) goes on
    if (resume_gate_.fetch_sub(1, std::memory_order_acq_rel) != 1) return;
  }
  Release();
}

void Request::TurnAway() {
  auto f = std::move(turn_away_);
  turn_away_ = nullptr;
  if (f) f();
}

void Request::Release() {
  if (holders_.fetch_sub(1) == 1) Finish();
}

void Request::Finish() {
  if (finished_.exchange(true)) return;
  Prepare();
  // The hooks come before the sink so that they can still change the response.
  for (auto& f : on_write_) f(*this);
  if (sink_) sink_(*this);
}

}  // namespace service::httpx

#include "service/middleware/http1.h"

#include <algorithm>
#include <cctype>
#include <cstdint>
#include <cstring>
#include <limits>

#include <boost/beast/http/basic_parser.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/status.hpp>
#include <fmt/format.h>

namespace service::middleware {

namespace http = boost::beast::http;
using boost::beast::error_code;
using boost::beast::string_view;

namespace {

bool IsTokenChar(char c) {
  if (c >= '0' && c <= '9') return true;
  if ((c | 0x20) >= 'a' && (c | 0x20) <= 'z') return true;
  return c != 0 && std::string_view("!#$%&'*+-.^_`|~").find(c) != std::string_view::npos;
}

bool EqualsNoCase(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    if (std::tolower(static_cast<unsigned char>(a[i])) != std::tolower(static_cast<unsigned char>(b[i]))) return false;
  }
  return true;
}

std::string_view Trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

// The refusal a Transfer-Encoding value calls for, 0 when the body is chunked and nothing else: a last
// coding other than chunked leaves the length unknown (400), as does chunked applied twice; other
// codings before it are not understood here (501).
int CodingRefusal(std::string_view value) {
  std::vector<std::string_view> codings;
  while (!value.empty()) {
    size_t comma = value.find(',');
    std::string_view c = Trim(value.substr(0, comma));
    if (!c.empty()) codings.push_back(c);
    value = comma == std::string_view::npos ? std::string_view() : value.substr(comma + 1);
  }
  if (codings.empty() || !EqualsNoCase(codings.back(), "chunked")) return 400;
  codings.pop_back();
  for (std::string_view c : codings) {
    if (EqualsNoCase(c, "chunked")) return 400;
  }
  return codings.empty() ? 0 : 501;
}

}  // namespace

// Beast's request parser with the framing rules that it leaves to the application: one Host (none is
// allowed before HTTP/1.1), one Content-Length of digits only, one Transfer-Encoding ending in
// chunked (none in HTTP/1.0), a version 1.x, a target within the limit and chunk extensions within
// theirs. Beast itself refuses a Content-Length with a Transfer-Encoding, bare CR or LF, NUL and other
// control characters in a head, and bad chunks.
class RequestReader::Parser final : public http::basic_parser<true> {
 public:
  explicit Parser(RequestReader& r) : r_(r) {
    header_limit(static_cast<uint32_t>(std::min<size_t>(r.limits_.Head, std::numeric_limits<uint32_t>::max())));
    body_limit(static_cast<uint64_t>(r.limits_.Body));
  }
  int refusal = 0;  // set with the error when a rule of ours refused the head

 private:
  void Refuse(int status, error_code& ec) {
    refusal = status;
    ec = http::error::bad_value;
  }

  void on_request_impl(http::verb, string_view method, string_view target, int version, error_code& ec) override {
    if (version / 10 != 1) return Refuse(400, ec);
    if (target.size() > r_.limits_.Target) return Refuse(414, ec);
    r_.head_.method.assign(method.data(), method.size());
    r_.head_.target.assign(target.data(), target.size());
    r_.head_.minor = version % 10;
  }
  void on_response_impl(int, string_view, int, error_code&) override {}

  void on_field_impl(http::field f, string_view name, string_view value, error_code& ec) override {
    if (header_done_) return;  // trailers: the head is what the request is served by
    std::string_view v(value.data(), value.size());
    switch (f) {
      case http::field::host:
        if (++hosts_ > 1) return Refuse(400, ec);
        break;
      case http::field::content_length:
        if (++lengths_ > 1 || v.empty() ||
            !std::all_of(v.begin(), v.end(), [](char c) { return c >= '0' && c <= '9'; }))
          return Refuse(400, ec);
        break;
      case http::field::transfer_encoding:
        // HTTP/1.0 has no chunked framing: a proxy of that version may read the body otherwise
        if (++codings_ > 1 || r_.head_.minor == 0) return Refuse(400, ec);
        if (int status = CodingRefusal(v)) return Refuse(status, ec);
        break;
      case http::field::expect:
        if (EqualsNoCase(Trim(v), "100-continue")) r_.head_.expect_100 = true;
        break;
      default:
        break;
    }
    r_.head_.fields.Add(std::string(name.data(), name.size()), std::string(v));
  }

  void on_header_impl(error_code& ec) override {
    header_done_ = true;
    if (r_.head_.minor >= 1 && hosts_ == 0) return Refuse(400, ec);
    r_.head_.keep_alive = keep_alive();
    if (r_.head_.minor == 0) r_.head_.expect_100 = false;
  }

  void on_body_init_impl(const boost::optional<uint64_t>& length, error_code&) override {
    // what arrives decides the size; a length that is only announced reserves little
    if (length) r_.body_.reserve(static_cast<size_t>(std::min<uint64_t>(*length, 64 * 1024)));
  }
  size_t on_body_impl(string_view s, error_code&) override {
    r_.body_.append(s.data(), s.size());
    return s.size();
  }
  void on_chunk_header_impl(uint64_t, string_view extensions, error_code& ec) override {
    extensions_ += extensions.size();
    if (extensions_ > r_.limits_.ChunkExtensions) return Refuse(400, ec);
  }
  size_t on_chunk_body_impl(uint64_t, string_view s, error_code&) override {
    r_.body_.append(s.data(), s.size());
    return s.size();
  }
  void on_finish_impl(error_code&) override {}

  RequestReader& r_;
  bool header_done_ = false;
  int hosts_ = 0, lengths_ = 0, codings_ = 0;
  size_t extensions_ = 0;
};

RequestReader::RequestReader(ReadLimits limits) : limits_(limits), parser_(std::make_unique<Parser>(*this)) {}

RequestReader::~RequestReader() = default;

bool RequestReader::Started() const { return parser_->got_some(); }

bool RequestReader::HeadDone() const { return parser_->is_header_done(); }

RequestReader::Step RequestReader::Refuse(int status) {
  refusal_ = status;
  return Step::kRefused;
}

RequestReader::Step RequestReader::Put(std::string_view in, size_t& used) {
  used = 0;
  if (refusal_) return Step::kRefused;
  if (!parser_->got_some()) {
    // empty lines before a request are allowed
    while (used + 1 < in.size() && in[used] == '\r' && in[used + 1] == '\n') used += 2;
    in.remove_prefix(used);
    if (in.empty() || in == "\r") return Step::kNeedMore;
  }
  if (!line_seen_) {
    // a target over the limit is told apart from a long head before the head is complete
    size_t end = std::min(in.size(), limits_.Target + 64);
    if (line_checked_ < end && in.substr(line_checked_, end - line_checked_).find('\n') != std::string_view::npos) {
      line_seen_ = true;
    } else {
      line_checked_ = std::max(line_checked_, end);
      if (in.size() > limits_.Target + 64) return Refuse(414);
    }
  }
  error_code ec;
  size_t n = 0;
  if (!parser_->is_header_done()) {
    if (int status = ScanHead(in)) return Refuse(status);
    // Without the eager option Beast stops at the end of the head, which gives its exact size: its own
    // limit counts the request line only while the head is incomplete.
    n = parser_->put(boost::asio::const_buffer(in.data(), in.size()), ec);
    head_size_ += n;
    if (!ec && parser_->is_header_done()) {
      if (head_size_ > limits_.Head) return Refuse(431);
      parser_->eager(true);
    }
  }
  if (!ec && parser_->is_header_done() && !parser_->is_done()) {
    // Beast 1.74 asserts, where assertions are on, when it reads a final chunk again with fewer than
    // five bytes; a chunked body always ends with at least five ("0\r\n\r\n"), so waiting costs nothing.
    if (!parser_->chunked() || in.size() - n >= 5) {
      n += parser_->put(boost::asio::const_buffer(in.data() + n, in.size() - n), ec);
    }
  }
  used += n;
  if (ec == http::error::need_more || (!ec && !parser_->is_done())) {
    // past the head the parser takes every byte but a chunk's size line or the trailers
    if (parser_->is_header_done() && in.size() - n > limits_.ChunkLine) return Refuse(400);
    return Step::kNeedMore;
  }
  if (ec) {
    if (parser_->refusal) return Refuse(parser_->refusal);
    if (ec == http::error::header_limit) return Refuse(431);
    if (ec == http::error::body_limit) return Refuse(413);
    return Refuse(400);
  }
  return Step::kDone;
}

// Beast joins a folded line (one that begins with a blank or a tab) to the field before it, where a
// front proxy may read a field of its own or a broken line; and it parses a head only once the whole
// head has come. So the lines are looked at here, as they arrive and before Beast sees them: a folded
// line is refused, and a head of more fields than allowed before it is held whole. `in` begins at
// byte head_size_ of the request.
int RequestReader::ScanHead(std::string_view in) {
  if (head_end_seen_) return 0;
  size_t at = scanned_ - head_size_;
  while (at < in.size()) {
    if (line_start_) {
      char c = in[at];
      if (c == ' ' || c == '\t') return 400;
      if (c == '\r') {  // the empty line that ends the head
        head_end_seen_ = true;
        head_.fields.Reserve(fields_);
        break;
      }
      if (++fields_ > limits_.Fields) return 431;
      line_start_ = false;
    }
    const void* lf = std::memchr(in.data() + at, '\n', in.size() - at);
    if (!lf) {
      at = in.size();
      break;
    }
    at = static_cast<size_t>(static_cast<const char*>(lf) - in.data()) + 1;
    line_start_ = true;
  }
  scanned_ = head_size_ + at;
  return 0;
}

void RequestReader::Next() {
  parser_ = std::make_unique<Parser>(*this);
  head_ = RequestHead();
  body_.clear();
  line_checked_ = 0;
  line_seen_ = false;
  head_size_ = 0;
  scanned_ = 0;
  fields_ = 0;
  line_start_ = false;
  head_end_seen_ = false;
}

bool FormatAnswerHead(int minor, int status, const service::httpx::Headers& fields, std::string& head, bool& close) {
  close = false;
  fmt::format_to(std::back_inserter(head), "HTTP/1.{} {} {}\r\n", minor, status, Reason(status));
  for (const auto& f : fields.All()) {
    if (f.name.empty() || !std::all_of(f.name.begin(), f.name.end(), IsTokenChar)) return false;
    if (f.value.find_first_of(std::string_view("\r\n\0", 3)) != std::string::npos) return false;
    if (EqualsNoCase(f.name, "Content-Length")) continue;  // the transport sets it
    if (EqualsNoCase(f.name, "Connection")) {
      close = close || HasToken(f.value, "close");
      continue;
    }
    head.append(f.name).append(": ").append(f.value).append("\r\n");
  }
  return true;
}

bool HasToken(std::string_view list, std::string_view token) {
  while (!list.empty()) {
    size_t comma = list.find(',');
    if (EqualsNoCase(Trim(list.substr(0, comma)), token)) return true;
    if (comma == std::string_view::npos) break;
    list.remove_prefix(comma + 1);
  }
  return false;
}

std::string_view Reason(int status) {
  auto known = http::int_to_status(static_cast<unsigned>(status));
  if (known == http::status::unknown) return "Status";
  string_view r = http::obsolete_reason(known);
  return {r.data(), r.size()};
}

}  // namespace service::middleware

// Raw bytes from a client read by the transport's request reader as pipelined requests: all at once,
// in pieces and a byte at a time they give the same requests; what is kept of a
// request is well formed (no CR, LF or NUL in a field, one Host, a body within the limit) and what
// waits for more stays within the limits. The first byte picks the pieces. An answer head holds only
// its own lines, whatever value a field is given.
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "service/middleware/http1.h"
#include "testkit/fuzz/fuzz.h"

namespace service::middleware {
namespace {

// Small limits, so that the fuzzer reaches them; but what a chunk's size line or the trailers may hold
// while they wait for their end is a bound on memory that depends on how the bytes arrive, so it is
// left out of reach here.
constexpr ReadLimits kLimits{64, 1024, 4096, 1 << 20, 16, 64};

bool NoLineBreaks(const std::string& s) { return s.find_first_of(std::string_view("\r\n\0", 3)) == std::string::npos; }

// What the reader gave for one request, checked, as text.
std::string Describe(RequestReader& r) {
  RequestHead& h = r.Head();
  FUZZ_CHECK(!h.method.empty() && NoLineBreaks(h.method) && h.method.find(' ') == std::string::npos, h.method);
  FUZZ_CHECK(!h.target.empty() && h.target.size() <= kLimits.Target && NoLineBreaks(h.target), h.target);
  FUZZ_CHECK(h.minor >= 0 && h.minor <= 9, std::to_string(h.minor));
  FUZZ_CHECK(r.Body().size() <= kLimits.Body, std::to_string(r.Body().size()));
  int hosts = 0;
  std::string out =
      fmt::format("{} {} 1.{} keep={} expect={}\n", h.method, h.target, h.minor, h.keep_alive, h.expect_100);
  for (const auto& [name, value] : h.fields.All()) {
    FUZZ_CHECK(!name.empty() && NoLineBreaks(name) && name.find_first_of(" \t:") == std::string::npos, name);
    FUZZ_CHECK(NoLineBreaks(value), value);
    if (name.size() == 4 && (name[0] | 0x20) == 'h' && (name[1] | 0x20) == 'o' && (name[2] | 0x20) == 's' &&
        (name[3] | 0x20) == 't') {
      ++hosts;
    }
    out += name + ": " + value + "\n";
  }
  FUZZ_CHECK(hosts <= 1 && (hosts == 1 || h.minor == 0), out);
  return out + "body " + r.Body() + "\n";
}

struct Outcome {
  std::vector<std::string> requests;
  int refusal = 0;
};

// Feeds `in` in pieces of the given sizes (the last piece takes the rest), as the connection does: the
// bytes not taken yet come again with those that arrived since.
Outcome Read(std::string_view in, const std::vector<size_t>& pieces) {
  RequestReader r(kLimits);
  Outcome out;
  std::string buf;
  size_t used = 0, at = 0;
  for (size_t i = 0; at < in.size() || i == 0; ++i) {
    size_t n = i < pieces.size() ? std::min(pieces[i], in.size() - at) : in.size() - at;
    buf.append(in.substr(at, n));
    at += n;
    for (;;) {
      size_t took = 0;
      auto step = r.Put(std::string_view(buf).substr(used), took);
      FUZZ_CHECK(took <= buf.size() - used, fmt::format("took {} of {}", took, buf.size() - used));
      used += took;
      if (step == RequestReader::Step::kRefused) {
        out.refusal = r.Refusal();
        FUZZ_CHECK(
            out.refusal == 400 || out.refusal == 413 || out.refusal == 414 || out.refusal == 431 || out.refusal == 501,
            std::to_string(out.refusal));
        return out;
      }
      if (step == RequestReader::Step::kNeedMore) {
        size_t waiting = buf.size() - used;
        FUZZ_CHECK(waiting <= (r.HeadDone() ? kLimits.ChunkLine : kLimits.Head), std::to_string(waiting));
        break;
      }
      out.requests.push_back(Describe(r));
      r.Next();
    }
    if (used > 4096) {
      buf.erase(0, used);
      used = 0;
    }
  }
  return out;
}

void Same(const Outcome& a, const Outcome& b, const char* how) {
  // Which rule refuses first, and whether a bad head is refused before its end has arrived, depend on
  // how much has come (Beast looks at the first bytes it is given at once, later ones only with the
  // head's end): a refusal on one side may be a wait for more on the other. Never may one side serve a
  // request that the other refuses or reads otherwise.
  FUZZ_CHECK(a.requests == b.requests,
             fmt::format("{}: {} and {} requests (refused {} and {})\n{}", how, a.requests.size(), b.requests.size(),
                         a.refusal, b.refusal, fmt::join(a.requests, "--\n")));
}

void AnswerHeads(std::string_view in) {
  service::httpx::Headers fields;
  size_t half = in.size() / 2;
  fields.Add(std::string(in.substr(0, half)), std::string(in.substr(half)));
  fields.Add("X-Plain", std::string(in));
  std::string head;
  bool close = false;
  if (!FormatAnswerHead(1, 200, fields, head, close)) return;
  // each line ends in CRLF, and there are only the status line and the fields' lines
  size_t lines = 0;
  for (size_t i = 0; i < head.size(); ++i) {
    FUZZ_CHECK(head[i] != '\0', head);
    if (head[i] == '\r') FUZZ_CHECK(i + 1 < head.size() && head[i + 1] == '\n', head);
    if (head[i] == '\n') {
      FUZZ_CHECK(i > 0 && head[i - 1] == '\r', head);
      ++lines;
    }
  }
  FUZZ_CHECK(lines <= 3, head);
}

void Run(std::string_view in) {
  if (in.empty()) return;
  uint32_t seed = static_cast<uint8_t>(in.front());
  in.remove_prefix(1);
  Outcome whole = Read(in, {});
  std::vector<size_t> pieces;
  for (size_t total = 0; total < in.size();) {
    seed = seed * 1103515245 + 12345;
    size_t n = 1 + (seed >> 16) % 97;
    pieces.push_back(n);
    total += n;
  }
  Same(whole, Read(in, pieces), "in pieces");
  if (in.size() <= 2048) Same(whole, Read(in, std::vector<size_t>(in.size(), 1)), "a byte at a time");
  AnswerHeads(in.substr(0, 256));
}

}  // namespace
}  // namespace service::middleware

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  service::middleware::Run(testkit::fuzz::Text(data, size));
  return 0;
}

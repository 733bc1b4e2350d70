/*
 * Checks what RequestReader makes of raw bytes by turning its results into text that can be
 * compared. Read plays the connection: it keeps the bytes not yet taken, calls Put until the
 * reader waits or refuses, and has Describe render each finished request before Next clears it.
 * The Verdict gathered that way is compared with the one the table expects. The limits are small,
 * so short literals are enough to cross them.
 */
#include "service/middleware/http1.h"

#include <string>
#include <string_view>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

namespace service::middleware {
namespace {

// What the reader made of some bytes: the requests it read, as text, and its refusal (0: it waits for
// more).
struct Verdict {
  std::vector<std::string> requests;
  int refusal = 0;
  bool operator==(const Verdict&) const = default;
};

// GoogleTest finds this by argument-dependent lookup, so it has to stay in the namespace of
// Verdict; a failed comparison then prints the requests as text.
void PrintTo(const Verdict& v, std::ostream* os) {
  *os << fmt::format("{{[{}], refusal {}}}", fmt::join(v.requests, " | "), v.refusal);
}

// Marks appear only for what departs from a plain request: without " close" the connection stays
// open, and an empty body leaves no "body=". Fields are written in the order All() yields them, so
// their order is compared too.
std::string Describe(RequestReader& r) {
  const RequestHead& h = r.Head();
  std::string out = fmt::format("{} {} 1.{}", h.method, h.target, h.minor);
  if (!h.keep_alive) out += " close";
  if (h.expect_100) out += " expect";
  for (const auto& f : h.fields.All()) out += fmt::format(" [{}: {}]", f.name, f.value);
  if (!r.Body().empty()) out += " body=" + r.Body();
  return out;
}

// Feeds `in` `piece` bytes at a time (0: all at once) as the connection does: the bytes not taken yet
// come again with those that arrived since.
Verdict Read(std::string_view in, size_t piece, const ReadLimits& limits) {
  RequestReader r(limits);
  Verdict v;
  std::string buf;
  size_t used = 0;
  for (size_t at = 0; at < in.size();) {
    // With piece 0 the first pass takes the whole input and ends the outer loop.
    size_t n = piece == 0 ? in.size() : std::min(piece, in.size() - at);
    buf.append(in.substr(at, n));
    at += n;
    // One piece may complete several pipelined requests. Two whole ones in one piece take three
    // calls of Put: two give kDone, and the third, handed no bytes, gives kNeedMore.
    for (;;) {
      size_t took = 0;
      // The view is made anew from buf for each call, since append may move the buffer.
      auto step = r.Put(std::string_view(buf).substr(used), took);
      used += took;
      if (step == RequestReader::Step::kRefused) {
        v.refusal = r.Refusal();
        // Requests finished before the refusal stay in the verdict; the bytes after it are not
        // fed.
        return v;
      }
      if (step == RequestReader::Step::kNeedMore) break;
      v.requests.push_back(Describe(r));
      r.Next();
    }
  }
  // Running out of input is no refusal: an unfinished head leaves refusal at 0 and adds no
  // request.
  return v;
}

Verdict Served(std::vector<std::string> requests) { return {std::move(requests), 0}; }
Verdict Refused(int status, std::vector<std::string> before = {}) { return {std::move(before), status}; }

// Each head read whole, in pieces of seven bytes and a byte at a time gives the same verdict.
TEST(RequestReader, Verdicts) {
  ReadLimits limits;
  limits.Target = 32;
  limits.Head = 256;
  limits.Body = 16;
  // Host is one of the four, so A, B and C still fit and D is the fifth.
  limits.Fields = 4;
  // Extensions are counted with their semicolon: ";a=1" and ";bcd" make 4 + 4 = 8 bytes and pass,
  // while ";a=1" and ";bcde" make 9 and are refused.
  limits.ChunkExtensions = 8;
  const std::string get = "GET /a HTTP/1.1\r\nHost: x\r\n";
  const std::string post = "POST /p HTTP/1.1\r\nHost: x\r\n";
  struct Case {
    const char* name;
    std::string in;
    Verdict want;
  } cases[] = {
      {"a request", get + "\r\n", Served({"GET /a 1.1 [Host: x]"})},
      {"blank lines before it", "\r\n\r\n" + get + "\r\n", Served({"GET /a 1.1 [Host: x]"})},
      {"fields as they came", get + "X-A:  1 \r\nx-a: 2\r\n\r\n", Served({"GET /a 1.1 [Host: x] [X-A: 1] [x-a: 2]"})},
      {"two pipelined, the second closing", get + "\r\n" + get + "Connection: close\r\n\r\n",
       Served({"GET /a 1.1 [Host: x]", "GET /a 1.1 close [Host: x] [Connection: close]"})},
      {"HTTP/1.0 without Host", "GET /b HTTP/1.0\r\n\r\n", Served({"GET /b 1.0 close"})},
      {"an interim answer asked for", post + "Expect: 100-continue\r\nContent-Length: 2\r\n\r\nab",
       Served({"POST /p 1.1 expect [Host: x] [Expect: 100-continue] [Content-Length: 2] body=ab"})},
      {"a chunked body, its trailers not kept",
       post + "Transfer-Encoding: chunked\r\n\r\n2;a=1\r\nab\r\n0\r\nX-T: t\r\n\r\n",
       Served({"POST /p 1.1 [Host: x] [Transfer-Encoding: chunked] body=ab"})},
      {"an unfinished head", get + "X-A: 1\r\n", Served({})},

      {"no Host", "GET /a HTTP/1.1\r\n\r\n", Refused(400)},
      {"two Hosts", get + "Host: y\r\n\r\n", Refused(400)},
      {"two lengths", post + "Content-Length: 1\r\nContent-Length: 1\r\n\r\na", Refused(400)},
      {"a length with a coding", post + "Content-Length: 1\r\nTransfer-Encoding: chunked\r\n\r\n0\r\n\r\n",
       Refused(400)},
      {"an unknown coding", post + "Transfer-Encoding: gzip, chunked\r\n\r\n0\r\n\r\n", Refused(501)},
      {"a bare LF", get + "X-A: 1\nX-B: 2\r\n\r\n", Refused(400)},
      {"HTTP/2", "GET /a HTTP/2.0\r\nHost: x\r\n\r\n", Refused(400)},
      {"a target over the limit", "GET /" + std::string(100, 'a') + " HTTP/1.1\r\nHost: x\r\n\r\n", Refused(414)},
      {"a head over the limit", get + "X-A: " + std::string(300, 'a') + "\r\n\r\n", Refused(431)},
      {"a body over the limit", post + "Content-Length: 17\r\n\r\n", Refused(413)},
      {"the one after a refused one is never read", get + "Host: y\r\n\r\n" + get + "\r\n", Refused(400)},

      {"as many fields as allowed", get + "A: 1\r\nB: 2\r\nC: 3\r\n\r\n",
       Served({"GET /a 1.1 [Host: x] [A: 1] [B: 2] [C: 3]"})},
      {"one field more", get + "A: 1\r\nB: 2\r\nC: 3\r\nD: 4\r\n\r\n", Refused(431)},
      {"one field more before the head ends", get + "A:\r\nB:\r\nC:\r\nD:\r\n", Refused(431)},
      {"the bound counts each request alone", get + "A: 1\r\nB: 2\r\nC: 3\r\n\r\n" + get + "D: 4\r\n\r\n",
       Served({"GET /a 1.1 [Host: x] [A: 1] [B: 2] [C: 3]", "GET /a 1.1 [Host: x] [D: 4]"})},
      {"trailers are not fields of the head",
       post + "Transfer-Encoding: chunked\r\n\r\n0\r\nA: 1\r\nB: 2\r\nC: 3\r\n\r\n",
       Served({"POST /p 1.1 [Host: x] [Transfer-Encoding: chunked]"})},

      {"a folded line", get + "X-A: 1\r\n 2\r\n\r\n", Refused(400)},
      {"a line folded with a tab", get + "X-A: 1\r\n\t2\r\n\r\n", Refused(400)},
      {"a folded length", post + "Content-Length:\r\n 1\r\n\r\na", Refused(400)},
      {"a folded coding", post + "Transfer-Encoding:\r\n chunked\r\n\r\n0\r\n\r\n", Refused(400)},
      {"a blank at the start of the first field", "GET /a HTTP/1.1\r\n Host: x\r\n\r\n", Refused(400)},
      {"a folded line before the head ends", get + "X-A: 1\r\n 2\r\n", Refused(400)},
      {"blanks within a value", get + "X-A: 1  2\t3\r\n\r\n", Served({"GET /a 1.1 [Host: x] [X-A: 1  2\t3]"})},

      {"chunk extensions up to the bound",
       post + "Transfer-Encoding: chunked\r\n\r\n1;a=1\r\na\r\n1;bcd\r\nb\r\n0\r\n\r\n",
       Served({"POST /p 1.1 [Host: x] [Transfer-Encoding: chunked] body=ab"})},
      {"chunk extensions past it", post + "Transfer-Encoding: chunked\r\n\r\n1;a=1\r\na\r\n1;bcde\r\nb\r\n0\r\n\r\n",
       Refused(400)},
      {"extensions of the last chunk", post + "Transfer-Encoding: chunked\r\n\r\n1;a=1\r\na\r\n0;bcde\r\n\r\n",
       Refused(400)},
      {"the extension bound counts each request alone",
       post + "Transfer-Encoding: chunked\r\n\r\n1;a=123\r\na\r\n0\r\n\r\n" + post +
           "Transfer-Encoding: chunked\r\n\r\n1;a=123\r\nb\r\n0\r\n\r\n",
       Served({"POST /p 1.1 [Host: x] [Transfer-Encoding: chunked] body=a",
               "POST /p 1.1 [Host: x] [Transfer-Encoding: chunked] body=b"})},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(Read(c.in, 0, limits), c.want) << c.name << ": whole";
    EXPECT_EQ(Read(c.in, 7, limits), c.want) << c.name << ": in pieces";
    // Here each CRLF arrives split in two, so a result that hung on where the pieces end would
    // show.
    EXPECT_EQ(Read(c.in, 1, limits), c.want) << c.name << ": a byte at a time";
  }
}

}  // namespace
}  // namespace service::middleware

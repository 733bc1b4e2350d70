// HTTP/1.1 framing of the transport, without sockets: requests read with Boost.Beast's parser (one at a
// time from the front of what has arrived, so pipelined requests wait their turn) with the framing
// rules added on top of it, and the heads of the answers written back.
#pragma once

#include <cstddef>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "service/httpx/request.h"

namespace service::middleware {

// What a client may send: a head over them is answered 414 or 431, a body 413, chunk extensions 400.
struct ReadLimits {
  size_t Target = 64 * 1024;
  size_t Head = (1 << 20) + 4096;
  size_t Body = 64 << 20;
  // what a chunk's size line or the trailers may hold before the parser must have taken them
  size_t ChunkLine = 64 * 1024;
  // Fields in a head: each costs a lookup's step and an allocation, so a head of many tiny fields
  // would cost far more than its size.
  size_t Fields = 256;
  // the extensions of all the chunks of one body together: they are skipped, not counted as body
  size_t ChunkExtensions = 16 * 1024;
};

// One request head as it was read.
struct RequestHead {
  std::string method, target;
  int minor = 1;            // HTTP/1.minor
  bool keep_alive = true;   // the connection stays open after the answer
  bool expect_100 = false;  // "Expect: 100-continue"
  // the fields of the head; those in the trailers of a chunked body are not kept
  service::httpx::Headers fields;
};

// Reads one request after another from the bytes that arrive.
class RequestReader {
 public:
  enum class Step {
    kNeedMore,  // everything given was taken; the request is not complete yet
    kDone,      // a whole request: Head() and Body() hold it
    kRefused,   // the request cannot be served: answer Refusal() and close
  };

  explicit RequestReader(ReadLimits limits = {});
  ~RequestReader();
  RequestReader(const RequestReader&) = delete;
  RequestReader& operator=(const RequestReader&) = delete;

  // Takes what it can of `in`: the bytes not taken yet, followed by those that arrived since (a head is
  // taken whole once it is complete, so after kNeedMore the same bytes come again). Sets how many bytes
  // of `in` it took; after kDone the rest belongs to the next request.
  Step Put(std::string_view in, size_t& used);
  // Whether any byte of the current request has arrived (blank lines before it do not count), and
  // whether its head is complete.
  bool Started() const;
  bool HeadDone() const;
  // The status to refuse with after kRefused: 400, 413, 414, 431 or 501.
  int Refusal() const { return refusal_; }

  RequestHead& Head() { return head_; }
  std::string& Body() { return body_; }
  // Readies the reader for the next request (after kDone).
  void Next();

 private:
  class Parser;
  Step Refuse(int status);
  // The status to refuse the head with (0: none) for what `in` adds to the bytes looked at so far.
  int ScanHead(std::string_view in);

  ReadLimits limits_;
  std::unique_ptr<Parser> parser_;
  RequestHead head_;
  std::string body_;
  int refusal_ = 0;
  size_t line_checked_ = 0;  // bytes searched for the end of the request line
  bool line_seen_ = false;
  size_t head_size_ = 0;  // bytes of the head the parser has taken
  // the head's lines as far as they were looked at (from the request's first byte)
  size_t scanned_ = 0;
  size_t fields_ = 0;
  bool line_start_ = false;  // the byte at scanned_ begins a line
  bool head_end_seen_ = false;
};

// The status line and the fields of an answer, each line ending in CRLF; Content-Length and
// Connection are left out (the transport writes them) and `close` tells whether the fields asked for
// the connection to close. False, with `head` unspecified, when a field name is not a token or a value
// holds CR, LF or NUL: such a head is never written.
bool FormatAnswerHead(int minor, int status, const service::httpx::Headers& fields, std::string& head, bool& close);

// The reason phrase of a status ("Status" for one HTTP does not define).
std::string_view Reason(int status);

// Whether the comma-separated list holds `token` (case-insensitive).
bool HasToken(std::string_view list, std::string_view token);

}  // namespace service::middleware

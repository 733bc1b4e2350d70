/*
 * Runs a loopback HTTP server on one background thread, and decodes URL texts. The constructor
 * listens and starts the thread; Loop accepts a connection, Serve reads one request from it, calls
 * the handler and writes the answer, and Loop closes it. Connections are therefore served strictly
 * one after another, and a slow handler holds up the next. What the handler uses must outlive the
 * Server, whose destructor waits for the thread.
 */
#include "testkit/http/http.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <stdexcept>

#include <fmt/format.h>

namespace testkit::http {

namespace {

std::string Lower(std::string s) {
  std::transform(s.begin(), s.end(), s.begin(), [](unsigned char ch) { return std::tolower(ch); });
  return s;
}

const char* Reason(int status) {
  switch (status) {
    case 200:
      return "OK";
    case 204:
      return "No Content";
    case 205:
      return "Reset Content";
    case 400:
      return "Bad Request";
    case 401:
      return "Unauthorized";
    case 404:
      return "Not Found";
    case 500:
      return "Internal Server Error";
    default:
      return "Status";
  }
}

int Hex(char ch) {
  if (ch >= '0' && ch <= '9') return ch - '0';
  if (ch >= 'a' && ch <= 'f') return ch - 'a' + 10;
  if (ch >= 'A' && ch <= 'F') return ch - 'A' + 10;
  return -1;
}

}  // namespace

// A "%" without two hex digits after it is kept as it is, so "100%" stays "100%". "%2B" gives 2 *
// 16 + 11 = 43, a "+", which is not turned into a blank even with `form`, as the loop has already
// passed it.
std::string Unescape(std::string_view s, bool form) {
  std::string out;
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '%' && i + 2 < s.size() && Hex(s[i + 1]) >= 0 && Hex(s[i + 2]) >= 0) {
      out += static_cast<char>(Hex(s[i + 1]) * 16 + Hex(s[i + 2]));
      i += 2;
    } else if (form && s[i] == '+') {
      out += ' ';
    } else {
      out += s[i];
    }
  }
  return out;
}

std::map<std::string, std::string> ParseQuery(std::string_view query) {
  std::map<std::string, std::string> out;
  while (!query.empty()) {
    auto amp = query.find('&');
    auto part = query.substr(0, amp);
    auto eq = part.find('=');
    // Cut first and decoded after, so an encoded separator stays in its value: "a=1%262" gives
    // "1&2". A name without "=" gets "", and the last of repeated names wins.
    out[Unescape(part.substr(0, eq), true)] = eq == std::string_view::npos ? "" : Unescape(part.substr(eq + 1), true);
    if (amp == std::string_view::npos) break;
    query.remove_prefix(amp + 1);
  }
  return out;
}

Server::Server(std::function<Response(const Request&)> handler) : handler_(std::move(handler)) {
  fd_ = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  // The port is left 0, so the system picks a free one; getsockname reads it back.
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  if (fd_ < 0 || bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || listen(fd_, 16) != 0 ||
      getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len) != 0) {
    throw std::runtime_error("test HTTP server: cannot listen");
  }
  port_ = ntohs(a.sin_port);
  // Started last, when the socket listens and the port is known: a client may connect as soon as
  // the constructor returns.
  thread_ = std::thread([this] { Loop(); });
}

Server::~Server() {
  stop_ = true;
  // Joined before the close, so that Loop never polls a closed descriptor.
  if (thread_.joinable()) thread_.join();
  close(fd_);
}

void Server::Loop() {
  while (!stop_) {
    pollfd p{fd_, POLLIN, 0};
    // Waits 50 ms at most, so that stop_ is looked at again when no client comes.
    if (poll(&p, 1, 50) <= 0) continue;
    int fd = accept(fd_, nullptr, nullptr);
    if (fd < 0) continue;
    Serve(fd);
    close(fd);
  }
}

void Server::Serve(int fd) {
  std::string in;
  char buf[4096];
  size_t head_end = std::string::npos, want = 0;
  // Reads until the head and the announced body are there. "GET / HTTP/1.1\r\n\r\n" has head_end
  // 14 and want 0, so 18 bytes are enough.
  while (head_end == std::string::npos || in.size() < head_end + 4 + want) {
    pollfd q{fd, POLLIN, 0};
    // The 2 seconds count for each wait, not for the whole request; a client that stalls or hangs
    // up gets no answer.
    if (poll(&q, 1, 2000) <= 0) return;
    ssize_t n = read(fd, buf, sizeof buf);
    if (n <= 0) return;
    in.append(buf, static_cast<size_t>(n));
    if (head_end == std::string::npos && (head_end = in.find("\r\n\r\n")) != std::string::npos) {
      auto cl = Lower(in.substr(0, head_end)).find("content-length:");
      if (cl != std::string::npos) want = std::stoul(in.substr(cl + 15));
    }
  }
  Request r;
  auto line_end = in.find("\r\n");
  std::string line = in.substr(0, line_end);
  // The target lies between the first and the last blank: in "GET /a?b=1 HTTP/1.1" these are at 3
  // and 10, which leaves 6 characters.
  auto sp1 = line.find(' '), sp2 = line.rfind(' ');
  r.method = line.substr(0, sp1);
  r.target = line.substr(sp1 + 1, sp2 - sp1 - 1);
  for (size_t pos = line_end + 2; pos < head_end;) {
    auto e = in.find("\r\n", pos);
    std::string h = in.substr(pos, e - pos);
    if (auto colon = h.find(':'); colon != std::string::npos) {
      std::string v = h.substr(colon + 1);
      v.erase(0, v.find_first_not_of(' '));
      r.headers.emplace(Lower(h.substr(0, colon)), v);
    }
    pos = e + 2;
  }
  r.body = in.substr(head_end + 4, want);
  Response w = handler_(r);
  std::string out = fmt::format("HTTP/1.1 {} {}\r\n", w.status, Reason(w.status));
  if (!w.contentType.empty()) out += "Content-Type: " + w.contentType + "\r\n";
  out += fmt::format("Content-Length: {}\r\nConnection: close\r\n\r\n{}", w.body.size(), w.body);
  // write may take only part of the text, so the rest is sent in further rounds.
  for (size_t sent = 0; sent < out.size();) {
    ssize_t n = write(fd, out.data() + sent, out.size() - sent);
    if (n <= 0) return;
    sent += static_cast<size_t>(n);
  }
}

}  // namespace testkit::http

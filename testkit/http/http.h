// A small HTTP/1.1 server for stand-ins of HTTP services: 127.0.0.1, a port the system chooses, one
// request per connection, answered by the caller's handler on the server's thread; and a client for
// tests that call an HTTP service.
#pragma once

#include <atomic>
#include <chrono>
#include <functional>
#include <map>
#include <string>
#include <thread>
#include <vector>

namespace testkit::http {

struct Request {
  std::string method;
  std::string target;                               // path and query as sent
  std::multimap<std::string, std::string> headers;  // names lower-cased
  std::string body;
};

struct Response {
  int status = 200;
  std::string contentType = "application/json";
  std::string body;
};

class Server {
 public:
  explicit Server(std::function<Response(const Request&)> handler);
  ~Server();
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  int Port() const { return port_; }
  std::string Address() const { return "http://127.0.0.1:" + std::to_string(port_); }

 private:
  void Loop();
  void Serve(int fd);

  std::function<Response(const Request&)> handler_;
  int fd_ = -1;
  int port_ = 0;
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

// An answer as the client received it.
struct Reply {
  int status = 0;                                   // 0: no answer (the error says why)
  std::multimap<std::string, std::string> headers;  // names lower-cased
  std::string body;
  std::string error;
  // The first value of a header, "" when absent.
  std::string Header(const std::string& name) const;
  bool Has(const std::string& name) const { return headers.count(name) > 0; }
};

// One request to `url` with the headers ("Name: value") and body given; waits at most `timeout`.
Reply Call(const std::string& method, const std::string& url, const std::vector<std::string>& headers = {},
           const std::string& body = {}, std::chrono::milliseconds timeout = std::chrono::seconds(30));

// Percent-decoding; with `form`, "+" stands for a blank.
std::string Unescape(std::string_view s, bool form);
// The parameters of a query text ("a=1&b=x+y"), decoded.
std::map<std::string, std::string> ParseQuery(std::string_view query);

}  // namespace testkit::http

/*
 * Serves plain-text diagnostics of the running process over HTTP, read from /proc at each request,
 * so nothing is sampled or cached between requests. RegisterProfiling binds an index page and the
 * profile names under a prefix. Thread and memory names share the two report builders, while the
 * names without data here answer 501 through one common handler.
 */
#include <dirent.h>

#include <fstream>
#include <sstream>

#include <fmt/format.h>

#include "service/middleware/server.h"

namespace service::middleware {

namespace {

// Streams to the end instead of asking for a size, because files under /proc report a size of 0. A
// file that cannot be opened gives an empty string.
std::string ReadFile(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  std::ostringstream s;
  s << f.rdbuf();
  return s.str();
}

// Cuts the end only; leading blanks stay for the caller to handle.
std::string Trim(std::string s) {
  while (!s.empty() && (s.back() == '\n' || s.back() == ' ')) s.pop_back();
  return s;
}

// One line per thread of this process: id, name and state.
std::string Threads() {
  std::string rows;
  int n = 0;
  if (DIR* d = opendir("/proc/self/task")) {
    while (dirent* e = readdir(d)) {
      // Skips "." and "..", which are no threads.
      if (e->d_name[0] == '.') continue;
      std::string base = fmt::format("/proc/self/task/{}/", e->d_name);
      // The name ends in a newline that would break the row. A thread that exits during the walk
      // may leave name and state empty but still gets its row.
      std::string name = Trim(ReadFile(base + "comm"));
      std::string state;
      std::istringstream st(ReadFile(base + "status"));
      for (std::string line; std::getline(st, line);) {
        if (line.starts_with("State:")) state = Trim(line.substr(6));
      }
      // "State:\tS (sleeping)" leaves a leading tab after the cut at 6, and this drops it so the
      // columns stay aligned.
      size_t b = state.find_first_not_of(" \t");
      rows += fmt::format("{}\t{}\t{}\n", e->d_name, name, b == std::string::npos ? state : state.substr(b));
      ++n;
    }
    closedir(d);
  }
  return fmt::format("threads: {}\n\ntid\tname\tstate\n{}", n, rows);
}

// The memory figures the kernel keeps for this process.
std::string Memory() {
  std::string out = "memory of this process (from /proc/self/status)\n\n";
  std::istringstream st(ReadFile("/proc/self/status"));
  for (std::string line; std::getline(st, line);) {
    if (line.starts_with("Vm") || line.starts_with("Rss") || line.starts_with("Threads")) out += line + "\n";
  }
  return out;
}

void Text(Request& r, int status, std::string body) { r.Write(status, "text/plain; charset=utf-8", std::move(body)); }

void Unavailable(Request& r) {
  Text(r, 501, "this profile is not available in this process; see the index for what is\n");
}

}  // namespace

void RegisterProfiling(Engine& engine, const std::string& prefix) {
  RouterGroup g = engine.Group(prefix).OnIO();
  // The prefix is captured by copy, since the handler runs long after registration has returned.
  g.GET("/", [prefix](Request& r) {
    std::string base = JoinPaths(prefix, "/");
    std::string body = "<html><head><title>profiles</title></head><body><p>profiles of this process:</p><ul>\n";
    for (auto [name, what] :
         std::initializer_list<std::pair<const char*, const char*>>{{"cmdline", "the command line"},
                                                                    {"goroutine", "the threads of the process"},
                                                                    {"threadcreate", "the threads of the process"},
                                                                    {"heap", "memory figures"},
                                                                    {"allocs", "memory figures"}}) {
      // The name is appended directly to the base, so the base has to end in a slash.
      body += fmt::format("<li><a href=\"{}{}\">{}</a>: {}</li>\n", base, name, name, what);
    }
    body += "</ul><p>profile, trace, symbol, block and mutex answer 501.</p></body></html>\n";
    r.Write(200, "text/html; charset=utf-8", std::move(body));
  });
  // The kernel separates the arguments with zero bytes, and they are sent as they are.
  g.GET("/cmdline", [](Request& r) { Text(r, 200, ReadFile("/proc/self/cmdline")); });
  g.GET("/profile", Unavailable);
  g.GET("/symbol", Unavailable);
  // Bound for POST as well, or a POST here would get the no-route answer, not the 501.
  g.POST("/symbol", Unavailable);
  g.GET("/trace", Unavailable);
  g.GET("/goroutine", [](Request& r) { Text(r, 200, Threads()); });
  g.GET("/threadcreate", [](Request& r) { Text(r, 200, Threads()); });
  g.GET("/heap", [](Request& r) { Text(r, 200, Memory()); });
  g.GET("/allocs", [](Request& r) { Text(r, 200, Memory()); });
  g.GET("/block", Unavailable);
  g.GET("/mutex", Unavailable);
}

}  // namespace service::middleware

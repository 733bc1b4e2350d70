// Runs wrk against a URL and reads its figures: requests per second and the latency percentiles.
#pragma once

#include <cstdio>
#include <regex>
#include <string>
#include <vector>

#include <fmt/format.h>

namespace bench {

// A figure stays 0 when wrk cannot be started or its output lacks the matching line; raw then
// shows what was printed, if anything.
struct WrkFigures {
  double rps = 0;
  double p50_ms = 0;
  double p99_ms = 0;
  long requests = 0;
  long errors = 0;  // non-2xx answers plus socket errors
  std::string raw;
};

struct WrkRun {
  std::string url;
  int conns = 64;
  int threads = 2;
  int seconds = 5;
  std::vector<std::string> headers;  // "Name: value"
  std::string script;                // a Lua file (method, body), empty for GET
  std::string cpus;                  // taskset list, empty for none
};

// Milliseconds are the fall-through case: "250" with "us" gives 0.25, "1.2" with "s" gives 1200,
// and "ms" passes unchanged.
inline double WrkMs(const std::string& v, const std::string& unit) {
  double x = std::stod(v);
  if (unit == "us") return x / 1000;
  if (unit == "s") return x * 1000;
  return x;
}

inline WrkFigures Wrk(const WrkRun& run) {
  std::string cmd = run.cpus.empty() ? "" : "taskset -c " + run.cpus + " ";
  cmd += fmt::format("wrk -t{} -c{} -d{}s --latency", run.threads, run.conns, run.seconds);
  // popen hands the string to a shell, so the quotes keep a header with a space as one argument;
  // the header itself must hold no single quote.
  for (const auto& h : run.headers) cmd += " -H '" + h + "'";
  if (!run.script.empty()) cmd += " -s " + run.script;
  // Joins stderr to the pipe, so wrk's own error messages also land in raw.
  cmd += " " + run.url + " 2>&1";
  WrkFigures f;
  FILE* p = popen(cmd.c_str(), "r");
  if (!p) return f;
  char buf[512];
  while (fgets(buf, sizeof buf, p)) f.raw += buf;
  pclose(p);
  std::smatch m;
  if (std::regex_search(f.raw, m, std::regex(R"(Requests/sec:\s+([0-9.]+))"))) f.rps = std::stod(m[1]);
  if (std::regex_search(f.raw, m, std::regex(R"(50%\s+([0-9.]+)(us|ms|s))"))) f.p50_ms = WrkMs(m[1], m[2]);
  if (std::regex_search(f.raw, m, std::regex(R"(99%\s+([0-9.]+)(us|ms|s))"))) f.p99_ms = WrkMs(m[1], m[2]);
  if (std::regex_search(f.raw, m, std::regex(R"(([0-9]+) requests in)"))) f.requests = std::stol(m[1]);
  // wrk prints this line and the next only when there are failures, so no match means none
  // counted. Both add up: 3 bad answers plus socket errors 0, 2, 0, 5 give 10.
  if (std::regex_search(f.raw, m, std::regex(R"(Non-2xx or 3xx responses:\s+([0-9]+))"))) f.errors += std::stol(m[1]);
  if (std::regex_search(
          f.raw, m,
          std::regex(R"(Socket errors: connect ([0-9]+), read ([0-9]+), write ([0-9]+), timeout ([0-9]+))"))) {
    f.errors += std::stol(m[1]) + std::stol(m[2]) + std::stol(m[3]) + std::stol(m[4]);
  }
  return f;
}

}  // namespace bench

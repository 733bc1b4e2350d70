// For the benchmarks that measure a whole serving process: its own thread count and RSS, and helper
// processes fed through their standard input.
#pragma once

#include <fcntl.h>
#include <malloc.h>
#include <spawn.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <algorithm>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <vector>

extern char** environ;

namespace bench {

struct ProcStatus {
  long threads = 0;
  long rss_kb = 0;
  long rss_anon_kb = 0;  // of it, memory (the rest is mapped files: code and data of the libraries)
  long fds = 0;          // open descriptors
  long heap_kb = 0;      // what the allocator has handed out and not got back
};

inline ProcStatus ReadStatus() {
  ProcStatus st;
  std::error_code ec;
  for (auto it = std::filesystem::directory_iterator("/proc/self/fd", ec); !ec && it != std::filesystem::end(it);
       it.increment(ec)) {
    ++st.fds;
  }
  std::ifstream in("/proc/self/status");
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind("Threads:", 0) == 0) st.threads = std::atol(line.c_str() + 8);
    if (line.rfind("VmRSS:", 0) == 0) st.rss_kb = std::atol(line.c_str() + 6);
    if (line.rfind("RssAnon:", 0) == 0) st.rss_anon_kb = std::atol(line.c_str() + 8);
  }
  struct mallinfo2 mi = mallinfo2();
  st.heap_kb = static_cast<long>((mi.uordblks + mi.hblkhd) / 1024);
  return st;
}

struct Child {
  pid_t pid = -1;
  int in = -1;  // its standard input; closing it ends the child
};

// Starts `exe` with `args` (argv[0] included) and a pipe as its standard input; `quiet` sends its
// standard output to /dev/null. Exits the process when the child cannot be started.
inline Child SpawnWithInput(const std::string& exe, std::vector<std::string> args, bool quiet = false) {
  int fds[2];
  if (pipe(fds) != 0) std::abort();
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_adddup2(&fa, fds[0], 0);
  posix_spawn_file_actions_addclose(&fa, fds[1]);
  if (quiet) posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  Child c;
  if (posix_spawn(&c.pid, exe.c_str(), &fa, nullptr, argv.data(), environ) != 0) {
    std::perror(("posix_spawn " + exe).c_str());
    std::exit(1);
  }
  posix_spawn_file_actions_destroy(&fa);
  close(fds[0]);
  c.in = fds[1];
  fcntl(c.in, F_SETFD, FD_CLOEXEC);
  return c;
}

// The threads of process `proc` ("self" or a process id), and the same by name ("default-executo 16,
// driver 29, ..."; the kernel keeps 15 characters of a name).
inline long ThreadCount(const std::string& proc = "self") {
  long n = 0;
  std::error_code ec;
  for (auto it = std::filesystem::directory_iterator("/proc/" + proc + "/task", ec);
       !ec && it != std::filesystem::end(it); it.increment(ec)) {
    ++n;
  }
  return n;
}
inline std::string ThreadNames(const std::string& proc = "self") {
  std::map<std::string, int> n;
  std::error_code ec;
  for (auto it = std::filesystem::directory_iterator("/proc/" + proc + "/task", ec);
       !ec && it != std::filesystem::end(it); it.increment(ec)) {
    std::ifstream in(it->path() / "comm");
    std::string name;
    std::getline(in, name);
    ++n[name];
  }
  std::string out;
  for (const auto& [name, count] : n) out += (out.empty() ? "" : ", ") + name + " " + std::to_string(count);
  return out;
}

// The value at fraction `p` of `v` (reorders it); 0 for none.
inline double Percentile(std::vector<double>& v, double p) {
  if (v.empty()) return 0;
  size_t i = std::min(v.size() - 1, static_cast<size_t>(p * (v.size() - 1)));
  std::nth_element(v.begin(), v.begin() + i, v.end());
  return v[i];
}

}  // namespace bench

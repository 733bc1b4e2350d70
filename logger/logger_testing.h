// For tests: the process-wide logger writing JSON records into a file of its own while the object lives;
// afterwards it writes to stderr again.
#pragma once

#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "json/json.h"
#include "logger/logger.h"

namespace logger::testing {

class LogCapture {
 public:
  explicit LogCapture(int level = 4)
      : path_(std::filesystem::temp_directory_path() / fmt::format("log-capture-{}-{}.log", getpid(), next_++)) {
    std::filesystem::remove(path_);
    logger::Config c;
    c.Level = level;
    c.Format = "json";
    c.Output = "file";
    c.OutputFile = path_.string();
    logger::InitLogger(c);
  }
  ~LogCapture() {
    logger::Config c;
    c.Output = "stderr";
    c.Level = 4;
    logger::InitLogger(c);
    std::filesystem::remove(path_);
  }
  LogCapture(const LogCapture&) = delete;
  LogCapture& operator=(const LogCapture&) = delete;

  // Every record written so far, in order.
  std::vector<json::Value> Records() const {
    std::vector<json::Value> out;
    std::ifstream in(path_);
    for (std::string line; std::getline(in, line);) {
      if (!line.empty()) out.push_back(json::Value::parse(line, nullptr, false));
    }
    return out;
  }
  const std::filesystem::path& Path() const { return path_; }

 private:
  static inline std::atomic<int> next_{0};
  std::filesystem::path path_;
};

}  // namespace logger::testing

// Helpers shared by this folder's tests: a fixed local zone and a captured process logger.
#pragma once

#include <unistd.h>

#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "json/json.h"
#include "logger/logger.h"

namespace flow::testing {

// Sets the local zone for one test and puts the old one back.
class ZoneGuard {
 public:
  explicit ZoneGuard(const char* zone) {
    if (const char* old = std::getenv("TZ")) old_ = old;
    setenv("TZ", zone, 1);
    tzset();
  }
  ~ZoneGuard() {
    if (old_) {
      setenv("TZ", old_->c_str(), 1);
    } else {
      unsetenv("TZ");
    }
    tzset();
  }

 private:
  std::optional<std::string> old_;
};

// The process-wide logger writing JSON records into a file while it lives.
class LogCapture {
 public:
  LogCapture() : path_(std::filesystem::temp_directory_path() / fmt::format("h-flowfilter-{}.log", getpid())) {
    std::filesystem::remove(path_);
    logger::Config c;
    c.Level = 5;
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
  std::vector<json::Value> Records() const {
    std::vector<json::Value> out;
    std::ifstream in(path_);
    for (std::string line; std::getline(in, line);) {
      if (!line.empty()) out.push_back(json::Value::parse(line));
    }
    return out;
  }

 private:
  std::filesystem::path path_;
};

}  // namespace flow::testing

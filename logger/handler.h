// The pieces under a Logger: where records go and how they are laid out. Other packages use
// logger.h; this header is for the logger itself and its tests.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "ctx/clock.h"
#include "logger/logger.h"

namespace logger::detail {

// Takes whole records; each Write is one record and is never mixed with another.
class Writer {
 public:
  virtual ~Writer() = default;
  virtual void Write(std::string_view record) = 0;
};

// The shared writer of standard output (1) or standard error (2).
std::shared_ptr<Writer> FdWriter(int fd);

enum class Form {
  kText,  // time=... level=INFO msg=... key=value
  kJson,  // {"time":...,"level":"INFO","msg":...,"key":value}
  kStd,   // 2006/01/02 15:04:05 INFO msg key=value
};

struct Handler {
  Form form = Form::kText;
  std::shared_ptr<Writer> out;
  const ctx::Clock* clock = &ctx::SystemClock();

  // Lays out one record and hands it to the writer.
  void Handle(Level l, std::string_view msg, const std::vector<Field>* fields) const;
  std::string Format(Level l, ctx::Time t, std::string_view msg, const std::vector<Field>* fields) const;
};

// What InitLogger picks from the settings.
enum class Output { kStdout, kStderr, kFile };
Output ChooseOutput(const Config& c);
Form ChooseForm(const Config& c);

// A logger over any writer (tests capture records this way).
Logger NewLogger(std::shared_ptr<Writer> out, Form form, LogLevel level, Syslog syslog = {},
                 const ctx::Clock* clock = &ctx::SystemClock());

// Size-rotating file: rotated files are gzipped by one background thread.
struct RotateOptions {
  std::string path;
  int64_t max_bytes = 100 * 1024 * 1024;
  uint32_t max_backups = 0;  // 0: keep all
  int64_t max_age_days = 0;  // 0: no age limit
  const ctx::Clock* clock = &ctx::SystemClock();
};
std::shared_ptr<Writer> NewRotatingWriter(RotateOptions o);
// The name a file rotated at `t` gets: <dir>/<stem>-<UTC 2006-01-02T15-04-05.000><ext>.
std::string RotatedName(const std::string& path, ctx::Time t);
// Blocks until the background compression and clean-up queued so far has finished.
void WaitBackground();

// Go-style text quoting (strconv.Quote) and the text form's rule of when to quote.
bool NeedsQuoting(std::string_view s);
void AppendGoQuoted(std::string& out, std::string_view s);

}  // namespace logger::detail

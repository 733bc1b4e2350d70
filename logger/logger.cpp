/*
 * Builds the loggers and holds the process-wide one, from settings to the hand-over of a finished
 * message to a handler. InitLogger chooses output and form, makes a complete Logger and swaps it
 * into a holder under a mutex; Default copies the current one out under the same mutex, so a
 * caller keeps the logger it got even if another is installed later. Copies share their handler
 * and level threshold through shared pointers. Until InitLogger runs, records go to stderr in the
 * kStd form at info level.
 */
#include "logger/logger.h"

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <mutex>

#include "logger/handler.h"

namespace logger {

Level MapLevel(LogLevel l) {
  switch (l) {
    case 0:
    case 1:
    case 2:
      return Level::kError;
    case 3:
      return Level::kWarn;
    case 5:
      return Level::kDebug;
    default:
      return Level::kInfo;
  }
}

Logger::Logger(std::shared_ptr<detail::Handler> h, logger::Syslog s, std::shared_ptr<std::atomic<int>> threshold,
               std::shared_ptr<const std::vector<Field>> fields)
    : handler_(std::move(h)), syslog_(std::move(s)), threshold_(std::move(threshold)), fields_(std::move(fields)) {
  // SetLevel and Enabled use the pointer without a check, so a null threshold is replaced by a
  // fresh one at info.
  if (!threshold_) threshold_ = std::make_shared<std::atomic<int>>(static_cast<int>(Level::kInfo));
}

Logger Logger::WithFields(std::vector<Field> more) const {
  if (more.empty()) return *this;
  // Other copies of this logger may point to the old list, so the fields go into a new one: old
  // first, then the added ones, with repeated keys kept.
  auto all = std::make_shared<std::vector<Field>>();
  all->reserve((fields_ ? fields_->size() : 0) + more.size());
  if (fields_) all->insert(all->end(), fields_->begin(), fields_->end());
  for (auto& f : more) all->push_back(std::move(f));
  return Logger(handler_, syslog_, threshold_, std::move(all));
}

// The threshold is shared, so this also changes the loggers derived from this one and the one it
// came from.
void Logger::SetLevel(LogLevel l) const { threshold_->store(static_cast<int>(MapLevel(l)), std::memory_order_relaxed); }

bool Logger::IsLevelEnabled(LogLevel l) const { return Enabled(MapLevel(l)); }

// Level values rise with severity: a threshold of 1 (info) lets 1, 2 and 3 pass and stops 0.
bool Logger::Enabled(Level l) const { return static_cast<int>(l) >= threshold_->load(std::memory_order_relaxed); }

// Does not check the level; Logf and Logln do that before they build the text.
void Logger::Write(Level l, std::string msg) const {
  if (handler_) handler_->Handle(l, msg, fields_.get());
}

namespace {
std::atomic<ExitFunc> exit_func{nullptr};
}  // namespace

void SetExit(ExitFunc f) { exit_func.store(f); }

// Flushes first because the hook may end the process without doing so. A hook that returns falls
// through to std::exit, so the function never comes back.
void Logger::Exit() {
  std::fflush(stdout);
  std::fflush(stderr);
  if (auto f = exit_func.load()) f(1);
  // without a program's own ending: exit (not _exit), so that the background compression finishes
  std::exit(1);
}

namespace {

// Never destroyed: records may still be written while the process exits.
struct Holder {
  std::mutex mu;
  std::shared_ptr<const Logger> cur;
};

Holder& TheHolder() {
  static Holder* h = [] {
    auto* x = new Holder;
    x->cur = std::make_shared<const Logger>(detail::NewLogger(detail::FdWriter(2), detail::Form::kStd, 4));
    return x;
  }();
  return *h;
}

std::mutex version_mu;
std::string& VersionText() {
  static auto* v = new std::string;
  return *v;
}

}  // namespace

Logger Default() {
  Holder& h = TheHolder();
  std::lock_guard lk(h.mu);
  return *h.cur;
}

void InitLogger(const Config& c) {
  std::shared_ptr<detail::Writer> out;
  switch (detail::ChooseOutput(c)) {
    case detail::Output::kFile: {
      detail::RotateOptions o;
      o.path = c.OutputFile;
      int64_t mb = c.RotationSize > 0 ? c.RotationSize : 100;
      // Shifting by 20 turns megabytes into bytes: 100 becomes 104857600. Sizes too large for the
      // shift are capped instead of overflowing.
      o.max_bytes = mb > (INT64_MAX >> 20) ? INT64_MAX : mb << 20;
      o.max_backups = c.RotationCount;
      o.max_age_days = c.MaxAge > 0 ? c.MaxAge : 0;
      out = detail::NewRotatingWriter(std::move(o));
      break;
    }
    case detail::Output::kStderr:
      out = detail::FdWriter(2);
      break;
    case detail::Output::kStdout:
      out = detail::FdWriter(1);
      break;
  }
  detail::Form form = detail::ChooseForm(c);
  auto l = std::make_shared<const Logger>(detail::NewLogger(std::move(out), form, c.Level, c.Syslog));
  Holder& h = TheHolder();
  // Taken only after the new logger is built, so callers of Default do not wait for that work.
  std::lock_guard lk(h.mu);
  h.cur = std::move(l);
}

Logger WithContext(const ctx::Context& c) { return Default().WithContext(c); }

bool IsLevelEnabled(LogLevel l) { return Default().IsLevelEnabled(l); }

void SetVersion(std::string v) {
  std::lock_guard lk(version_mu);
  VersionText() = std::move(v);
}

namespace detail {

Output ChooseOutput(const Config& c) {
  // Matching is exact: "file" without a path and "STDERR" both end at stdout.
  if (c.Output == "file" && !c.OutputFile.empty()) return Output::kFile;
  if (c.Output == "stderr") return Output::kStderr;
  return Output::kStdout;
}

Form ChooseForm(const Config& c) { return c.Format == "json" ? Form::kJson : Form::kText; }

Logger NewLogger(std::shared_ptr<Writer> out, Form form, LogLevel level, Syslog syslog, const ctx::Clock* clock) {
  auto h = std::make_shared<Handler>();
  h->form = form;
  h->out = std::move(out);
  h->clock = clock;
  auto threshold = std::make_shared<std::atomic<int>>(static_cast<int>(MapLevel(level)));
  return Logger(std::move(h), std::move(syslog), std::move(threshold));
}

}  // namespace detail

}  // namespace logger

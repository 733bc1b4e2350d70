/*
 * Writes records to a file and starts a new one before the size limit would be passed.
 * RotatingFile renames the full file to a name with a time stamp, opens a fresh one, and posts a
 * task to a single background thread, which gzips the renamed file and then removes old ones.
 * Clean-up reads a file's age from its name, so Stamp, ParseStamp and RotatedName must agree on
 * the format. An exit hook drains the queue before the process ends.
 */
#include <condition_variable>
#include <cstdlib>
#include <ctime>
#include <deque>
#include <filesystem>
#include <functional>
#include <map>
#include <mutex>
#include <thread>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zlib.h>

#include "logger/handler.h"

namespace logger::detail {

namespace fs = std::filesystem;

namespace {

// The one thread that compresses rotated files and removes old ones. Never destroyed; an exit hook
// finishes the queued work and joins it.
class Background {
 public:
  static Background& Get() {
    static Background* b = [] {
      auto* x = new Background;
      std::atexit([] { Get().Stop(); });
      return x;
    }();
    return *b;
  }

  void Post(std::function<void()> task) {
    {
      std::lock_guard lk(mu_);
      if (!stopped_) {
        q_.push_back(std::move(task));
        // The thread starts with the first task, so a process that never rotates never has one.
        // Its process id is stored because a fork copies this object but not the thread.
        if (!thread_.joinable()) {
          owner_ = ::getpid();
          thread_ = std::thread([this] { Loop(); });
        }
        cv_.notify_all();
        return;
      }
    }
    task();  // after the exit hook ran: do it here
  }

  void Wait() {
    std::unique_lock lk(mu_);
    // Without a thread, or in a forked child, nobody would ever signal idle_, so waiting could
    // hang.
    if (!thread_.joinable() || owner_ != ::getpid()) return;
    // An empty queue is not enough: the last task has left it but may still be running, which
    // busy_ shows.
    idle_.wait(lk, [this] { return q_.empty() && !busy_; });
  }

  void Stop() {
    std::unique_lock lk(mu_);
    stopped_ = true;
    cv_.notify_all();
    if (!thread_.joinable()) return;
    if (owner_ != ::getpid()) {  // a forked child: the thread is not ours
      thread_.detach();
      return;
    }
    // Loop needs the mutex to finish its work, so joining with it held would deadlock.
    lk.unlock();
    thread_.join();
  }

 private:
  void Loop() {
    std::unique_lock lk(mu_);
    for (;;) {
      cv_.wait(lk, [this] { return stopped_ || !q_.empty(); });
      if (q_.empty()) return;  // stopped and drained
      auto task = std::move(q_.front());
      q_.pop_front();
      busy_ = true;
      // Runs the task without the lock, so a long compression does not hold up Post and the writer
      // that calls it.
      lk.unlock();
      task();
      lk.lock();
      busy_ = false;
      if (q_.empty()) idle_.notify_all();
    }
  }

  std::mutex mu_;
  std::condition_variable cv_, idle_;
  std::deque<std::function<void()>> q_;
  bool busy_ = false;
  bool stopped_ = false;
  pid_t owner_ = 0;
  std::thread thread_;
};

// The length without the closing zero byte, 23 characters.
constexpr size_t kStampLen = sizeof("2006-01-02T15-04-05.000") - 1;

// Uses UTC and puts dashes where a time usually has colons.
std::string Stamp(ctx::Time t) {
  auto ms = std::chrono::floor<std::chrono::milliseconds>(t.time_since_epoch()).count();
  // Rounds down for times before 1970 too: -1 ms gives second -1 and a fraction of 999, never a
  // negative fraction.
  std::time_t secs = static_cast<std::time_t>(ms >= 0 ? ms / 1000 : (ms - 999) / 1000);
  long frac = static_cast<long>(ms - static_cast<int64_t>(secs) * 1000);
  std::tm tm{};
  gmtime_r(&secs, &tm);
  return fmt::format("{:04}-{:02}-{:02}T{:02}-{:02}-{:02}.{:03}", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday,
                     tm.tm_hour, tm.tm_min, tm.tm_sec, frac);
}

// The reverse of Stamp. It rejects any text with another length or shape, which keeps Cleanup away
// from files that only share the prefix.
bool ParseStamp(std::string_view s, ctx::Time& out) {
  if (s.size() != kStampLen) return false;
  static constexpr std::string_view kShape = "dddd-dd-ddTdd-dd-dd.ddd";
  for (size_t i = 0; i < s.size(); ++i) {
    bool digit = s[i] >= '0' && s[i] <= '9';
    if (kShape[i] == 'd' ? !digit : s[i] != kShape[i]) return false;
  }
  auto num = [&](size_t at, size_t n) {
    int v = 0;
    for (size_t i = at; i < at + n; ++i) v = v * 10 + (s[i] - '0');
    return v;
  };
  std::tm tm{};
  tm.tm_year = num(0, 4) - 1900;
  tm.tm_mon = num(5, 2) - 1;
  tm.tm_mday = num(8, 2);
  tm.tm_hour = num(11, 2);
  tm.tm_min = num(14, 2);
  tm.tm_sec = num(17, 2);
  // timegm reads the fields as UTC, to match the gmtime_r in Stamp.
  out = ctx::Time(std::chrono::seconds(timegm(&tm))) + std::chrono::milliseconds(num(20, 3));
  return true;
}

// Gzips `path` into path.gz and removes the original; on failure the original stays.
void Compress(const std::string& path) {
  int in = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (in < 0) return;  // already removed by the clean-up
  std::string dst = path + ".gz";
  gzFile gz = gzopen(dst.c_str(), "wb");
  bool ok = gz != nullptr;
  char buf[64 * 1024];
  while (ok) {
    ssize_t n = ::read(in, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) ok = false;
    // Leaves the loop both at the end of the file (0) and on an error; ok tells the two apart
    // afterwards.
    if (n <= 0) break;
    if (gzwrite(gz, buf, static_cast<unsigned>(n)) != static_cast<int>(n)) ok = false;
  }
  ::close(in);
  // Closing writes out the last compressed data and can fail, so its result must be known before
  // the original is removed.
  if (gz && gzclose(gz) != Z_OK) ok = false;
  std::error_code ec;
  if (ok) {
    fs::remove(path, ec);
  } else {
    fs::remove(dst, ec);
  }
}

// Keeps at most max_backups rotated files and none older than max_age_days.
void Cleanup(const RotateOptions& o) {
  if (o.max_backups == 0 && o.max_age_days <= 0) return;
  fs::path p(o.path);
  fs::path dir = p.has_parent_path() ? p.parent_path() : fs::path(".");
  std::string prefix = p.stem().string() + "-";
  std::string ext = p.extension().string();
  // Files are grouped by stamp, so a rotated file and its .gz count as one backup and are removed
  // together.
  std::map<ctx::Time, std::vector<fs::path>, std::greater<>> found;  // newest first
  std::error_code ec;
  for (auto it = fs::directory_iterator(dir, ec); !ec && it != fs::directory_iterator(); it.increment(ec)) {
    std::string name = it->path().filename().string();
    std::string_view rest(name);
    if (!rest.starts_with(prefix)) continue;
    rest.remove_prefix(prefix.size());
    // Takes the name apart from both ends: app-<stamp>.log.gz loses "app-", ".gz" and ".log", and
    // only the stamp is left to parse.
    if (rest.ends_with(".gz")) rest.remove_suffix(3);
    if (!rest.ends_with(ext)) continue;
    rest.remove_suffix(ext.size());
    ctx::Time t;
    if (!ParseStamp(rest, t)) continue;
    found[t].push_back(it->path());
  }
  ctx::Time cutoff = o.clock->Now() - std::chrono::hours(24) * o.max_age_days;
  size_t kept = 0;
  for (const auto& [t, files] : found) {
    // Goes from new to old: with max_backups 2, the first two stamps stay and the rest go. Either
    // limit alone is enough to drop a file.
    bool drop = (o.max_backups > 0 && kept >= o.max_backups) || (o.max_age_days > 0 && t < cutoff);
    if (!drop) {
      ++kept;
      continue;
    }
    for (const auto& f : files) fs::remove(f, ec);
  }
}

class RotatingFile final : public Writer {
 public:
  explicit RotatingFile(RotateOptions o) : o_(std::move(o)) {
    if (o_.max_bytes <= 0) o_.max_bytes = 100 * 1024 * 1024;
    Background::Get();  // its exit hook must be in place before any rotation
  }
  ~RotatingFile() override {
    if (fd_ >= 0) ::close(fd_);
  }

  void Write(std::string_view rec) override {
    // Held for the whole write, so records from several threads do not mix and size_ stays in step
    // with the file.
    std::lock_guard lk(mu_);
    if (static_cast<int64_t>(rec.size()) > o_.max_bytes) return;  // would never fit
    // The file is opened by the first record, and a failed open is tried again with the next one.
    if (fd_ < 0 && !Open()) return;
    // Rotates before writing, so a record is not split over two files. With a limit of 100 and 90
    // bytes written, a record of 10 still fits and one of 20 rotates.
    if (size_ + static_cast<int64_t>(rec.size()) > o_.max_bytes) {
      Rotate();
      if (fd_ < 0) return;
    }
    const char* p = rec.data();
    size_t left = rec.size();
    while (left > 0) {
      // A write may take only part of the data, so the loop goes on with the rest.
      ssize_t n = ::write(fd_, p, left);
      if (n < 0) {
        if (errno == EINTR) continue;
        return;
      }
      p += n;
      left -= static_cast<size_t>(n);
      size_ += n;
    }
  }

 private:
  bool Open() {
    fs::path p(o_.path);
    std::error_code ec;
    if (p.has_parent_path()) fs::create_directories(p.parent_path(), ec);
    fd_ = ::open(o_.path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
    if (fd_ < 0) return false;
    struct stat st {};
    // Starts from the size of an existing file, so what an earlier run wrote counts towards the
    // limit.
    size_ = ::fstat(fd_, &st) == 0 ? st.st_size : 0;
    return true;
  }

  void Rotate() {
    ::close(fd_);
    // If Open fails below, Write sees that there is no file and drops the record instead of using
    // a closed descriptor.
    fd_ = -1;
    // several rotations within one millisecond must not overwrite each other
    ctx::Time t = o_.clock->Now();
    std::string name = RotatedName(o_.path, t);
    std::error_code ec;
    // Looks for the .gz name too, since the background thread may already have replaced the plain
    // file. If .500 is taken, .501 is tried next.
    while (fs::exists(name, ec) || fs::exists(name + ".gz", ec)) {
      t += std::chrono::milliseconds(1);
      name = RotatedName(o_.path, t);
    }
    bool moved = ::rename(o_.path.c_str(), name.c_str()) == 0;
    Open();
    if (moved) {
      // The task gets its own copy, because this object may be gone by the time it runs.
      RotateOptions o = o_;
      Background::Get().Post([name, o] {
        Compress(name);
        Cleanup(o);
      });
    }
  }

  RotateOptions o_;
  std::mutex mu_;
  int fd_ = -1;
  int64_t size_ = 0;
};

}  // namespace

// Puts the stamp between stem and extension: logs/app.log becomes logs/app-<stamp>.log. Cleanup
// relies on this layout.
std::string RotatedName(const std::string& path, ctx::Time t) {
  fs::path p(path);
  std::string name = p.stem().string() + "-" + Stamp(t) + p.extension().string();
  return (p.parent_path() / name).string();
}

std::shared_ptr<Writer> NewRotatingWriter(RotateOptions o) { return std::make_shared<RotatingFile>(std::move(o)); }

void WaitBackground() { Background::Get().Wait(); }

}  // namespace logger::detail

/*
 * Runs throwaway redis-server processes for tests and drives them with plain commands.
 * Server::Start takes the machine lock, clears the port, forks redis-server and polls with PING;
 * Stop reverses this by ending the process, deleting its folder and giving the lock back.
 * Cluster::Start builds on that by starting one server per cluster port, handing out the slots and
 * joining the nodes. The slot moves find the current owner through OwnerOf and then issue the
 * migration commands in the order Redis expects. Failures come back as errors, and objects built
 * so far clean up in their destructors.
 */
#include "testkit/redis/redis.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <thread>

#include <hiredis/hiredis.h>

namespace testkit::redis {
namespace {

using namespace std::chrono_literals;

// One lock per process, shared by every server of this kit, held while any of them runs.
class MachineLock {
 public:
  // Only the first server of the process takes the file lock; later ones just raise the count, so
  // a cluster does not block on itself. The mutex stays held while flock blocks, so no other
  // thread goes on before the lock is taken.
  static void Acquire() {
    std::lock_guard lk(mu());
    if (count()++ == 0) {
      // flock belongs to the open file, which a forked child shares. O_CLOEXEC drops it at exec,
      // so a redis-server that outlives a crashed test does not keep the lock.
      fd() = ::open("/tmp/driver-testkit-redis.lock", O_CREAT | O_RDWR | O_CLOEXEC, 0666);
      if (fd() >= 0) ::flock(fd(), LOCK_EX);
    }
  }
  static void Release() {
    std::lock_guard lk(mu());
    if (--count() == 0 && fd() >= 0) {
      ::flock(fd(), LOCK_UN);
      ::close(fd());
      fd() = -1;
    }
  }

 private:
  static std::mutex& mu() {
    static std::mutex m;
    return m;
  }
  static int& count() {
    static int c = 0;
    return c;
  }
  static int& fd() {
    static int f = -1;
    return f;
  }
};

// Arrays recurse, with a newline between elements and none after the last. An empty array gives
// the same empty text as an empty string, which MoveSlot uses to see that a slot has no keys left.
void AppendReply(const redisReply* r, std::string& out) {
  switch (r->type) {
    case REDIS_REPLY_STRING:
    case REDIS_REPLY_STATUS:
      out.append(r->str, r->len);
      break;
    case REDIS_REPLY_INTEGER:
      out += std::to_string(r->integer);
      break;
    case REDIS_REPLY_NIL:
      out += "(nil)";
      break;
    case REDIS_REPLY_ARRAY:
      for (size_t i = 0; i < r->elements; ++i) {
        if (i) out += "\n";
        AppendReply(r->element[i], out);
      }
      break;
    default:
      break;
  }
}

bool Responds(const std::string& addr) {
  auto r = Command(addr, {"PING"});
  return r && *r == "PONG";
}

// Polls `ok` until it holds; start-up of a local server takes milliseconds, a cluster a second or two.
template <class F>
bool WaitFor(F ok, std::chrono::milliseconds limit = 15s) {
  auto end = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < end) {
    if (ok()) return true;
    std::this_thread::sleep_for(20ms);
  }
  // One last try after the deadline, so a condition that came true during the final sleep still
  // counts.
  return ok();
}

}  // namespace

errors::Result<std::string> EnvAddr() {
  const char* v = std::getenv("DRIVER_TEST_REDIS");
  if (v == nullptr || *v == 0) {
    return errors::Fail(errors::Plain(
        "DRIVER_TEST_REDIS is not set: run scripts/services.sh start, then eval \"$(scripts/services.sh env)\""));
  }
  return std::string(v);
}

// Opens a new connection for each call, so no state carries over between commands. The 5 seconds
// limit the connect and then each read or write. Both a lost connection and an error reply from
// Redis end up as a failed result.
errors::Result<std::string> Command(const std::string& addr, const std::vector<std::string>& args) {
  auto colon = addr.rfind(':');
  std::string host = addr.substr(0, colon);
  int port = std::atoi(addr.c_str() + colon + 1);
  timeval tv{5, 0};
  redisContext* c = redisConnectWithTimeout(host.c_str(), port, tv);
  if (c == nullptr || c->err) {
    std::string e = c ? c->errstr : "out of memory";
    if (c) redisFree(c);
    return errors::Fail(errors::Errorf("connect {}: {}", addr, e));
  }
  redisSetTimeout(c, tv);
  std::vector<const char*> argv;
  // Explicit lengths let arguments be empty or hold spaces and zero bytes.
  std::vector<size_t> lens;
  for (const auto& a : args) {
    argv.push_back(a.data());
    lens.push_back(a.size());
  }
  auto* r = static_cast<redisReply*>(redisCommandArgv(c, static_cast<int>(argv.size()), argv.data(), lens.data()));
  if (r == nullptr) {
    std::string e = c->errstr;
    redisFree(c);
    return errors::Fail(errors::Errorf("{} {}: {}", addr, args.empty() ? "" : args[0], e));
  }
  std::string out;
  errors::Error err;
  if (r->type == REDIS_REPLY_ERROR) {
    err = errors::Plain(std::string(r->str, r->len));
  } else {
    AppendReply(r, out);
  }
  freeReplyObject(r);
  redisFree(c);
  if (err) return errors::Fail(err);
  return out;
}

errors::Result<std::unique_ptr<Server>> Server::Start(int port, std::vector<std::string> extra) {
  MachineLock::Acquire();
  std::unique_ptr<Server> s(new Server());
  s->port_ = port;
  char tmpl[] = "/tmp/driver-testkit-redis-XXXXXX";
  if (::mkdtemp(tmpl) == nullptr) {
    // pid_ is still -1 here, so the destructor's Stop returns at once and the lock must be
    // released by hand. The same holds when fork fails.
    MachineLock::Release();
    return errors::Fail(errors::Plain("mkdtemp failed"));
  }
  s->dir_ = tmpl;
  // A server left over from a crashed run would answer on the port: stop it before starting ours.
  if (Responds(s->Addr())) (void)Command(s->Addr(), {"SHUTDOWN", "NOSAVE"});
  WaitFor([&] { return !Responds(s->Addr()); }, 5s);

  // Without daemonizing, the forked pid stays that of the server itself, which Stop needs for kill
  // and waitpid.
  std::vector<std::string> args = {"redis-server", "--port",    std::to_string(port),   "--bind",      "127.0.0.1",
                                   "--save",       "",          "--appendonly",         "no",          "--dir",
                                   s->dir_,        "--logfile", s->dir_ + "/redis.log", "--daemonize", "no"};
  args.insert(args.end(), extra.begin(), extra.end());
  pid_t pid = ::fork();
  if (pid < 0) {
    MachineLock::Release();
    return errors::Fail(errors::Plain("fork failed"));
  }
  // The child sends its standard streams to /dev/null to keep test output free of server text. If
  // exec fails, _exit leaves without running the parent's exit handlers, and the parent notices
  // only when its polling times out.
  if (pid == 0) {
    int devnull = ::open("/dev/null", O_RDWR);
    ::dup2(devnull, 0);
    ::dup2(devnull, 1);
    ::dup2(devnull, 2);
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    ::execvp("redis-server", argv.data());
    ::_exit(127);
  }
  // Set before waiting: from here on, destroying `s` on failure kills the process, removes the
  // folder and releases the lock.
  s->pid_ = pid;
  if (!WaitFor([&] { return Responds(s->Addr()); })) {
    return errors::Fail(errors::Errorf("redis-server on port {} did not start (log in {})", port, s->dir_));
  }
  return s;
}

void Server::Stop() {
  // Makes a second call harmless, such as the destructor after an explicit Stop, so the lock count
  // drops once per server.
  if (pid_ <= 0) return;
  ::kill(pid_, SIGTERM);
  // Reaping the process first means it no longer writes to the folder or holds the port when the
  // next lock holder starts.
  int status = 0;
  ::waitpid(pid_, &status, 0);
  pid_ = -1;
  std::error_code ec;
  std::filesystem::remove_all(dir_, ec);
  MachineLock::Release();
}

Server::~Server() { Stop(); }

errors::Result<std::unique_ptr<Cluster>> Cluster::Start() {
  std::unique_ptr<Cluster> c(new Cluster());
  for (int port : kClusterPorts) {
    auto s = Server::Start(
        port, {"--cluster-enabled", "yes", "--cluster-config-file", "nodes.conf", "--cluster-node-timeout", "5000"});
    if (!s) return errors::Fail(s.error());
    c->addrs_.push_back((*s)->Addr());
    c->servers_.push_back(std::move(*s));
  }
  const int n = static_cast<int>(c->addrs_.size());
  for (int i = 0; i < n; ++i) {
    auto id = Command(c->addrs_[i], {"CLUSTER", "MYID"});
    if (!id) return errors::Fail(id.error());
    c->ids_.push_back(*id);
    // With three nodes this gives 0-5460, 5461-10921 and 10922-16383: multiplying before dividing
    // leaves no gap or overlap.
    int lo = 16384 * i / n, hi = 16384 * (i + 1) / n - 1;
    if (auto r = Command(c->addrs_[i], {"CLUSTER", "ADDSLOTSRANGE", std::to_string(lo), std::to_string(hi)}); !r) {
      return errors::Fail(r.error());
    }
    // Redis accepts this only while a node knows no others, so it must come before MEET. Distinct
    // epochs spare the nodes from settling a collision.
    if (auto r = Command(c->addrs_[i], {"CLUSTER", "SET-CONFIG-EPOCH", std::to_string(i + 1)}); !r) {
      return errors::Fail(r.error());
    }
  }
  // Introducing the others to node 0 is enough; gossip makes them known to each other.
  for (int i = 1; i < n; ++i) {
    if (auto r = Command(c->addrs_[0], {"CLUSTER", "MEET", "127.0.0.1", std::to_string(kClusterPorts[i])}); !r) {
      return errors::Fail(r.error());
    }
  }
  bool ok = WaitFor([&] {
    for (const auto& a : c->addrs_) {
      auto info = Command(a, {"CLUSTER", "INFO"});
      if (!info || info->find("cluster_state:ok") == std::string::npos ||
          info->find("cluster_known_nodes:3") == std::string::npos ||
          info->find("cluster_slots_ok:16384") == std::string::npos) {
        return false;
      }
    }
    return true;
  });
  if (!ok) return errors::Fail(errors::Plain("the test cluster did not converge"));
  return c;
}

Cluster::~Cluster() {
  for (auto& s : servers_) s->Stop();
}

std::vector<std::string> Cluster::Addrs() const { return addrs_; }

errors::Result<int> Cluster::OwnerOf(int slot) {
  auto nodes = Command(addrs_[0], {"CLUSTER", "NODES"});
  if (!nodes) return errors::Fail(nodes.error());
  // One line per node: id, address, flags, master, ping, pong, epoch, link state, then its slots
  // ("5461", "0-5460"; migration marks in square brackets are skipped).
  size_t pos = 0;
  while (pos < nodes->size()) {
    auto nl = nodes->find('\n', pos);
    if (nl == std::string::npos) nl = nodes->size();
    std::string line = nodes->substr(pos, nl - pos);
    pos = nl + 1;
    std::vector<std::string> f;
    size_t p = 0;
    while (p < line.size()) {
      auto sp = line.find(' ', p);
      if (sp == std::string::npos) sp = line.size();
      if (sp > p) f.push_back(line.substr(p, sp - p));
      p = sp + 1;
    }
    // Slot ranges start at the ninth field; a node without slots has none and is passed over.
    for (size_t i = 8; i < f.size(); ++i) {
      if (f[i].front() == '[') continue;
      auto dash = f[i].find('-');
      int lo = std::atoi(f[i].c_str());
      int hi = dash == std::string::npos ? lo : std::atoi(f[i].c_str() + dash + 1);
      if (slot < lo || slot > hi) continue;
      for (size_t k = 0; k < ids_.size(); ++k) {
        if (ids_[k] == f[0]) return static_cast<int>(k);
      }
    }
  }
  return errors::Fail(errors::Errorf("no owner for slot {}", slot));
}

errors::Error Cluster::BeginMigration(int slot, int to) {
  auto from = OwnerOf(slot);
  if (!from) return from.error();
  auto s = std::to_string(slot);
  // The target is marked first: once the source is migrating it redirects clients with ASK, and
  // the target must already be ready to take them.
  if (auto r = Command(addrs_[to], {"CLUSTER", "SETSLOT", s, "IMPORTING", ids_[*from]}); !r) return r.error();
  if (auto r = Command(addrs_[*from], {"CLUSTER", "SETSLOT", s, "MIGRATING", ids_[to]}); !r) return r.error();
  return nullptr;
}

errors::Error Cluster::MoveSlot(int slot, int to) {
  auto from = OwnerOf(slot);
  if (!from) return from.error();
  if (*from == to) return nullptr;
  if (auto e = BeginMigration(slot, to)) return e;
  auto s = std::to_string(slot);
  // MIGRATE deletes the moved keys at the source, so each round fetches a fresh batch. With 250
  // keys, three rounds move 100, 100 and 50, and a fourth empty reply ends the loop.
  for (;;) {
    auto keys = Command(addrs_[*from], {"CLUSTER", "GETKEYSINSLOT", s, "100"});
    if (!keys) return keys.error();
    if (keys->empty()) break;
    std::vector<std::string> mig = {"MIGRATE", "127.0.0.1", std::to_string(kClusterPorts[to]), "", "0", "5000", "KEYS"};
    size_t pos = 0;
    // The last key has no newline after it: for "a\nb", the second pass takes "b" and sets pos to
    // 4, past the size of 3.
    while (pos <= keys->size()) {
      auto nl = keys->find('\n', pos);
      if (nl == std::string::npos) nl = keys->size();
      mig.push_back(keys->substr(pos, nl - pos));
      pos = nl + 1;
    }
    if (auto r = Command(addrs_[*from], mig); !r) return r.error();
  }
  // Only after the loop has emptied the slot, as Redis refuses to give away a slot whose keys the
  // node still holds.
  for (const auto& a : addrs_) {
    if (auto r = Command(a, {"CLUSTER", "SETSLOT", s, "NODE", ids_[to]}); !r) return r.error();
  }
  return WaitConverged(slot, to);
}

errors::Error Cluster::WaitConverged(int slot, int owner) {
  // A failed query counts as not moved yet and is tried again until the time limit.
  bool ok = WaitFor([&] {
    auto o = OwnerOf(slot);
    return o && *o == owner;
  });
  return ok ? nullptr : errors::Errorf("slot {} did not move to node {}", slot, owner);
}

}  // namespace testkit::redis

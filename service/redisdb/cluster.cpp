/*
 * Routes commands to the master that owns the key's slot in a Redis Cluster and follows the
 * servers' redirections. The shared state holds a slot table, loaded with CLUSTER SLOTS on first
 * use, and one Node per address, created when first needed. A single command goes through Send, a
 * pipeline is split into one batch per node, and a transaction is kept on one node. Pipelines
 * share ownership of the state, so it stays valid for them after the client is gone, although the
 * nodes are closed by then.
 */
#include <map>
#include <set>
#include <shared_mutex>

#include "service/redisdb/node.h"
#include "service/redisdb/redisdb.h"

namespace service::redisdb {
namespace detail {

constexpr int kSlots = 16384;
// Allows six sends in all, the first try and five redirections; after that the last reply is
// returned as it is.
constexpr int kMaxRedirects = 5;
constexpr auto kReloadEvery = std::chrono::seconds(1);

// The lock is not held across a network call, so a slow node does not block routing. opts and
// seeds are set in the client's constructor and read without the lock.
struct ClusterState {
  Options opts;
  std::vector<std::string> seeds;

  std::shared_mutex mu;  // guards everything below
  std::map<std::string, std::shared_ptr<Node>> nodes;
  std::vector<std::string> owner = std::vector<std::string>(kSlots);  // slot -> master address
  bool loaded = false;
  bool closed = false;
  std::chrono::steady_clock::time_point last_reload{};

  std::shared_ptr<Node> NodeFor(const std::string& addr) {
    {
      std::shared_lock lk(mu);
      if (auto it = nodes.find(addr); it != nodes.end()) return it->second;
    }
    std::unique_lock lk(mu);
    // Looked up again, since another thread may have added the node between the two locks.
    auto& n = nodes[addr];
    if (!n) {
      n = std::make_shared<Node>(addr, opts);
      // A node met after Close must start closed, or it would open new connections for a client
      // that is shut down.
      if (closed) n->Close();
    }
    return n;
  }

  // Every address the client knows: the seeds first, then the nodes met since.
  std::vector<std::string> KnownAddrs() {
    std::vector<std::string> out = seeds;
    std::shared_lock lk(mu);
    for (const auto& [addr, n] : nodes) {
      if (std::find(out.begin(), out.end(), addr) == out.end()) out.push_back(addr);
    }
    return out;
  }

  // Asks the known addresses in turn and takes the first usable table. It is built outside the
  // lock and swapped in whole, so readers see the old or the new one, not a mixture. If no address
  // answers well, the old table stays and the last error is returned.
  errors::Error Reload(const ctx::Context& c) {
    errors::Error last = errors::Plain("redis: no cluster address");
    for (const auto& addr : KnownAddrs()) {
      auto r = NodeFor(addr)->Do(c, Args{"CLUSTER", "SLOTS"});
      if (!r) {
        last = r.error();
        continue;
      }
      if (r->IsError() || r->type != Reply::Type::kArray) {
        last = r->IsError() ? r->Err() : errors::Plain("redis: bad CLUSTER SLOTS reply");
        continue;
      }
      std::vector<std::string> table(kSlots);
      std::string host = addr.substr(0, addr.rfind(':'));
      for (const auto& range : r->elements) {
        if (range.elements.size() < 3 || range.elements[2].elements.size() < 2) continue;
        const auto& master = range.elements[2];
        std::string ip = master.elements[0].str;
        if (ip.empty() || ip == "?") ip = host;  // the node we asked
        std::string node_addr = (ip.find(':') != std::string::npos ? "[" + ip + "]" : ip) + ":" +
                                std::to_string(master.elements[1].integer);
        // Both ends are inclusive, so 0 to 5460 fills 5461 entries. The bounds come from the
        // server, and the checks keep slots outside the table from being written.
        for (int64_t s = range.elements[0].integer; s <= range.elements[1].integer && s < kSlots; ++s) {
          if (s >= 0) table[s] = node_addr;
        }
      }
      std::unique_lock lk(mu);
      owner.swap(table);
      loaded = true;
      last_reload = std::chrono::steady_clock::now();
      return nullptr;
    }
    return last;
  }

  // The master of the slot (-1: any node).
  errors::Result<std::shared_ptr<Node>> Route(const ctx::Context& c, int slot) {
    bool need;
    {
      std::shared_lock lk(mu);
      need = !loaded;
    }
    if (need) {
      if (auto e = Reload(c)) return errors::Fail(e);
    }
    std::string addr;
    {
      std::shared_lock lk(mu);
      if (slot >= 0) {
        addr = owner[slot];
      } else {
        // A command without a key may run anywhere, so the first slot with a known owner picks the
        // node.
        for (const auto& a : owner) {
          if (!a.empty()) {
            addr = a;
            break;
          }
        }
      }
    }
    if (addr.empty()) return errors::Fail(errors::Errorf("redis: no node serves slot {}", slot));
    return NodeFor(addr);
  }

  void Moved(const ctx::Context& c, const Redirect& r) {
    bool reload;
    {
      std::unique_lock lk(mu);
      // The redirect names the new owner, so the slot is corrected even when no reload follows.
      // ParseRedirect has already checked the slot's range.
      owner[r.slot] = r.addr;
      reload = std::chrono::steady_clock::now() - last_reload > kReloadEvery;
    }
    // A moved slot usually means a changed layout: read it again, but not on every redirect.
    if (reload) (void)Reload(c);
  }

  // One command with its redirections; the reply may be an error reply.
  errors::Result<Reply> Send(const ctx::Context& c, const Args& a) {
    auto key = CommandKey(a);
    int slot = key ? Slot(*key) : -1;
    auto node = Route(c, slot);
    if (!node) return errors::Fail(node.error());
    std::shared_ptr<Node> n = *node;
    bool asking = false;
    for (int i = 0;; ++i) {
      errors::Result<Reply> r;
      if (asking) {
        // ASKING covers just the next command on the same connection, so both go in one round trip
        // and the first reply is dropped. The table is left alone, because the slot still belongs
        // to the old node during the migration.
        Args ask{"ASKING"};
        const Args* both[] = {&ask, &a};
        auto rs = n->DoMany(c, both);
        if (!rs) return errors::Fail(rs.error());
        r = std::move(rs->back());
      } else {
        r = n->Do(c, a);
      }
      if (!r) return r;
      auto red = ParseRedirect(*r);
      if (!red || i >= kMaxRedirects) return r;
      asking = red->ask;
      if (!red->ask) Moved(c, *red);
      n = NodeFor(red->addr);
    }
  }
};

std::vector<const Args*> Ptrs(const std::vector<Args>& cmds) {
  std::vector<const Args*> out;
  for (const auto& a : cmds) out.push_back(&a);
  return out;
}

}  // namespace detail

RedisClusterClient::RedisClusterClient(std::vector<std::string> seeds, Options o)
    : s_(std::make_shared<detail::ClusterState>()) {
  s_->opts = std::move(o);
  s_->seeds = std::move(seeds);
}

RedisClusterClient::~RedisClusterClient() { (void)Close(); }

errors::Result<Reply> RedisClusterClient::Do(const ctx::Context& c, Args a) {
  auto r = s_->Send(c, a);
  if (!r) return errors::Fail(r.error());
  // Send leaves error replies as values so that redirects can be read from them; here they become
  // failed results.
  if (r->IsError()) return errors::Fail(r->Err());
  return r;
}

errors::Error RedisClusterClient::ReloadSlots(const ctx::Context& c) { return s_->Reload(c); }

Pipeliner RedisClusterClient::Pipeline() {
  return Pipeliner(
      [s = s_](const ctx::Context& c, const std::vector<Args>& cmds) -> errors::Result<std::vector<Reply>> {
        // One batch per node, in queue order within the node; redirected commands are sent again alone.
        std::map<std::shared_ptr<detail::Node>, std::vector<size_t>> by_node;
        // Everything is routed before anything is sent, so a slot without an owner fails the
        // pipeline before it has any effect.
        for (size_t i = 0; i < cmds.size(); ++i) {
          auto key = CommandKey(cmds[i]);
          auto n = s->Route(c, key ? Slot(*key) : -1);
          if (!n) return errors::Fail(n.error());
          by_node[*n].push_back(i);
        }
        std::vector<Reply> out(cmds.size());
        for (const auto& [node, idx] : by_node) {
          std::vector<const Args*> batch;
          for (size_t i : idx) batch.push_back(&cmds[i]);
          auto rs = node->DoMany(c, batch);
          if (!rs) return errors::Fail(rs.error());
          // Puts replies back in queue order: with idx {0, 2}, the second reply of the batch goes
          // to out[2].
          for (size_t j = 0; j < idx.size(); ++j) out[idx[j]] = std::move((*rs)[j]);
        }
        for (size_t i = 0; i < cmds.size(); ++i) {
          auto red = detail::ParseRedirect(out[i]);
          if (!red) continue;
          if (!red->ask) s->Moved(c, *red);
          // Send routes from the table again. After MOVED the slot has just been corrected; after
          // ASK the old owner is expected to redirect once more, and Send follows.
          auto r = s->Send(c, cmds[i]);
          if (!r) return errors::Fail(r.error());
          out[i] = std::move(*r);
        }
        return out;
      });
}

Pipeliner RedisClusterClient::TxPipeline() {
  return Pipeliner([s = s_](const ctx::Context& c,
                            const std::vector<Args>& cmds) -> errors::Result<std::vector<Reply>> {
    // A transaction runs on one node, so all of its keys must share one slot.
    int slot = -1;
    for (const auto& a : cmds) {
      auto key = CommandKey(a);
      // Commands without a key do not limit the choice of node.
      if (!key) continue;
      int ks = Slot(*key);
      if (slot >= 0 && ks != slot) {
        return errors::Fail(errors::Plain("redis: the keys of a transaction must hash to one slot (use a {hash tag})"));
      }
      slot = ks;
    }
    auto wrapped = detail::WrapTx(detail::Ptrs(cmds));
    // These pointers lead into wrapped, which must stay alive and unchanged through all tries.
    auto ptrs = detail::Ptrs(wrapped);
    auto node = s->Route(c, slot);
    if (!node) return errors::Fail(node.error());
    std::shared_ptr<detail::Node> n = *node;
    for (int i = 0;; ++i) {
      auto rs = n->DoMany(c, ptrs);
      if (!rs) return errors::Fail(rs.error());
      // Queued commands of a slot that moved are refused with MOVED: run the whole transaction at
      // the new owner. A slot in the middle of a migration (ASK) is reported to the caller.
      std::optional<detail::Redirect> moved;
      for (size_t j = 1; j + 1 < rs->size(); ++j) {
        auto red = detail::ParseRedirect((*rs)[j]);
        if (red && !red->ask) {
          moved = red;
          break;
        }
      }
      if (!moved || i >= detail::kMaxRedirects) return detail::UnwrapTx(std::move(*rs));
      s->Moved(c, *moved);
      n = s->NodeFor(moved->addr);
    }
  });
}

errors::Error RedisClusterClient::Close() {
  std::unique_lock lk(s_->mu);
  // Set under the lock that NodeFor takes, so a node is either closed by this loop or created
  // closed.
  s_->closed = true;
  for (auto& [addr, n] : s_->nodes) n->Close();
  return nullptr;
}

}  // namespace service::redisdb

/*
 * Talks to one Redis server, with single commands going through Do and whole lists through
 * pipeliners that share ownership of the node and so may outlive the client, whose destructor
 * closes it.
 */
#include "service/redisdb/node.h"
#include "service/redisdb/redisdb.h"

namespace service::redisdb {

namespace {
// The pointers refer into cmds, which must stay alive and unchanged while they are used.
std::vector<const Args*> Ptrs(const std::vector<Args>& cmds) {
  std::vector<const Args*> out;
  out.reserve(cmds.size());
  for (const auto& a : cmds) out.push_back(&a);
  return out;
}
}  // namespace

RedisClient::RedisClient(std::string addr, Options o)
    : node_(std::make_shared<detail::Node>(std::move(addr), std::move(o))) {}

RedisClient::~RedisClient() { node_->Close(); }

errors::Result<Reply> RedisClient::Do(const ctx::Context& c, Args a) {
  auto r = node_->Do(c, a);
  if (!r) return errors::Fail(r.error());
  if (r->IsError()) return errors::Fail(r->Err());
  return r;
}

Pipeliner RedisClient::Pipeline() {
  return Pipeliner(
      [node = node_](const ctx::Context& c, const std::vector<Args>& cmds) { return node->DoMany(c, Ptrs(cmds)); });
}

Pipeliner RedisClient::TxPipeline() {
  return Pipeliner(
      [node = node_](const ctx::Context& c, const std::vector<Args>& cmds) -> errors::Result<std::vector<Reply>> {
        // Kept in a named local because DoMany gets pointers into it.
        auto wrapped = detail::WrapTx(Ptrs(cmds));
        auto r = node->DoMany(c, Ptrs(wrapped));
        if (!r) return errors::Fail(r.error());
        return detail::UnwrapTx(std::move(*r));
      });
}

errors::Error RedisClient::Close() {
  node_->Close();
  return nullptr;
}

}  // namespace service::redisdb

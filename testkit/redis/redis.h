// Redis servers for tests: single nodes and a three-master cluster on 127.0.0.1, each with its data in
// a temporary folder, stopped (and the folder removed) when the object goes away. Test processes that
// start servers take one machine-wide lock first, so test cases run in parallel wait for each other
// instead of fighting over the ports.
#pragma once

#include <sys/types.h>

#include <memory>
#include <string>
#include <vector>

#include "errors/errors.h"

namespace testkit::redis {

// Ports this kit uses: the cluster 17001-17003, single nodes 17004-17009; 17010 is never listened on.
inline constexpr int kClusterPorts[] = {17001, 17002, 17003};
inline constexpr int kSinglePort = 17004;
inline constexpr int kClosedPort = 17010;

// The address of the shared test Redis from DRIVER_TEST_REDIS; an error saying how to start it when unset.
errors::Result<std::string> EnvAddr();

// A command sent with plain hiredis (independent of the client under test). Replies become text:
// strings and statuses as they are, integers in decimal, nil as "(nil)", arrays as lines.
errors::Result<std::string> Command(const std::string& addr, const std::vector<std::string>& args);

class Server {
 public:
  static errors::Result<std::unique_ptr<Server>> Start(int port, std::vector<std::string> extra = {});
  ~Server();
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;
  int Port() const { return port_; }
  std::string Addr() const { return "127.0.0.1:" + std::to_string(port_); }
  void Stop();

 private:
  Server() = default;
  int port_ = 0;
  pid_t pid_ = -1;
  std::string dir_;
};

class Cluster {
 public:
  // Three masters; slots split evenly; ready when every node reports the cluster as ok.
  static errors::Result<std::unique_ptr<Cluster>> Start();
  ~Cluster();
  std::vector<std::string> Addrs() const;
  const std::string& Addr(int i) const { return addrs_[i]; }
  const std::string& NodeId(int i) const { return ids_[i]; }
  // The index of the master serving the slot, as node 0 sees it.
  errors::Result<int> OwnerOf(int slot);
  // Moves a slot with its keys to node `to` and tells every node.
  errors::Error MoveSlot(int slot, int to);
  // Marks a slot as migrating from its owner to `to` without moving anything yet.
  errors::Error BeginMigration(int slot, int to);

 private:
  Cluster() = default;
  errors::Error WaitConverged(int slot, int owner);
  std::vector<std::unique_ptr<Server>> servers_;
  std::vector<std::string> addrs_;
  std::vector<std::string> ids_;
};

}  // namespace testkit::redis

// The node filter: which discovered instances of a service a call may use.
#pragma once

#include <functional>
#include <map>
#include <string>
#include <vector>

#include "ctx/context.h"

namespace apiclient::filter {

// A discovered instance as calls see it: the scheme and address of one of its endpoints, and the
// metadata it registered.
struct Node {
  std::string Scheme;
  std::string Address;
  std::map<std::string, std::string> Metadata;
};

using NodeFilter = std::function<std::vector<Node>(const ctx::Context&, const std::vector<Node>&)>;

// A node passes when `md` is empty, or when it has metadata and every key of it is a key of `md`
// with the same value (the node is tested against the filter, keys the node lacks are not looked at).
bool Passes(const std::map<std::string, std::string>& md, const Node& n);

// The filter over `md`, keeping the nodes' order.
NodeFilter Metadata(std::map<std::string, std::string> md);

}  // namespace apiclient::filter

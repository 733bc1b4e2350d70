// Extra request headers of one REST call, carried in the call's context.
#pragma once

#include <map>
#include <optional>
#include <string>

#include "ctx/context.h"

namespace apiclient::apitransport {

struct Transport {
  std::map<std::string, std::string> ReqHeader;  // set on the request, replacing same-named headers
};

// A context carrying `t` for the REST calls made with it.
ctx::Context NewClientContext(const ctx::Context& c, Transport t);
// The Transport the context carries, if any.
std::optional<Transport> FromClientContext(const ctx::Context& c);

}  // namespace apiclient::apitransport

/*
 * Puts a Transport into a call's context under one file-local key and hands back a copy of it, or
 * nullopt if none is there.
 */
#include "apiclient/conn/transport.h"

namespace apiclient::apitransport {
namespace {
const ctx::Key<Transport> kTransport("apitransport.client");
}

ctx::Context NewClientContext(const ctx::Context& c, Transport t) {
  return ctx::WithValue(c, kTransport, std::move(t));
}

std::optional<Transport> FromClientContext(const ctx::Context& c) {
  if (const auto* t = c.Value(kTransport)) return *t;
  return std::nullopt;
}

}  // namespace apiclient::apitransport

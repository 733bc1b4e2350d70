// What a request is answered when the service must answer it before its work has: the grace after its
// deadline ran out, the service stops, no worker is left to go on with it. The server's own answer then
// says that nothing was done and the request may be sent again; work that has done what cannot be taken
// back (a command a driver has) names the answer that says so instead.
#pragma once

#include <memory>

#include "ctx/context.h"
#include "errors/errors.h"

namespace ctx {

// Put in a request's context by the server that answers it; callable from any thread, also after the
// request was answered (it then changes nothing).
class Unfinished {
 public:
  virtual ~Unfinished() = default;
  virtual void Answer(errors::Error answer) const = 0;
};

inline constexpr Key<Unfinished> kUnfinished{"unfinished"};

inline Context WithUnfinished(const Context& parent, std::shared_ptr<const Unfinished> u) {
  return WithValueErased(parent, &kUnfinished, std::move(u));
}

// From now on `answer` is what the caller of the request `c` serves gets, should the service answer before
// the work does. Nothing without a server that answers for the request (a gRPC call, work of its own).
inline void AnswerIfUnfinished(const Context& c, errors::Error answer) {
  if (const Unfinished* u = c.Value(kUnfinished)) u->Answer(std::move(answer));
}

}  // namespace ctx

// The answers of work the service did not do: 503 "服务繁忙,请稍后重试", the form the HTTP transport
// answers with when no handler does. A client may send the same request again.
#pragma once

#include "errors/errors.h"

namespace errors {

// The 503 around `cause`, whose text becomes the answer's detail.
Error Unavailable(Error cause);
// Whether the error is one of these.
bool IsUnavailable(const ResponseError& e);
bool IsUnavailable(const Error& err);

extern const ResponseErrorPtr ErrTimedOut;  // "处理超时未应答": the request's deadline ended first
extern const ResponseErrorPtr ErrStopping;  // "服务正在停止": the service stops

}  // namespace errors

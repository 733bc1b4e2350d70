// Errors of the platform client library: local failures and the error bodies of platform HTTP answers.
#pragma once

#include <string>
#include <string_view>

#include <fmt/format.h>

#include "errors/errors.h"

namespace apiclient::errors {

// A ResponseError whose only member set is the message.
::errors::Error NewMsgText(std::string message);
template <class... A>
::errors::Error NewMsg(fmt::format_string<A...> f, A&&... a) {
  return NewMsgText(fmt::format(f, std::forward<A>(a)...));
}

// The error an HTTP answer outside 200-299 stands for: its JSON body decoded into a ResponseError
// (the whole body as message when it does not decode), with the answer's status. Never fails.
::errors::Error ParseBody(int status, std::string_view body);

}  // namespace apiclient::errors

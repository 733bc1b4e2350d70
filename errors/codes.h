// Business codes: nine digits. 1000xxxxx the service framework and the record store, 1300xxxxx the
// driver service (13001 control and link, 13002 events, 13003 instances, 13004 instructions,
// 13005 instruction logs, 13006 clean/archive plans). Every code the service answers with is named here.
#pragma once

#include <cstdint>

namespace errors::code {

// framework
inline constexpr int64_t kBadRequestBody = 100020001;     // a request body that cannot be parsed
inline constexpr int64_t kNotFound = 100030002;           // ErrNotFound
inline constexpr int64_t kDecryptConfig = 100050041;      // "加密字符串错误！"

}  // namespace errors::code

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

// HTTP server
inline constexpr int64_t kNoRoute = 100030003;            // "未找到请求路由"
inline constexpr int64_t kRateLimitQuery = 100030006;     // "查询 Rate Limit 错误"

// access tokens (all answered with HTTP 401)
inline constexpr int64_t kTokenInvalid = 100010001;       // does not parse or verify (library text)
inline constexpr int64_t kTokenRevoked = 100010002;       // auth's ErrInvalidToken: empty, invalid or revoked
inline constexpr int64_t kTokenStore = 100010003;         // "store错误,%s"
inline constexpr int64_t kTokenSign = 100010004;          // signing failed
inline constexpr int64_t kTokenExpired = 100010005;       // expired, and nothing else wrong

// script VM
inline constexpr int64_t kJsSetGlobal = 100040001;        // a global cannot be set in a VM
inline constexpr int64_t kJsLoadLibrary = 100040002;      // a preloaded library fails to run
inline constexpr int64_t kJsScript = 100040003;           // the script fails to compile or to run
inline constexpr int64_t kJsNoHandler = 100040004;        // "脚本函数handler未找到"
inline constexpr int64_t kJsHandler = 100040005;          // the handler throws or is stopped
inline constexpr int64_t kJsNotObject = 100040007;        // "参数格式非Object"
inline constexpr int64_t kJsNoBuffer = 100040008;         // "未找到buffer"
inline constexpr int64_t kJsNotArrayBuffer = 100040009;   // "参数格式非arrayBuffer"
inline constexpr int64_t kJsBufferRange = 100040010;      // "offset %d 或 length %d 超出 buffer 大小"

// record store (every one answered with HTTP 400; 100030002 "资源不存在" is kNotFound above)
inline constexpr int64_t kStoreStatement = 100030001;    // any other failure of a statement
inline constexpr int64_t kStoreNoColumn = 100030007;     // a column is missing
inline constexpr int64_t kStoreNoTable = 100030008;      // the table is missing
inline constexpr int64_t kStoreNoDB = 100030009;         // the project's database or schema is missing

// platform entities (converters of projects and platform-level users; answered with HTTP 400)
inline constexpr int64_t kProjectField = 110050025;      // a project member does not convert
inline constexpr int64_t kProjectNil = 110050026;        // "项目对象为空"
inline constexpr int64_t kSpmUserField = 110080020;      // a platform-level user member does not convert
inline constexpr int64_t kSpmUserNil = 110080021;        // "用户对象为空"

// driver record conversions (events, instances, instructions; answered with HTTP 400)
inline constexpr int64_t kDriverEventNil = 130020008;         // "数据为空": no event row
inline constexpr int64_t kDriverEventField = 130020010;       // an event member does not parse or decode
inline constexpr int64_t kDriverEventRecordID = 130020011;    // "参数中id不存在或非字符串格式"
inline constexpr int64_t kDriverEventDataType = 130020012;    // a stored event data kind that is unknown
inline constexpr int64_t kDriverInstanceField = 130030018;    // an instance member does not convert
inline constexpr int64_t kDriverInstructField = 130040010;    // an instruction member does not convert
inline constexpr int64_t kDriverInstructRecordID = 130040011; // "字段不存在或非字符串格式"
inline constexpr int64_t kDriverInstructNil = 130040012;      // "数据为空": no instruction row

}  // namespace errors::code

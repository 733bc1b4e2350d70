// Business codes: nine digits (and 400, shared by the refusals without a code of their own). 1000xxxxx the service framework and the record store, 1300xxxxx the
// driver service (13001 control and link, 13002 events, 13003 instances, 13004 instructions,
// 13005 instruction logs, 13006 clean/archive plans). Every code the service answers with is a row of
// the table below: its constant, its value, the HTTP status it is answered with and its fixed text
// ("" where the text carries run-time detail and is made at the call site). Errors are made from a row
// with errors::Coded and errors::WrapCoded (errors/errors.h), which take the status and text from here.
#pragma once

#include <cstdint>
#include <span>
#include <string_view>

// M(name, code, HTTP status, text)
#define DRIVER_ERROR_CODES(M)                                                                            \
  /* framework */                                                                                        \
  M(kBadRequest, 400, 400, "") /* a refused value without a code of its own; the text says which */      \
  M(kBadRequestBody, 100020001, 400, "") /* a request body that cannot be parsed */                      \
  M(kNotFound, 100030002, 400, "资源不存在")                                                             \
  M(kDecryptConfig, 100050041, 400, "加密字符串错误！")                                                  \
  /* HTTP server */                                                                                      \
  M(kNoRoute, 100030003, 404, "未找到请求路由")                                                          \
  M(kRateLimitQuery, 100030006, 400, "查询 Rate Limit 错误")                                             \
  /* access tokens */                                                                                    \
  M(kTokenInvalid, 100010001, 401, "")                     /* does not parse or verify (library text) */ \
  M(kTokenRevoked, 100010002, 401, "无效令牌或者签名方法") /* empty, invalid or revoked */               \
  M(kTokenStore, 100010003, 401, "")                       /* "store错误,%s" */                        \
  M(kTokenSign, 100010004, 401, "")                        /* signing failed */                          \
  M(kTokenExpired, 100010005, 401, "")                     /* expired, and nothing else wrong */         \
  /* script VM */                                                                                        \
  M(kJsSetGlobal, 100040001, 400, "")   /* a global cannot be set in a VM */                             \
  M(kJsLoadLibrary, 100040002, 400, "") /* a preloaded library fails to run */                           \
  M(kJsScript, 100040003, 400, "")      /* the script fails to compile or to run */                      \
  M(kJsNoHandler, 100040004, 400, "脚本函数handler未找到")                                               \
  M(kJsHandler, 100040005, 400, "") /* the handler throws or is stopped */                               \
  M(kJsNotObject, 100040007, 400, "参数格式非Object")                                                    \
  M(kJsNoBuffer, 100040008, 400, "未找到buffer")                                                         \
  M(kJsNotArrayBuffer, 100040009, 400, "参数格式非arrayBuffer")                                          \
  M(kJsBufferRange, 100040010, 400, "") /* "offset %d 或 length %d 超出 buffer 大小" */             \
  /* record store */                                                                                     \
  M(kStoreStatement, 100030001, 400, "") /* any other failure of a statement */                          \
  M(kStoreNoColumn, 100030007, 400, "")  /* a column is missing */                                       \
  M(kStoreNoTable, 100030008, 400, "")   /* the table is missing */                                      \
  M(kStoreNoDB, 100030009, 400, "")      /* the project's database or schema is missing */               \
  /* platform entities (projects and platform-level users) */                                            \
  M(kProjectField, 110050025, 400, "") /* a project member does not convert */                           \
  M(kProjectNil, 110050026, 400, "项目对象为空")                                                         \
  M(kSpmUserField, 110080020, 400, "") /* a platform-level user member does not convert */               \
  M(kSpmUserNil, 110080021, 400, "用户对象为空")                                                         \
  /* driver record conversions (events, instances, instructions) */                                      \
  M(kDriverEventNil, 130020008, 400, "数据为空")                                                         \
  M(kDriverEventField, 130020010, 400, "") /* an event member does not parse or decode */                \
  M(kDriverEventRecordID, 130020011, 400, "参数中id不存在或非字符串格式")                                \
  M(kDriverEventDataType, 130020012, 400, "") /* a stored event data kind that is unknown */             \
  M(kDriverInstanceField, 130030018, 400, "") /* an instance member does not convert */                  \
  M(kDriverInstructField, 130040010, 400, "") /* an instruction member does not convert */               \
  M(kDriverInstructRecordID, 130040011, 400, "字段不存在或非字符串格式")                                 \
  M(kDriverInstructNil, 130040012, 400, "数据为空")                                                      \
  M(kDriverInstructUser, 130040016, 400, "")      /* the users of instruction records cannot be read */  \
  M(kDriverInstructTime, 130040017, 400, "")      /* a time text of an instruction filter */             \
  M(kDriverInstructTableData, 130040018, 400, "") /* a stored record-id list does not decode */          \
  M(kDriverInstructLogTimeRange, 130050001, 400, "起始时间与结束时间不能同时为空")                       \
  /* clean and archive plans */                                                                          \
  M(kPlanCreateTime, 120050006, 400, "")  /* a "createTime" text of a plan list filter */                \
  M(kPlanOnetime, 130060001, 400, "")     /* a one-time request without bounds or action */              \
  M(kPlanQuery, 130060002, 400, "")       /* a query or plan body that cannot be read */                 \
  M(kPlanOnetimeBody, 130060003, 400, "") /* a one-time body that cannot be read */                      \
  M(kPlanSelection, 130060004, 400, "序列化查询参数失败")                                                \
  M(kPlanOperationLog, 130060005, 400, "创建操作日志失败")                                               \
  M(kPlanNil, 130060006, 400, "")        /* "数据为空" or "更新数据为空" */                    \
  M(kPlanInvalid, 130060007, 400, "")    /* a plan that does not validate */                             \
  M(kPlanNotFound, 130060008, 400, "")   /* "项目 [%s] 没有指令状态定时任务 [%s]" */         \
  M(kPlanNameExists, 130060009, 400, "") /* "配置名称 [%s] 已经存在" */                          \
  M(kPlanCycleType, 130060011, 400, "")  /* "不支持的周期类型: %s" */                            \
  M(kPlanSchedule, 130060012, 400, "")   /* "设置定时任务失败: %s" */                            \
  /* driver link and control */                                                                          \
  M(kServiceNotFound, 130010012, 400, "未找到运行的驱动服务")                                            \
  M(kDriverRequest, 130010013, 400, "") /* a schema or debug request failed (its text) */                \
  M(kValNil, 130010020, 400, "原始值为空")                                                               \
  M(kStreamEmpty, 130010026, 400, "服务为空")                                                            \
  M(kStreamSend, 130010027, 400, "") /* sending on a driver stream failed */                             \
  M(kReplyTimeout, 130010028, 400, "发送grpc请求响应超时")                                               \
  M(kReplyDecode, 130010029, 400, "")  /* a driver's reply is no result document */                      \
  M(kDriverFailed, 130010030, 400, "") /* the driver's own error text */                                 \
  M(kBatchNoTable, 130010015, 400, "指令配置中工作表id为空")                                             \
  M(kBatchQuery, 130010016, 400, "") /* the batch's query is no query */                                 \
  M(kBatchNoRecords, 130010017, 400, "绑定的设备或者筛选出的设备为空")                                   \
  M(kBatchType, 130010018, 400, "指令配置中类型未找到")                                                  \
  M(kConvertSettings, 130010021, 400, "") /* conversion settings are no object */                        \
  M(kConvertNotNumber, 130010022, 400, "值非数字")                                                       \
  M(kConvertFixed, 130010023, 400, "")   /* "fixed" is no usable integer */                              \
  M(kInstructCreate, 130010032, 400, "") /* storing the instruction record failed */                     \
  M(kRelationCreate, 130010033, 400, "") /* storing the serial relation failed */                        \
  M(kTableSchema, 130010034, 400, "")    /* the worksheet schema cannot be had */                        \
  M(kParamsScript, 130010035, 400, "")   /* the parameter script failed */                               \
  M(kCommandEncode, 130010036, 400, "")  /* the definition cannot be written */                          \
  M(kNoRunningService, 130010037, 400, "未找到运行设备采集的驱动服务")                                   \
  M(kDeviceRecordNone, 130010040, 400, "") /* "未查询到 %s 设备 %s 记录" */                      \
  M(kCommandNotFound, 130010041, 400, "未找到指令")                                                      \
  M(kTagEncode, 130010042, 400, "") /* the tag cannot be written */                                      \
  M(kTagNotFound, 130010043, 400, "未找到数据点")                                                        \
  M(kOperationLog, 130010044, 400, "") /* storing the operation log failed */                            \
  M(kCommandNoTable, 130010052, 400, "工作表id为空")                                                     \
  M(kCommandNoDevice, 130010053, 400, "设备id为空")                                                      \
  M(kCommandLookup, 130010055, 400, "") /* the definition lookup failed */                               \
  /* operations service, package calls of the driver control object */                                   \
  M(kOperationSignature, 130010045, 400, "") /* the request cannot be signed */                          \
  M(kOperationNotJSON, 130010046, 400, "")   /* an error answer that is no JSON */                       \
  M(kOperationAnswer, 130010047, 400, "")    /* the service's own error message */                       \
  M(kOperationRequest, 130010048, 400, "")   /* sending or receiving failed */                           \
  M(kInstallNoInstance, 130010049, 400, "实例id为空")                                                    \
  M(kAutoReloadArm, 130010050, 400, "")   /* the timed auto reload cannot be armed */                    \
  M(kInstallInstance, 130010056, 400, "") /* the instance to install for cannot be read */               \
  /* driver events */                                                                                    \
  M(kDriverEventTable, 130020009, 400, "")       /* the reported event's table cannot be read */         \
  M(kDriverEventQueryOption, 130020006, 400, "") /* an event list's "query" that cannot be read */       \
  M(kDriverEventSchema, 130020013, 400, "")      /* a listed event's table cannot be read */             \
  M(kDriverEventRecord, 130020014, 400, "")      /* a listed event's record cannot be read */            \
  /* driver instances */                                                                                 \
  M(kInstanceQueryOption, 130030006, 400, "") /* an instance list's "query" that cannot be read */       \
  M(kInstanceDriverType, 130030008, 400, "驱动类型不能为空")                                             \
  M(kInstanceRunMode, 130030009, 400, "运行模式不是[One,Cluster,node]之一")                              \
  M(kInstanceDistributed, 130030010, 400, "分配方式不是[all,average,customized]之一")                    \
  M(kInstanceIDEmpty, 130030011, 400, "驱动实例编号为空")                                                \
  M(kInstanceIDTaken, 130030012, 400, "驱动实例编号已被占用")                                            \
  M(kInstanceNameEmpty, 130030013, 400, "驱动实例名称为空")                                              \
  M(kInstanceIDCount, 130030014, 400, "")   /* the id check cannot count */                              \
  M(kInstanceNameCount, 130030015, 400, "") /* the name check cannot count */                            \
  M(kInstanceNameTaken, 130030016, 400, "驱动实例名称已被占用")                                          \
  M(kInstanceNil, 130030017, 400, "数据为空")                                                            \
  M(kInstanceQuery, 130030019, 400, "")        /* the instance list cannot be read */                    \
  M(kInstanceUser, 130030020, 400, "")         /* the instances' users cannot be read */                 \
  M(kServiceListSignature, 130030021, 400, "") /* the service list cannot be signed */                   \
  M(kServiceListNotJSON, 130030022, 400, "")   /* its error answer is no JSON */                         \
  M(kServiceListAnswer, 130030023, 400, "")    /* its error answer's message */                          \
  M(kRemovalSignature, 130030024, 400, "")     /* the deployment removal cannot be signed */             \
  M(kRemovalNotJSON, 130030025, 400, "")       /* its error answer is no JSON */                         \
  M(kRemovalAnswer, 130030026, 400, "")        /* its error answer's message */                          \
  M(kInstanceNone, 130030027, 400, "未查到对应的驱动实例")                                               \
  /* instruction records */                                                                              \
  M(kInstructQueryOption, 130040006, 400, "") /* an instruction list's "query" that cannot be read */    \
  M(kInstructNil, 130040008, 400, "数据为空")                                                            \
  M(kInstructTime, 130040009, 400, "")   /* a time filter text of the store */                           \
  M(kInstructTable, 130040013, 400, "")  /* the instruction's table cannot be read */                    \
  M(kInstructRecord, 130040014, 400, "") /* the instruction's record cannot be read */                   \
  M(kInstructNoTable, 130040015, 400, "查询驱动日志所属表记录的表为空")                                  \
  /* instruction status logs and relations */                                                            \
  M(kInstructLogQueryOption, 130050006, 400, "") /* a status-log list's "query" that cannot be read */   \
  M(kInstructLogNil, 130050008, 400, "数据为空")                                                         \
  M(kInstructLogTime, 130050009, 400, "") /* a time filter text */                                       \
  M(kInstructRelationNil, 130050010, 400, "关系数据为空")                                                \
  M(kReloadNoInstance, 130010014, 400, "查询的可用驱动实例列表都为空")                                   \
  M(kReloadQuery, 130010019, 400, "")    /* the group's tables cannot be read */                         \
  M(kStartEncode, 130010024, 400, "")    /* a start configuration cannot be encoded */                   \
  M(kReloadInstance, 130010031, 400, "") /* "执行实例 %s 重载错误,%s" */

namespace errors::code {

#define DRIVER_ERROR_CODE_CONSTANT(name, value, status, text) inline constexpr int64_t name = value;
DRIVER_ERROR_CODES(DRIVER_ERROR_CODE_CONSTANT)
#undef DRIVER_ERROR_CODE_CONSTANT

struct Info {
  int64_t code;
  std::string_view name;  // the constant's name without its "k"
  int status;             // HTTP status of the answer
  std::string_view text;  // fixed text, or "" when the call site makes it
};

namespace detail {
#define DRIVER_ERROR_CODE_ROW(name, value, status, text) Info{value, std::string_view(#name).substr(1), status, text},
inline constexpr Info kRows[] = {DRIVER_ERROR_CODES(DRIVER_ERROR_CODE_ROW)};
#undef DRIVER_ERROR_CODE_ROW

// Throwing ends the compile-time evaluation: the message names what is wrong at the call site.
consteval const Info& RowOf(int64_t code) {
  for (const Info& r : kRows) {
    if (r.code == code) return r;
  }
  throw "a business code that is not in the table of errors/codes.h";
}
}  // namespace detail

// A row of the table, named by its constant where the error is made: a code that is not in the table
// does not compile.
class Row {
 public:
  consteval Row(int64_t code) : info_(&detail::RowOf(code)) {}  // NOLINT: implicit, from the constant
  const Info& operator*() const { return *info_; }
  const Info* operator->() const { return info_; }

 protected:
  const Info* info_;
};
// A row with a fixed text: the call site gives no text of its own.
class Fixed : public Row {
 public:
  consteval Fixed(int64_t code) : Row(code) {  // NOLINT
    if (info_->text.empty()) throw "the row has no fixed text: give the detail at the call site";
  }
};
// A row whose text is made at the call site.
class Detailed : public Row {
 public:
  consteval Detailed(int64_t code) : Row(code) {  // NOLINT
    if (!info_->text.empty()) throw "the row has a fixed text: name the code without a text";
  }
};

// The row of a code, or nullptr for a code that is not in the table.
const Info* Find(int64_t code);
// Every row, in table order.
std::span<const Info> All();

}  // namespace errors::code

// The flow package's error values. Callers recognise one with errors::Is, also behind a wrapping error.
#pragma once

#include <fmt/format.h>

#include "errors/errors.h"

namespace service::flow {

inline const errors::Error ErrDriverCommandNotFlow = errors::Plain("指令无触发流程");
inline const errors::Error ErrComputedNotRun = errors::Plain("处于触发间隔内不进行触发");
inline const errors::Error ErrDriverEventNotFlow = errors::Plain("事件无触发流程");
inline const errors::Error ErrExtModifyNotID = errors::Plain("数据中无id");
inline const errors::Error ErrExtModifyNotRecord = errors::Plain("未找到匹配记录");
inline const errors::Error ErrExtModifyNotUpdateField = errors::Plain("无更新记录字段");
inline const errors::Error ErrExtModifyDeleteTrigger = errors::Plain("删除记录包含_deleteTrigger");
inline const errors::Error ErrExtModifyNotRun = errors::Plain("未匹配不执行");
inline const errors::Error ErrWarningNotAction = errors::Plain("未对应当前action信息");
inline const errors::Error ErrWarningNotLevel = errors::Plain("未对应当前level信息");
inline const errors::Error ErrWarningNotWarnType = errors::Plain("未对应当前warnType信息");
inline const errors::Error ErrWarningNotDepartment = errors::Plain("未对应当前department信息");
inline const errors::Error ErrWarningNotRule = errors::Plain("未对应当前rule信息");
inline const errors::Error ErrWarningNotRuleType = errors::Plain("未对应当前ruleType信息");
inline const errors::Error ErrWarningNotEqual = errors::Plain("类型未对应当前信息");
inline const errors::Error ErrWarningTypeZH = errors::Plain("报警类型转换为中文失败");
inline const errors::Error ErrWarningNotHandle = errors::Plain("报警无流程处理");

// An error with the formatted text (which shows the cause's text where the caller put it) that keeps
// `cause` behind it for errors::Is.
template <class... A>
errors::Error WrapErrorf(const errors::Error& cause, fmt::format_string<A...> f, A&&... a) {
  return errors::WrapText(cause, fmt::format(f, std::forward<A>(a)...));
}

}  // namespace service::flow

/*
 * Converts clean and archive plans between memory and their stored row, merges changes into them,
 * validates them and words the log entry of each run. A changed or freshly loaded plan has Valid
 * cleared, and Validate then normalises the time configuration and derives the month or weekday
 * number. ToCronExp reads that derived month, so it has to come after Validate. One-time requests
 * share the log wording style and have their time bounds parsed here.
 */
#include "internal/model/entity/plan.h"

#include <array>
#include <string_view>
#include <utility>

#include "errors/codes.h"
#include "logger/logger.h"
#include "service/entitys/schema.h"
#include "service/util/timex/timex.h"

namespace internal::entity {
namespace {

struct Named {
  std::string_view name;
  int number;
};

// Matched exactly, case included: "May" is both the short and the full form.
constexpr std::array<Named, 24> kMonths{{
    {"JAN", 1},     {"FEB", 2},      {"MAR", 3},       {"APR", 4},      {"MAY", 5},       {"JUN", 6},
    {"JUL", 7},     {"AUG", 8},      {"SEP", 9},       {"OCT", 10},     {"NOV", 11},      {"DEC", 12},
    {"January", 1}, {"February", 2}, {"March", 3},     {"April", 4},    {"May", 5},       {"June", 6},
    {"July", 7},    {"August", 8},   {"September", 9}, {"October", 10}, {"November", 11}, {"December", 12},
}};

// Only the capital short form and the full name match, so "MON" and "Monday" give 1 but "Mon" is
// refused.
constexpr std::array<Named, 14> kWeekdays{{
    {"SUN", 0},
    {"MON", 1},
    {"TUE", 2},
    {"WED", 3},
    {"THU", 4},
    {"FRI", 5},
    {"SAT", 6},
    {"Sunday", 0},
    {"Monday", 1},
    {"Tuesday", 2},
    {"Wednesday", 3},
    {"Thursday", 4},
    {"Friday", 5},
    {"Saturday", 6},
}};

template <size_t N>
std::optional<int> Lookup(const std::array<Named, N>& names, std::string_view text) {
  for (const auto& n : names) {
    if (n.name == text) return n.number;
  }
  return std::nullopt;
}

// A value that cannot be marshalled gives an empty text, so callers get no error to handle.
template <class T>
std::string JSONOrEmpty(const T& v) {
  auto text = json::Marshal(v);
  return text ? std::move(*text) : std::string();
}

// An empty text means no bound and gives the zero time, not an error. A text that does not parse
// is logged and also returned as a failure.
errors::Result<timex::Time> ParseBound(const std::string& text) {
  if (text.empty()) return timex::Time();
  auto t = ParseLocalDateTime(text);
  if (!t) {
    logger::Errorf("[{}] 转换为时间格式错误: {}", text, t.error());
    return errors::Fail(errors::Errorf("[{}] 转换为时间格式错误: {}", text, t.error()));
  }
  return timex::Time(*t);
}

}  // namespace

errors::Result<ctx::Time> ParseLocalDateTime(const std::string& text) {
  return timex::ConvertStringToTime("YYYY-MM-DD hh:mm:ss", text, timex::Zone::Local());
}

// ---- time configuration ----

void ExecTimeConfig::UpdateNonNil(const ExecTimeConfig& change) {
  // An empty text or a zero day counts as not set, so a change can replace these fields but cannot
  // clear them. TimeMonth and TimeWeek are not merged, because Validate derives them again from
  // the names.
  if (!change.HMS.empty()) HMS = change.HMS;
  if (!change.Month.empty()) Month = change.Month;
  if (!change.Weekday.empty()) Weekday = change.Weekday;
  if (change.Day != 0) Day = change.Day;
}

errors::Error ExecTimeConfig::Validate(const std::string& cycleType) {
  // The day is clamped before the cycle type is looked at: 0 becomes 1 and 31 becomes 28. Weekly
  // and daily plans then reset it to 0, as they have no day of the month.
  if (Day <= 0) Day = 1;
  if (Day > 28) Day = 28;  // every month has a 28th
  if (cycleType == kCycleYear) {
    auto m = Lookup(kMonths, Month);
    if (!m) return errors::Errorf("不支持的月份: {}", Month);
    // The number is not among the JSON fields, so a plan read from its row into a fresh object has
    // month 0 until this line runs.
    TimeMonth = *m;
    Weekday.clear();
  } else if (cycleType == kCycleWeek) {
    auto w = Lookup(kWeekdays, Weekday);
    if (!w) return errors::Errorf("不支持的星期: {}", Weekday);
    TimeWeek = *w;
    Month.clear();
    Day = 0;
  } else if (cycleType == kCycleDay) {
    Day = 0;
    Month.clear();
    Weekday.clear();
  } else if (cycleType == kCycleMonth) {
    Month.clear();
    Weekday.clear();
  }
  return nullptr;
}

// Only yearly plans have an expression. The length check keeps the fixed offsets within the text,
// since substr throws when it starts beyond the end.
errors::Result<std::string> ExecTimeConfig::toCronExp(const std::string& cycleType) const {
  if (cycleType != kCycleYear) return errors::Fail(errors::Errorf("不支持的周期类型: {}", cycleType));
  if (HMS.size() < 8) return errors::Fail(errors::Errorf("时间格式错误: {}", HMS));
  // With HMS "08:30:05", Day 15 and TimeMonth 3 this gives "05 30 08 15 3 *".
  return fmt::format("{} {} {} {} {} *", HMS.substr(6, 2), HMS.substr(3, 2), HMS.substr(0, 2), Day, TimeMonth);
}

std::string ExecTimeConfig::JSONString() const { return JSONOrEmpty(*this); }

void UserInfo::UpdateNonNil(const UserInfo& change) {
  if (!change.UserName.empty()) UserName = change.UserName;
  if (!change.RemoteAddr.empty()) RemoteAddr = change.RemoteAddr;
}

// ---- plans ----

void CycleInput::UpdateNonNil(const CycleInput& change) {
  if (!change.PlanName.empty()) PlanName = change.PlanName;
  if (!change.CycleType.empty()) CycleType = change.CycleType;
  if (change.Cycle != 0) Cycle = change.Cycle;
  // Tests whether the change carries a value, not whether it is true, so an explicit false enables
  // a disabled plan again.
  if (change.Disabled) Disabled = change.Disabled;
  TimeConfig.UpdateNonNil(change.TimeConfig);
}

std::string CycleInput::JSONString() const { return JSONOrEmpty(*this); }

// Conversion errors gather in the Conv and are checked once after the last field. Empty condition
// lists, a duration of 0 or less and zero times leave their columns without a value.
errors::Result<CycleEntity> CycleConfig::ToEntity() const {
  CycleEntity row;
  row.ID = Input.Id;
  row.PlanName = Input.PlanName;
  row.Disabled = Input.Disabled;
  row.CycleTyle = Input.CycleTyle;
  row.CycleType = Input.CycleType;
  row.Cycle = Input.Cycle;
  row.CleanArchive = Input.CleanArchive;
  row.TaskType = TaskType;
  const auto& cond = Input.Condition;
  service::entitys::Conv c(errors::code::kDriverInstructField);
  c.JSON(row.TableRecord, cond.TableRecord, "table_record");
  if (!cond.Tables.empty()) c.JSON(row.Tables, std::optional(cond.Tables), "tables");
  if (!cond.Users.empty()) c.JSON(row.Users, std::optional(cond.Users), "users");
  if (!cond.Commands.empty()) c.JSON(row.Commands, std::optional(cond.Commands), "commands");
  c.JSON(row.User, std::optional(User), "user").JSON(row.TimeConfig, std::optional(Input.TimeConfig), "time_config");
  if (c.Err()) return errors::Fail(c.Err());
  if (Input.Duration > 0) row.Duration = Input.Duration;
  if (!CreateTime.IsZero()) row.CreateTime = CreateTime;
  if (!LastEdit.IsZero()) row.LastEdit = LastEdit;
  return row;
}

errors::Result<CycleConfig*> CycleConfig::FromEntity(const CycleEntity* e) {
  if (!e) return errors::Fail(errors::Coded(errors::code::kDriverInstructNil));
  // Everything is decoded into a copy that replaces this plan only at the end, so a row that fails
  // to decode leaves the plan untouched.
  CycleConfig p = *this;
  p.Input.Id = e->ID;
  p.Input.PlanName = e->PlanName;
  p.Input.Disabled = e->Disabled;
  service::entitys::Conv c(errors::code::kDriverInstructField);
  auto& cond = p.Input.Condition;
  if (e->TableRecord) {
    TableRecordSchema record;
    c.JSON(record, e->TableRecord, "table_record");
    cond.TableRecord = std::move(record);
  }
  c.JSON(cond.Tables, e->Tables, "tables").JSON(cond.Users, e->Users, "users");
  c.JSON(cond.Commands, e->Commands, "commands").JSON(p.User, e->User, "user");
  c.JSON(p.Input.TimeConfig, e->TimeConfig, "time_config");
  if (c.Err()) return errors::Fail(c.Err());
  if (e->Duration) p.Input.Duration = *e->Duration;
  p.Input.CycleTyle = e->CycleTyle;
  p.Input.CycleType = e->CycleType;
  p.Input.Cycle = e->Cycle;
  p.Input.CleanArchive = e->CleanArchive;
  p.TaskType = e->TaskType;
  if (e->LastEdit) p.LastEdit = *e->LastEdit;
  if (e->CreateTime) p.CreateTime = *e->CreateTime;
  // The row's contents have not been checked in this process, and the derived month and weekday
  // numbers are not stored, so Validate must run again.
  p.Valid = false;
  *this = std::move(p);
  return this;
}

// The task type and both timestamps stay as they are; only the input and the user are merged.
void CycleConfig::UpdateNonNil(const CycleConfig& change) {
  Input.UpdateNonNil(change.Input);
  User.UpdateNonNil(change.User);
  Valid = false;
}

errors::Error CheckNewPlanName(std::string_view name) {
  size_t chars = 0;
  // Counts characters, not bytes, by skipping UTF-8 continuation bytes, whose top two bits are 10.
  // "泵1" has 4 bytes and counts as 2.
  for (unsigned char ch : name) chars += (ch & 0xC0) != 0x80;
  if (chars <= kMaxPlanNameLength) return nullptr;
  return errors::Errorf("计划名称不能超过{}个字符", kMaxPlanNameLength);
}

// The time configuration comes last because its check rewrites fields; a plan refused by an
// earlier check is left unchanged. Code that assigns Input directly must clear Valid itself, or
// the early return skips the new values.
errors::Error CycleConfig::Validate() {
  if (Valid) return nullptr;
  if (Input.Cycle <= 0) return errors::Plain("cycle must be greater than 0");
  // the stored row keeps both numbers in 8 bits; a larger one would be cut or refused by the server
  if (Input.Cycle > kMaxCycleNumber) return errors::Errorf("cycle must not be greater than {}", kMaxCycleNumber);
  if (Input.Duration > kMaxCycleNumber) {
    return errors::Errorf("duration must not be greater than {}", kMaxCycleNumber);
  }
  if (Input.PlanName.empty()) return errors::Plain("计划名称为空");
  if (auto err = Input.TimeConfig.Validate(Input.CycleType)) return err;
  Valid = true;
  return nullptr;
}

// A failure becomes an empty text, which is also the result for every plan that is not yearly.
std::string CycleConfig::ToCronExp() const { return Input.TimeConfig.toCronExp(Input.CycleType).value_or(""); }

// The archived count is used only by a clean plan with CleanArchive set; otherwise it is ignored.
OperationLog CycleConfig::GenerateLog(int64_t n, int64_t an) const {
  OperationLog l;
  if (TaskType == kTaskClean) {
    l.Type = "定时清除指令状态";
    l.Message = "定时清除指令状态: " + Input.PlanName;
    l.Diff = fmt::format("定时清除指令状态计划{}执行,清除指令状态{}条", Input.PlanName, n);
    if (Input.CleanArchive) l.Diff += fmt::format(",清除归档指令状态{}条", an);
  } else {
    l.Type = "定时归档指令状态";
    l.Message = "定时归档指令状态: " + Input.PlanName;
    l.Diff = fmt::format("定时归档指令状态计划{}执行,归档指令状态{}条", Input.PlanName, n);
  }
  l.RemoteAddr = User.RemoteAddr;
  // The plan holds only the user's id, so it serves as the name too.
  l.User.Id = User.UserName;
  l.User.Name = User.UserName;
  return l;
}

// ---- one-time requests ----

errors::Result<timex::Time> OperationTime::GetStartTime() const { return ParseBound(!Gte.empty() ? Gte : Gt); }

// With both bounds set, Lte wins and Lt is not even parsed. The result does not tell which was
// used, so a caller that treats them differently must look at the fields.
errors::Result<timex::Time> OperationTime::GetEndTime() const { return ParseBound(!Lte.empty() ? Lte : Lt); }

// The request holds no task type of its own, so the caller passes it in. Anything other than
// kTaskClean is worded as an archive run.
OperationLog OnetimeConfig::GenerateLog(const std::string& taskType, int64_t n, int64_t an) const {
  OperationLog l;
  if (taskType == kTaskClean) {
    l.Type = l.Message = "一次性清除指令状态";
    l.Diff = fmt::format("执行一次性清除指令状态,清除{}条", n);
    if (CleanArchive) l.Diff += fmt::format(",清除同范围归档指令记录{}条", an);
  } else {
    l.Type = l.Message = "一次性归档指令状态";
    l.Diff = fmt::format("执行一次性归档指令状态,归档{}条", n);
  }
  l.RemoteAddr = User.RemoteAddr;
  l.User.Id = User.UserName;
  l.User.Name = User.UserName;
  return l;
}

}  // namespace internal::entity

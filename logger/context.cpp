/*
 * Carries log details inside a ctx::Context and turns them into fields of a Logger. The New
 * functions layer values onto a context under the keys below, and the From functions read them
 * back, giving an empty string, zero or null when nothing was stored. Logger::WithContext is the
 * end of that path: it reads the values and adds fields for those that are set. Service and
 * project can also come from the Syslog settings of the default logger, so they may appear even
 * when the context holds neither.
 */
#include <algorithm>

#include "logger/logger.h"

namespace logger {

// One key per field, private to this file, so no other context value can collide with them.
namespace {
const ctx::Key<std::string> kServiceKey("logger.service");
const ctx::Key<std::string> kTableKey("logger.table");
const ctx::Key<std::string> kFlowKey("logger.flow");
const ctx::Key<std::string> kModuleKey("logger.module");
const ctx::Key<std::string> kProjectKey("logger.project");
const ctx::Key<std::string> kGroupKey("logger.group");
const ctx::Key<std::string> kSuggestKey("logger.suggest");
const ctx::Key<Focus> kFocusKey("logger.focus");
const ctx::Key<std::string> kTableDataKey("logger.tableData");
const ctx::Key<std::string> kDetailKey("logger.detail");
const ctx::Key<std::string> kTraceIDKey("logger.traceID");
const ctx::Key<std::string> kUserIDKey("logger.userID");
const ctx::Key<std::string> kTagKey("logger.tag");
const ctx::Key<errors::Error> kStackKey("logger.stack");

// Returns a copy, so the result doesn't depend on the context staying alive. A missing key and a
// stored empty string look the same to callers.
std::string Text(const ctx::Context& c, const ctx::Key<std::string>& k) {
  const std::string* v = c.Value(k);
  return v ? *v : std::string();
}

// Used to tell an unset trace or span ID from a real one.
template <size_t N>
bool AllZero(const std::array<uint8_t, N>& a) {
  return std::all_of(a.begin(), a.end(), [](uint8_t b) { return b == 0; });
}

// Two lowercase digits per byte, high half first, so leading zeros are kept: the bytes 0x0a, 0xf3
// become "0af3".
template <size_t N>
std::string Hex(const std::array<uint8_t, N>& a) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  out.reserve(2 * N);
  for (uint8_t b : a) {
    out.push_back(kDigits[b >> 4]);
    out.push_back(kDigits[b & 0xF]);
  }
  return out;
}

// The member pointer picks which Syslog string backs up an empty value. The fallback is read from
// Default(), not from the logger that WithContext is called on.
std::string OrDefault(std::string v, std::string Syslog::*member) {
  if (!v.empty()) return v;
  return Default().GetSyslog().*member;
}

}  // namespace

// Unlike the keys above, this one sits outside the unnamed namespace. No New function here stores
// a value under it; WithContext looks it up directly.
const ctx::Key<SpanIDs> kSpanKey("logger.span");

// A null error returns the context unchanged, so callers need not test first. Otherwise the
// error's text becomes the detail, and a LogError found by errors::As adds its suggestion and
// focus. For other errors, a suggestion or focus already in the context stays in effect.
ctx::Context NewErrorContext(const ctx::Context& c, const errors::Error& err) {
  if (!err) return c;
  ctx::Context out = ctx::WithValue(c, kDetailKey, errors::Text(err));
  if (const auto* le = errors::As<LogError>(err)) {
    out = ctx::WithValue(out, kSuggestKey, le->Suggest);
    out = ctx::WithValue(out, kFocusKey, le->Focus);
  }
  return out;
}

ctx::Context NewPMContext(const ctx::Context& c, std::string project, std::string module) {
  return ctx::WithValue(ctx::WithValue(c, kProjectKey, std::move(project)), kModuleKey, std::move(module));
}

ctx::Context NewTDContext(const ctx::Context& c, std::string table, std::string table_data) {
  return ctx::WithValue(ctx::WithValue(c, kTableKey, std::move(table)), kTableDataKey, std::move(table_data));
}

ctx::Context NewProjectContext(const ctx::Context& c, std::string v) {
  return ctx::WithValue(c, kProjectKey, std::move(v));
}
ctx::Context NewModuleContext(const ctx::Context& c, std::string v) {
  return ctx::WithValue(c, kModuleKey, std::move(v));
}
ctx::Context NewTableContext(const ctx::Context& c, std::string v) {
  return ctx::WithValue(c, kTableKey, std::move(v));
}
ctx::Context NewFlowContext(const ctx::Context& c, std::string v) { return ctx::WithValue(c, kFlowKey, std::move(v)); }
ctx::Context NewGroupContext(const ctx::Context& c, std::string v) {
  return ctx::WithValue(c, kGroupKey, std::move(v));
}
ctx::Context NewTagContext(const ctx::Context& c, std::string v) { return ctx::WithValue(c, kTagKey, std::move(v)); }
ctx::Context NewTraceIDContext(const ctx::Context& c, std::string v) {
  return ctx::WithValue(c, kTraceIDKey, std::move(v));
}
ctx::Context NewUserIDContext(const ctx::Context& c, std::string v) {
  return ctx::WithValue(c, kUserIDKey, std::move(v));
}
ctx::Context NewServiceContext(const ctx::Context& c, std::string v) {
  return ctx::WithValue(c, kServiceKey, std::move(v));
}
ctx::Context NewStackContext(const ctx::Context& c, errors::Error v) {
  return ctx::WithValue(c, kStackKey, std::move(v));
}

// Only this getter and FromProjectContext fall back to the default Syslog settings; the other text
// getters return an empty string when unset.
std::string FromServiceContext(const ctx::Context& c) { return OrDefault(Text(c, kServiceKey), &Syslog::ServiceName); }
std::string FromProjectContext(const ctx::Context& c) { return OrDefault(Text(c, kProjectKey), &Syslog::ProjectId); }
std::string FromTableContext(const ctx::Context& c) { return Text(c, kTableKey); }
std::string FromFlowContext(const ctx::Context& c) { return Text(c, kFlowKey); }
std::string FromModuleContext(const ctx::Context& c) { return Text(c, kModuleKey); }
std::string FromGroupContext(const ctx::Context& c) { return Text(c, kGroupKey); }
std::string FromSuggestContext(const ctx::Context& c) { return Text(c, kSuggestKey); }
std::string FromTableDataContext(const ctx::Context& c) { return Text(c, kTableDataKey); }
std::string FromDetailContext(const ctx::Context& c) { return Text(c, kDetailKey); }
std::string FromTraceIDContext(const ctx::Context& c) { return Text(c, kTraceIDKey); }
std::string FromUserIDContext(const ctx::Context& c) { return Text(c, kUserIDKey); }
std::string FromTagContext(const ctx::Context& c) { return Text(c, kTagKey); }

// Zero means no focus, which matches the focus > 0 test in WithContext.
Focus FromFocusContext(const ctx::Context& c) {
  const Focus* v = c.Value(kFocusKey);
  return v ? *v : 0;
}

errors::Error FromStackContext(const ctx::Context& c) {
  const errors::Error* v = c.Value(kStackKey);
  return v ? *v : nullptr;
}

// Collects the fields in a fixed order and passes them to WithFields in one call. The method is
// const, so the result is a separate Logger carrying the additions.
Logger Logger::WithContext(const ctx::Context& c) const {
  std::vector<Field> f;
  // Empty strings add no field, so storing an empty value under a key leaves that field out of the
  // record.
  auto text = [&f](const char* key, std::string v) {
    if (!v.empty()) f.push_back(Field{key, json::Value(std::move(v))});
  };
  text("trace_id", FromTraceIDContext(c));
  text("user_id", FromUserIDContext(c));
  text("tag", FromTagContext(c));
  if (errors::Error st = FromStackContext(c)) f.push_back(Field{"stack", json::Value(errors::Detail(st))});
  // These are separate from the trace_id field above: traceId and spanId come from the binary IDs
  // under kSpanKey. The two are tested independently, so one can appear without the other.
  if (const SpanIDs* sp = c.Value(kSpanKey)) {
    if (!AllZero(sp->trace)) f.push_back(Field{"traceId", json::Value(Hex(sp->trace))});
    if (!AllZero(sp->span)) f.push_back(Field{"spanId", json::Value(Hex(sp->span))});
  }
  // logType is written only together with a service name. Because of the fallback in
  // FromServiceContext, a non-empty default ServiceName is enough to add both.
  if (std::string service = FromServiceContext(c); !service.empty()) {
    f.push_back(Field{"logType", json::Value("__syslog__")});
    f.push_back(Field{"service", json::Value(std::move(service))});
  }
  text("module", FromModuleContext(c));
  text("projectId", FromProjectContext(c));
  text("table", FromTableContext(c));
  text("group", FromGroupContext(c));
  text("suggest", FromSuggestContext(c));
  if (Focus focus = FromFocusContext(c); focus > 0) f.push_back(Field{"focus", json::Value(focus)});
  text("tableData", FromTableDataContext(c));
  text("flow", FromFlowContext(c));
  text("detail", FromDetailContext(c));
  return WithFields(std::move(f));
}

}  // namespace logger

// One structured, levelled logger for the whole process. Call sites log through
// logger::WithContext(ctx), so the request's fields (trace, user, project, module, table, device, ...)
// become record fields. Formats are fmt's ("{}"). Never pass tokens, keys or passwords.
#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <iterator>
#include <memory>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "ctx/context.h"
#include "errors/errors.h"
#include "json/json.h"

namespace logger {

using LogLevel = uint32_t;  // settings number: 0-2 error, 3 warning, 5 debug, anything else info
// The order matters: Enabled compares these as integers. The numbers run the other way from the
// settings numbers, so convert with MapLevel and never cast.
enum class Level { kDebug = 0, kInfo = 1, kWarn = 2, kError = 3 };
Level MapLevel(LogLevel l);

// A context without a service or project of its own falls back to these values in the process-wide
// logger.
struct Syslog {
  std::string ServiceName;
  std::string ProjectId;
};

// Left as it is, a Config lets only errors through (level 0) and writes the text form to stdout.
struct Config {
  LogLevel Level = 0;
  std::string Format;
  std::string Output;
  std::string OutputFile;
  // Zero or less means that rotated files are not removed for their age.
  int64_t MaxAge = 0;        // days
  int64_t RotationTime = 0;  // never read
  int64_t RotationSize = 0;  // megabytes (100 when 0)
  // How many rotated files are kept; 0 sets no limit on the count.
  uint32_t RotationCount = 0;
  // The type is qualified because the member has the same name and hides it inside this struct.
  logger::Syslog Syslog;
};

using Focus = int;

// An error with hints for the log.
class LogError final : public errors::ErrorValue {
 public:
  // Both hints are found even when this error is wrapped in another one: NewErrorContext puts them
  // into the context, from which they become the fields suggest and focus. A focus of 0 is left
  // out of the record.
  std::string Suggest;
  logger::Focus Focus = 0;
  errors::Error ERR;
  // Gives only the inner error's text, so the hints do not show up in the message.
  std::string Text() const override { return errors::Text(ERR); }
  errors::Error Unwrap() const override { return ERR; }
};

// One attached field: its key and its value as JSON (texts stay texts).
struct Field {
  std::string key;
  json::Value value;
};

namespace detail {
// A declaration is enough here, since Logger holds the handler only through a shared_ptr.
struct Handler;
}

// An immutable logger value: methods that add fields return a new Logger.
class Logger {
 public:
  // A null handler makes Write do nothing, and a null threshold is replaced by a new one at info.
  // Null fields mean that there are none.
  Logger(std::shared_ptr<detail::Handler> h, logger::Syslog s, std::shared_ptr<std::atomic<int>> threshold,
         std::shared_ptr<const std::vector<Field>> fields = nullptr);

  // The format string is checked against the argument types when the call is compiled. The text is
  // built only if the level is enabled.
  template <class... A>
  void Debugf(fmt::format_string<A...> f, A&&... a) const {
    Logf(Level::kDebug, f, std::forward<A>(a)...);
  }
  template <class... A>
  void Infof(fmt::format_string<A...> f, A&&... a) const {
    Logf(Level::kInfo, f, std::forward<A>(a)...);
  }
  template <class... A>
  void Warnf(fmt::format_string<A...> f, A&&... a) const {
    Logf(Level::kWarn, f, std::forward<A>(a)...);
  }
  template <class... A>
  void Errorf(fmt::format_string<A...> f, A&&... a) const {
    Logf(Level::kError, f, std::forward<A>(a)...);
  }
  template <class... A>
  void Printf(fmt::format_string<A...> f, A&&... a) const {
    Logf(Level::kInfo, f, std::forward<A>(a)...);
  }
  // Goes straight to Write without the level check, then ends the process, so code after the call
  // never runs.
  template <class... A>
  [[noreturn]] void Fatalf(fmt::format_string<A...> f, A&&... a) const {
    Write(Level::kError, fmt::format(f, std::forward<A>(a)...));
    Exit();
  }
  // The values joined by single spaces, as a print-line would, without the line break.
  template <class... A>
  void Debugln(A&&... a) const {
    Logln(Level::kDebug, std::forward<A>(a)...);
  }
  template <class... A>
  void Infoln(A&&... a) const {
    Logln(Level::kInfo, std::forward<A>(a)...);
  }
  template <class... A>
  void Warnln(A&&... a) const {
    Logln(Level::kWarn, std::forward<A>(a)...);
  }
  template <class... A>
  void Errorln(A&&... a) const {
    Logln(Level::kError, std::forward<A>(a)...);
  }
  template <class... A>
  void Println(A&&... a) const {
    Logln(Level::kInfo, std::forward<A>(a)...);
  }
  template <class... A>
  [[noreturn]] void Fatalln(A&&... a) const {
    Write(Level::kError, Join(std::forward<A>(a)...));
    Exit();
  }
  // WithContext runs before the level check in Debugf, so its work is done even if the record is
  // then dropped. The same holds for the other Context methods.
  template <class... A>
  void DebugContext(const ctx::Context& c, fmt::format_string<A...> f, A&&... a) const {
    WithContext(c).Debugf(f, std::forward<A>(a)...);
  }
  template <class... A>
  void InfoContext(const ctx::Context& c, fmt::format_string<A...> f, A&&... a) const {
    WithContext(c).Infof(f, std::forward<A>(a)...);
  }
  template <class... A>
  void WarnContext(const ctx::Context& c, fmt::format_string<A...> f, A&&... a) const {
    WithContext(c).Warnf(f, std::forward<A>(a)...);
  }
  template <class... A>
  void ErrorContext(const ctx::Context& c, fmt::format_string<A...> f, A&&... a) const {
    WithContext(c).Errorf(f, std::forward<A>(a)...);
  }

  // Further fields: key, value, key, value, ...
  Logger WithFields(std::vector<Field> more) const;
  // Values are turned into JSON here, not when a record is written, so later changes to the
  // originals do not show. WithField("b", "x", "a", 5) adds b and then a, in the order given.
  template <class... KV>
  Logger WithField(KV&&... kv) const {
    static_assert(sizeof...(KV) % 2 == 0, "WithField takes key and value pairs");
    std::vector<Field> f;
    Pairs(f, std::forward<KV>(kv)...);
    return WithFields(std::move(f));
  }
  template <class V>
  Logger NewData(const V& v) const {
    return WithFields({Field{"data", ToFieldValue(v)}});
  }
  Logger WithContext(const ctx::Context& c) const;
  void SetLevel(LogLevel l) const;
  bool IsLevelEnabled(LogLevel l) const;
  bool Enabled(Level l) const;
  // The reference lives only as long as this Logger. Default() returns a temporary, so copy the
  // value when reading it from there.
  const logger::Syslog& GetSyslog() const { return syslog_; }

  template <class V>
  static json::Value ToFieldValue(const V& v) {
    // Errors are tried first and logged with their full detail, which can include a call stack.
    // Then come texts, and all other types go through json::ToValue.
    if constexpr (std::is_convertible_v<const V&, errors::Error>) {
      return errors::Detail(v);
    } else if constexpr (std::is_convertible_v<const V&, std::string_view>) {
      return std::string(std::string_view(v));
    } else {
      auto r = json::ToValue(v);
      // A value that cannot be converted becomes a text with the reason, so the field and its
      // record are still written.
      return r ? std::move(*r) : json::Value(fmt::format("!ERROR: {}", r.error()));
    }
  }

 private:
  template <class... A>
  void Logf(Level l, fmt::format_string<A...> f, A&&... a) const {
    // The level is checked before formatting, so a disabled call does not pay for building the
    // text.
    if (Enabled(l)) Write(l, fmt::format(f, std::forward<A>(a)...));
  }
  template <class... A>
  void Logln(Level l, A&&... a) const {
    if (Enabled(l)) Write(l, Join(std::forward<A>(a)...));
  }
  template <class... A>
  static std::string Join(A&&... a) {
    std::string out;
    // Tells the first value from the later ones, so that spaces stand only between values. An
    // empty value still counts: "", "x", 1.5 gives " x 1.5". Without values the result is empty.
    bool first = true;
    ((first ? void(first = false) : out.push_back(' '), fmt::format_to(std::back_inserter(out), "{}", a)), ...);
    (void)first;
    return out;
  }
  // Ends the recursion once all pairs are taken.
  static void Pairs(std::vector<Field>&) {}
  template <class K, class V, class... R>
  static void Pairs(std::vector<Field>& f, K&& k, V&& v, R&&... r) {
    // Takes one pair off the front and passes on the rest. The key must convert to a string_view
    // and is copied, so the caller's text need not outlive the call.
    f.push_back(Field{std::string(std::string_view(k)), ToFieldValue(v)});
    Pairs(f, std::forward<R>(r)...);
  }
  void Write(Level l, std::string msg) const;
  [[noreturn]] static void Exit();

  // Shared by all loggers derived from one another, so their records go to the same output.
  std::shared_ptr<detail::Handler> handler_;
  logger::Syslog syslog_;
  std::shared_ptr<std::atomic<int>> threshold_;
  // Null when no field was added. Several loggers may share one list, so it must not change once
  // it is set.
  std::shared_ptr<const std::vector<Field>> fields_;
};

// The process-wide logger (replaced atomically by InitLogger).
Logger Default();
// May be called again; loggers copied out earlier keep their old output and threshold.
void InitLogger(const Config& c);
Logger WithContext(const ctx::Context& c);
// The free functions fetch the process-wide logger on each call, so they follow a later
// InitLogger.
template <class... KV>
Logger WithField(KV&&... kv) {
  return Default().WithField(std::forward<KV>(kv)...);
}
template <class V>
Logger NewDataContext(const ctx::Context& c, const V& v) {
  return WithContext(c).NewData(v);
}
bool IsLevelEnabled(LogLevel l);
template <class... A>
void Debugf(fmt::format_string<A...> f, A&&... a) {
  Default().Debugf(f, std::forward<A>(a)...);
}
template <class... A>
void Infof(fmt::format_string<A...> f, A&&... a) {
  Default().Infof(f, std::forward<A>(a)...);
}
template <class... A>
void Infoln(A&&... a) {
  Default().Infoln(std::forward<A>(a)...);
}
template <class... A>
void Warnf(fmt::format_string<A...> f, A&&... a) {
  Default().Warnf(f, std::forward<A>(a)...);
}
template <class... A>
void Errorf(fmt::format_string<A...> f, A&&... a) {
  Default().Errorf(f, std::forward<A>(a)...);
}
void SetVersion(std::string v);
// How Fatalf and Fatalln end the process (with status 1), set by the program's entry; without one they
// call exit.
using ExitFunc = void (*)(int status);
void SetExit(ExitFunc f);

// The ids of the tracing span a context carries (set by the tracing package).
struct SpanIDs {
  // An id of zeros only counts as not set and is left out of the record.
  std::array<uint8_t, 16> trace{};
  std::array<uint8_t, 8> span{};
};
extern const ctx::Key<SpanIDs> kSpanKey;

// Context helpers: each returns a new context.
ctx::Context NewErrorContext(const ctx::Context& c, const errors::Error& err);
// The order in which these helpers are nested does not affect the order of the fields in a record.
ctx::Context NewPMContext(const ctx::Context& c, std::string project, std::string module);
ctx::Context NewTDContext(const ctx::Context& c, std::string table, std::string table_data);
ctx::Context NewProjectContext(const ctx::Context& c, std::string project);
ctx::Context NewModuleContext(const ctx::Context& c, std::string module);
ctx::Context NewTableContext(const ctx::Context& c, std::string table);
ctx::Context NewFlowContext(const ctx::Context& c, std::string flow);
ctx::Context NewGroupContext(const ctx::Context& c, std::string group);
ctx::Context NewTagContext(const ctx::Context& c, std::string tag);
ctx::Context NewTraceIDContext(const ctx::Context& c, std::string trace_id);
ctx::Context NewUserIDContext(const ctx::Context& c, std::string user_id);
ctx::Context NewServiceContext(const ctx::Context& c, std::string service);
// The record gets the error's full detail, including the call stack if the error has one.
ctx::Context NewStackContext(const ctx::Context& c, errors::Error stack);

// Falls back to the process-wide logger's Syslog when the context has no service;
// FromProjectContext does the same for the project.
std::string FromServiceContext(const ctx::Context& c);
std::string FromTableContext(const ctx::Context& c);
std::string FromFlowContext(const ctx::Context& c);
std::string FromModuleContext(const ctx::Context& c);
std::string FromProjectContext(const ctx::Context& c);
std::string FromGroupContext(const ctx::Context& c);
std::string FromSuggestContext(const ctx::Context& c);
// Gives 0 when the context carries no hint.
Focus FromFocusContext(const ctx::Context& c);
std::string FromTableDataContext(const ctx::Context& c);
std::string FromDetailContext(const ctx::Context& c);
std::string FromTraceIDContext(const ctx::Context& c);
std::string FromUserIDContext(const ctx::Context& c);
std::string FromTagContext(const ctx::Context& c);
// Gives null when no stack was set.
errors::Error FromStackContext(const ctx::Context& c);

}  // namespace logger

// Values between the script and the service, and the texts of script errors.
#include <charconv>
#include <cmath>
#include <cstring>

#include "errors/codes.h"
#include "jsvm/engine.h"

namespace jsvm {
namespace {

constexpr int kMaxDepth = 200;
constexpr double kTwo63 = 9223372036854775808.0;

bool IsAscii(const char* p, size_t n) {
  unsigned char any = 0;
  for (size_t i = 0; i < n; ++i) any |= static_cast<unsigned char>(p[i]);
  return any < 0x80;
}

// Same bytes as String::Utf8Value, written straight into the result: most texts (JSON of a handler's
// result above all) are plain ASCII, which takes one copy and no UTF-8 length pass.
std::string Utf8(v8::Isolate* iso, v8::Local<v8::Value> v) {
  if (!v->IsString()) {
    v8::String::Utf8Value s(iso, v);
    return *s ? std::string(*s, s.length()) : std::string();
  }
  auto str = v.As<v8::String>();
  std::string out;
  if (str->IsOneByte()) {
    int n = str->Length();
    out.resize(static_cast<size_t>(n));
    str->WriteOneByte(iso, reinterpret_cast<uint8_t*>(out.data()), 0, n, v8::String::NO_NULL_TERMINATION);
    if (IsAscii(out.data(), out.size())) return out;
  }
  int len = str->Utf8Length(iso);
  out.resize(static_cast<size_t>(len));
  str->WriteUtf8(iso, out.data(), len, nullptr, v8::String::NO_NULL_TERMINATION);
  return out;
}

json::Value NumberValue(double d) {
  if (std::isfinite(d) && d == std::trunc(d) && std::fabs(d) < kTwo63) return json::Value(static_cast<int64_t>(d));
  return json::Value(d);
}

json::Value BigIntValue(v8::Isolate* iso, v8::Local<v8::BigInt> b) {
  bool lossless = false;
  int64_t i = b->Int64Value(&lossless);
  if (lossless) return json::Value(i);
  uint64_t u = b->Uint64Value(&lossless);
  if (lossless) return json::Value(u);
  return json::Value(Utf8(iso, b));  // beyond 64 bits: its decimal text
}

bool HasToJSON(v8::Isolate* iso, v8::Local<v8::Context> c, v8::Local<v8::Object> o) {
  v8::TryCatch tc(iso);
  v8::Local<v8::Value> fn;
  return o->Get(c, Str(iso, "toJSON")).ToLocal(&fn) && fn->IsFunction();
}

errors::Error Thrown(v8::Isolate* iso, v8::TryCatch& tc) {
  if (tc.HasTerminated()) return errors::Plain("script terminated");
  return errors::Plain(ExceptionText(iso, tc));
}

// Leaves `out` untouched (and gives true in `skip`) for values JSON.stringify leaves out of objects.
errors::Error ExportInto(v8::Isolate* iso, v8::Local<v8::Context> c, v8::Local<v8::Value> v, int depth,
                         json::Value& out, bool& skip) {
  skip = false;
  if (depth > kMaxDepth) return errors::Plain("value nested too deeply");
  if (v->IsUndefined() || v->IsFunction() || v->IsSymbol()) {
    skip = true;
    out = nullptr;
    return nullptr;
  }
  if (v->IsNull()) {
    out = nullptr;
  } else if (v->IsBoolean()) {
    out = v->IsTrue();
  } else if (v->IsNumber()) {
    out = NumberValue(v.As<v8::Number>()->Value());
  } else if (v->IsBigInt()) {
    out = BigIntValue(iso, v.As<v8::BigInt>());
  } else if (v->IsString()) {
    out = Utf8(iso, v);
  } else if (v->IsObject() && HasToJSON(iso, c, v.As<v8::Object>())) {
    // Dates, Buffers, moments and the like: what their toJSON gives, as JSON.stringify does.
    v8::TryCatch tc(iso);
    auto obj = v.As<v8::Object>();
    v8::Local<v8::Value> fn, r;
    if (!obj->Get(c, Str(iso, "toJSON")).ToLocal(&fn) || !fn.As<v8::Function>()->Call(c, obj, 0, nullptr).ToLocal(&r)) {
      return Thrown(iso, tc);
    }
    if (auto err = ExportInto(iso, c, r, depth + 1, out, skip)) return err;
  } else if (v->IsArray()) {
    auto obj = v.As<v8::Object>();
    uint32_t n = v.As<v8::Array>()->Length();
    out = json::Value::array();
    v8::TryCatch tc(iso);
    for (uint32_t i = 0; i < n; ++i) {
      v8::Local<v8::Value> e;
      if (!obj->Get(c, i).ToLocal(&e)) return Thrown(iso, tc);
      json::Value ev;
      bool s = false;
      if (auto err = ExportInto(iso, c, e, depth + 1, ev, s)) return err;
      out.push_back(std::move(ev));  // left-out values are null in lists
    }
  } else if (v->IsObject()) {
    auto obj = v.As<v8::Object>();
    v8::TryCatch tc(iso);
    v8::Local<v8::Array> keys;
    if (!obj->GetOwnPropertyNames(c, static_cast<v8::PropertyFilter>(v8::ONLY_ENUMERABLE | v8::SKIP_SYMBOLS),
                                  v8::KeyConversionMode::kConvertToString)
             .ToLocal(&keys)) {
      return Thrown(iso, tc);
    }
    out = json::Value::object();
    for (uint32_t i = 0; i < keys->Length(); ++i) {
      v8::Local<v8::Value> k, e;
      if (!keys->Get(c, i).ToLocal(&k) || !obj->Get(c, k).ToLocal(&e)) return Thrown(iso, tc);
      json::Value ev;
      bool s = false;
      if (auto err = ExportInto(iso, c, e, depth + 1, ev, s)) return err;
      if (!s) out[Utf8(iso, k)] = std::move(ev);
    }
  } else {
    out = nullptr;
  }
  return nullptr;
}

void GoFloat(std::string& out, double d) {
  if (std::isnan(d)) {
    out += "NaN";
    return;
  }
  if (std::isinf(d)) {
    out += d > 0 ? "+Inf" : "-Inf";
    return;
  }
  char buf[64];
  auto r = std::to_chars(buf, buf + sizeof buf, d, std::chars_format::scientific);
  std::string_view sci(buf, r.ptr - buf);
  int exp = 0;
  auto e = sci.find('e');
  std::from_chars(sci.data() + e + (sci[e + 1] == '+' ? 2 : 1), sci.data() + sci.size(), exp);
  if (exp < -4 || exp >= 6) {  // shortest %g switches to the exponent form there
    out += sci;
    return;
  }
  r = std::to_chars(buf, buf + sizeof buf, d, std::chars_format::fixed);
  out.append(buf, r.ptr);
}

void GoFormatInto(std::string& out, const json::Value& v) {
  switch (v.type()) {
    case json::Value::value_t::null:
      out += "<nil>";
      break;
    case json::Value::value_t::boolean:
      out += v.get<bool>() ? "true" : "false";
      break;
    case json::Value::value_t::number_integer:
      out += std::to_string(v.get<int64_t>());
      break;
    case json::Value::value_t::number_unsigned:
      out += std::to_string(v.get<uint64_t>());
      break;
    case json::Value::value_t::number_float:
      GoFloat(out, v.get<double>());
      break;
    case json::Value::value_t::string:
      out += v.get_ref<const std::string&>();
      break;
    case json::Value::value_t::array: {
      out += '[';
      bool first = true;
      for (const auto& e : v) {
        if (!first) out += ' ';
        first = false;
        GoFormatInto(out, e);
      }
      out += ']';
      break;
    }
    case json::Value::value_t::object: {
      out += "map[";
      bool first = true;
      for (const auto& [k, e] : v.items()) {
        if (!first) out += ' ';
        first = false;
        out += k;
        out += ':';
        GoFormatInto(out, e);
      }
      out += ']';
      break;
    }
    default:
      out += v.dump();
  }
}

}  // namespace

v8::Local<v8::String> Str(v8::Isolate* iso, std::string_view s) {
  return v8::String::NewFromUtf8(iso, s.data(), v8::NewStringType::kNormal, static_cast<int>(s.size()))
      .ToLocalChecked();
}

errors::Result<json::Value> Export(v8::Local<v8::Context> c, v8::Local<v8::Value> v) {
  v8::Isolate* iso = c->GetIsolate();
  if (v->IsObject() && !v->IsFunction()) {
    // The engine's own JSON.stringify is several times faster than walking the value through the API;
    // values it refuses (BigInts, cycles) take the walk below.
    v8::TryCatch tc(iso);
    v8::Local<v8::String> text;
    if (v8::JSON::Stringify(c, v).ToLocal(&text)) {
      auto parsed = json::Value::parse(Utf8(iso, text), nullptr, false);
      if (!parsed.is_discarded()) return parsed;
    } else if (tc.HasTerminated()) {
      return errors::Fail(Thrown(iso, tc));
    }
  }
  json::Value out;
  bool skip = false;
  if (auto err = ExportInto(iso, c, v, 0, out, skip)) return errors::Fail(err);
  return out;
}

namespace {
v8::Local<v8::Value> ImportSlow(v8::Isolate* iso, const json::Value& v);
}  // namespace

v8::Local<v8::Value> Import(v8::Isolate* iso, const json::Value& v) {
  switch (v.type()) {
    case json::Value::value_t::null:
    case json::Value::value_t::discarded:
      return v8::Null(iso);
    case json::Value::value_t::boolean:
      return v8::Boolean::New(iso, v.get<bool>());
    case json::Value::value_t::number_integer:
      return v8::Number::New(iso, static_cast<double>(v.get<int64_t>()));
    case json::Value::value_t::number_unsigned:
      return v8::Number::New(iso, static_cast<double>(v.get<uint64_t>()));
    case json::Value::value_t::number_float:
      return v8::Number::New(iso, v.get<double>());
    case json::Value::value_t::string:
      return Str(iso, v.get_ref<const std::string&>());
    case json::Value::value_t::binary: {
      const auto& b = v.get_binary();
      auto a = v8::Array::New(iso, static_cast<int>(b.size()));
      auto c = iso->GetCurrentContext();
      for (size_t i = 0; i < b.size(); ++i) a->Set(c, static_cast<uint32_t>(i), v8::Integer::New(iso, b[i])).FromMaybe(false);
      return a;
    }
    case json::Value::value_t::array:
    case json::Value::value_t::object: {
      // Through the engine's JSON.parse: much faster than building the value property by property.
      auto c = iso->GetCurrentContext();
      v8::Local<v8::Value> out;
      v8::TryCatch tc(iso);
      std::string text = v.dump(-1, ' ', false, json::Value::error_handler_t::replace);
      v8::Local<v8::String> src;
      if (IsAscii(text.data(), text.size())) {  // skips the UTF-8 decoder
        src = v8::String::NewFromOneByte(iso, reinterpret_cast<const uint8_t*>(text.data()), v8::NewStringType::kNormal,
                                         static_cast<int>(text.size()))
                  .ToLocalChecked();
      } else {
        src = Str(iso, text);
      }
      if (v8::JSON::Parse(c, src).ToLocal(&out)) {
        return out;
      }
      return ImportSlow(iso, v);
    }
  }
  return v8::Undefined(iso);
}

namespace {
// Element by element, for documents the engine's parser refuses (nesting too deep).
v8::Local<v8::Value> ImportSlow(v8::Isolate* iso, const json::Value& v) {
  switch (v.type()) {
    case json::Value::value_t::array: {
      auto c = iso->GetCurrentContext();
      auto a = v8::Array::New(iso, static_cast<int>(v.size()));
      uint32_t i = 0;
      for (const auto& e : v) a->Set(c, i++, Import(iso, e)).FromMaybe(false);
      return a;
    }
    case json::Value::value_t::object: {
      auto c = iso->GetCurrentContext();
      auto o = v8::Object::New(iso);
      for (const auto& [k, e] : v.items()) o->CreateDataProperty(c, Str(iso, k), Import(iso, e)).FromMaybe(false);
      return o;
    }
    default:
      return Import(iso, v);
  }
}
}  // namespace

std::string GoFormat(const json::Value& v) {
  std::string out;
  GoFormatInto(out, v);
  return out;
}

std::string ToText(v8::Isolate* iso, v8::Local<v8::Context> c, v8::Local<v8::Value> v) {
  v8::TryCatch tc(iso);
  v8::Local<v8::String> s;
  if (v->ToString(c).ToLocal(&s)) return Utf8(iso, s);
  if (tc.HasTerminated()) return {};
  tc.Reset();
  if (v->ToDetailString(c).ToLocal(&s)) return Utf8(iso, s);
  return "<value>";
}

std::string ExceptionText(v8::Isolate* iso, v8::TryCatch& tc) {
  auto c = iso->GetCurrentContext();
  std::string text = tc.Exception().IsEmpty() ? "script error" : ToText(iso, c, tc.Exception());
  auto msg = tc.Message();
  if (!msg.IsEmpty()) {
    int line = msg->GetLineNumber(c).FromMaybe(0);
    if (line > 0) {
      std::string name = ToText(iso, c, msg->GetScriptResourceName());
      text += fmt::format(" at {}:{}:{}", name, line, msg->GetStartColumn() + 1);
    }
  }
  return text;
}

bool IsBuffer(v8::Local<v8::Context> c, v8::Local<v8::Value> v) {
  if (!v->IsObject()) return false;  // undefined, null and NaN are not objects either
  v8::Isolate* iso = c->GetIsolate();
  v8::TryCatch tc(iso);
  return v.As<v8::Object>()->Has(c, Str(iso, "buffer")).FromMaybe(false);
}

errors::Result<std::span<uint8_t>> BufferToBytes(v8::Local<v8::Context> c, v8::Local<v8::Value> v) {
  namespace code = errors::code;
  v8::Isolate* iso = c->GetIsolate();
  if (!v->IsObject()) return errors::Fail(errors::New400Response(code::kJsNotObject, "参数格式非Object"));
  auto obj = v.As<v8::Object>();
  v8::TryCatch tc(iso);
  if (!obj->Has(c, Str(iso, "buffer")).FromMaybe(false)) {
    return errors::Fail(errors::New400Response(code::kJsNoBuffer, "未找到buffer"));
  }
  v8::Local<v8::Value> buf;
  if (!obj->Get(c, Str(iso, "buffer")).ToLocal(&buf) || !buf->IsArrayBuffer()) {
    return errors::Fail(errors::New400Response(code::kJsNotArrayBuffer, "参数格式非arrayBuffer"));
  }
  auto integer = [&](const char* name) -> int64_t {
    v8::Local<v8::Value> p;
    if (!obj->Get(c, Str(iso, name)).ToLocal(&p) || p->IsUndefined()) return -1;
    double d = p->NumberValue(c).FromMaybe(-1);
    if (!std::isfinite(d)) return -1;
    return d >= kTwo63 ? INT64_MAX : d <= -kTwo63 ? INT64_MIN : static_cast<int64_t>(d);
  };
  int64_t offset = integer("offset");
  int64_t length = integer("length");
  auto store = buf.As<v8::ArrayBuffer>()->GetBackingStore();
  auto size = static_cast<int64_t>(store->ByteLength());
  if (offset < 0 || length < 0 || offset >= size || length > size - offset) {
    return errors::Fail(errors::New400ErrResponse(code::kJsBufferRange, {{"offset", offset}, {"length", length}},
                                                  "offset {} 或 length {} 超出 buffer 大小", offset, length));
  }
  return std::span<uint8_t>(static_cast<uint8_t*>(store->Data()) + offset, static_cast<size_t>(length));
}

}  // namespace jsvm

/*
 * Builds one settings record from local files, etcd and environment variables. A source is parsed
 * into a JSON tree, compared with the record's shape to note unknown keys, has its ENC(...) and
 * AES(...) texts replaced by their plain values, and is merged into the loader's store under
 * lower-case keys. The store is then converted loosely to the shape and passed to the target's
 * decode callback, so a later source overrides an earlier one. The store is kept between scans,
 * which makes the order of scans significant: Load reads files and environment first to learn how
 * to reach etcd, and repeats them after etcd so that local values win.
 */
#include "service/config/loader.h"

#include <openssl/evp.h>
#include <yaml-cpp/yaml.h>

#include <pugixml.hpp>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <charconv>
#include <cmath>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <limits>
#include <regex>
#include <set>
#include <sstream>

#include "errors/codes.h"
#include "json/base64.h"
#include "json/decode_error.h"
#include "logger/logger.h"
#include "service/config/config.h"

extern char** environ;

namespace service::config {

using errors::Error;

namespace {

std::string Lower(std::string_view s) {
  std::string out(s);
  // The lambda takes unsigned char because std::tolower is undefined for negative values other
  // than EOF, which bytes of non-ASCII text can be where char is signed.
  std::transform(out.begin(), out.end(), out.begin(), [](unsigned char c) { return std::tolower(c); });
  return out;
}

bool EqualFold(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](unsigned char x, unsigned char y) {
           return std::tolower(x) == std::tolower(y);
         });
}

// ---- yaml ----

json::Value PlainScalar(const std::string& s) {
  static const std::regex kInt(R"([-+]?[0-9]+)");
  static const std::regex kHex(R"(0x[0-9a-fA-F]+)");
  static const std::regex kOct(R"(0o[0-7]+)");
  static const std::regex kFloat(R"([-+]?(\.[0-9]+|[0-9]+(\.[0-9]*)?)([eE][-+]?[0-9]+)?)");
  if (s.empty() || s == "~" || s == "null" || s == "Null" || s == "NULL") return nullptr;
  if (s == "true" || s == "True" || s == "TRUE") return true;
  if (s == "false" || s == "False" || s == "FALSE") return false;
  // Integers are tried before floats because "12" matches both patterns. from_chars does not
  // accept a leading '+', hence the skip. A number too large for int64 gets a second try as
  // uint64: 18446744073709551615 becomes an unsigned number, while 18446744073709551616 fits
  // neither and stays text.
  if (std::regex_match(s, kInt)) {
    int64_t n = 0;
    const char* b = s.data() + (s[0] == '+' ? 1 : 0);
    if (auto [p, ec] = std::from_chars(b, s.data() + s.size(), n); ec == std::errc()) return n;
    uint64_t u = 0;
    if (auto [p, ec] = std::from_chars(b, s.data() + s.size(), u); ec == std::errc()) return u;
    return s;
  }
  // Both prefixes are two characters long, so reading starts at offset 2 and s[1] picks the base:
  // "0x1F" gives 31 and "0o17" gives 15. A value beyond int64 stays text; there is no second try
  // as unsigned here.
  if (std::regex_match(s, kHex) || std::regex_match(s, kOct)) {
    int64_t n = 0;
    if (auto [p, ec] = std::from_chars(s.data() + 2, s.data() + s.size(), n, s[1] == 'x' ? 16 : 8); ec == std::errc())
      return n;
    return s;
  }
  if (std::regex_match(s, kFloat)) {
    double d = std::strtod(s.c_str(), nullptr);
    // strtod turns a text such as "1e999" into infinity, which JSON cannot hold, so it falls
    // through and stays text.
    if (std::isfinite(d)) return d;
  }
  return s;
}

json::Value FromYaml(const YAML::Node& n) {
  switch (n.Type()) {
    case YAML::NodeType::Null:
    case YAML::NodeType::Undefined:
      return nullptr;
    case YAML::NodeType::Scalar:
      // quoted or explicitly tagged scalars stay texts
      if (n.Tag() == "?") return PlainScalar(n.Scalar());
      return n.Scalar();
    case YAML::NodeType::Sequence: {
      json::Value a = json::Value::array();
      for (const auto& e : n) a.push_back(FromYaml(e));
      return a;
    }
    case YAML::NodeType::Map: {
      json::Value o = json::Value::object();
      // A key that is itself a list or a map makes as<std::string>() throw a YAML exception, which
      // ParseDocument catches and returns as an error.
      for (const auto& kv : n) o[kv.first.as<std::string>()] = FromYaml(kv.second);
      return o;
    }
  }
  return nullptr;
}

// ---- xml ----

json::Value FromXml(const pugi::xml_node& n) {
  bool has_elements = false;
  for (const auto& c : n.children()) has_elements |= c.type() == pugi::node_element;
  // An element without child elements becomes its text. Once there is a child element, the text
  // around the children is dropped, because the loop below skips nodes that are not elements.
  if (!has_elements) return std::string(n.text().get());
  json::Value o = json::Value::object();
  std::set<std::string> repeated;
  for (const auto& c : n.children()) {
    if (c.type() != pugi::node_element) continue;
    json::Value v = FromXml(c);
    auto it = o.find(c.name());
    if (it == o.end()) {
      o[c.name()] = std::move(v);
      continue;
    }
    // a repeated element makes a list
    if (repeated.insert(c.name()).second) {
      // For <a>1</a><a>2</a><a>3</a> the first element stores "1", the second turns that into
      // ["1"] and appends "2", and the third just appends "3". The set remembers which names have
      // already been turned into lists, so that a list is not wrapped again.
      json::Value list = json::Value::array();
      list.push_back(std::move(*it));
      *it = std::move(list);
    }
    it->push_back(std::move(v));
  }
  return o;
}

Error DecryptError() { return errors::Coded(errors::code::kDecryptConfig); }

bool IsHex(std::string_view s) {
  return std::all_of(s.begin(), s.end(), [](unsigned char c) { return std::isxdigit(c); });
}

// ---- loose conversion ----

std::optional<bool> ParseBool(const std::string& s) {
  if (s == "1" || s == "t" || s == "T" || s == "true" || s == "TRUE" || s == "True") return true;
  // An empty text counts as false, just as ParseNumber reads it as zero. Other words, such as
  // "yes", give nullopt, and Coerce then leaves the text as it is for the decoder to judge.
  if (s == "0" || s == "f" || s == "F" || s == "false" || s == "FALSE" || s == "False" || s.empty()) return false;
  return std::nullopt;
}

// Reads a whole text as a number of the kind the shape's sample value has: strtod for a float
// sample, otherwise an integer with an optional sign and an optional 0x, 0o or 0b prefix. Gives
// nullopt when characters are left over or the value does not fit, which Coerce takes as "leave
// the text alone".
std::optional<json::Value> ParseNumber(const std::string& raw, const json::Value& shape) {
  std::string s = raw;
  if (s.empty()) return shape.is_number_float() ? json::Value(0.0) : json::Value(0);
  if (!shape.is_number_float()) {
    int64_t n = 0;
    int base = 10;
    std::string_view body = s;
    bool neg = false;
    if (!body.empty() && (body[0] == '-' || body[0] == '+')) {
      neg = body[0] == '-';
      body.remove_prefix(1);
    }
    // The length test leaves a bare "0x" to the decimal reading, which then refuses it for the
    // left-over 'x'. A leading zero without a letter does not mean octal: "010" is 10. The sign
    // has been removed already, so "-0x10" gives -16.
    if (body.size() > 2 && body[0] == '0' && (body[1] == 'x' || body[1] == 'X'))
      base = 16, body.remove_prefix(2);
    else if (body.size() > 2 && body[0] == '0' && (body[1] == 'o' || body[1] == 'O'))
      base = 8, body.remove_prefix(2);
    else if (body.size() > 2 && body[0] == '0' && (body[1] == 'b' || body[1] == 'B'))
      base = 2, body.remove_prefix(2);
    uint64_t u = 0;
    auto [p, ec] = std::from_chars(body.data(), body.data() + body.size(), u, base);
    if (ec == std::errc() && p == body.data() + body.size()) {
      if (!neg) return json::Value(u);
      // The magnitude was read without its sign, and the limit is one above the int64 maximum so
      // that -9223372036854775808 is still accepted. Subtracting from 0 in unsigned arithmetic
      // avoids signed overflow: for 5 it gives 2^64-5, which converts to -5.
      if (u <= static_cast<uint64_t>(std::numeric_limits<int64_t>::max()) + 1) {
        n = static_cast<int64_t>(0 - u);
        return json::Value(n);
      }
    }
    return std::nullopt;
  }
  char* end = nullptr;
  // strtod sets errno on a range error but does not clear it on success, so a stale ERANGE from an
  // earlier call would make a good number look bad. The comparison of `end` below refuses trailing
  // text such as "1.5s", and isfinite refuses "inf" and "nan".
  errno = 0;
  double d = std::strtod(s.c_str(), &end);
  if (end != s.c_str() + s.size() || errno == ERANGE || !std::isfinite(d)) return std::nullopt;
  return json::Value(d);
}

std::string NumberText(const json::Value& v) {
  // Unsigned has to be tested first: is_number_integer is true for unsigned numbers as well, and
  // reading one above the int64 maximum as int64 would change its value.
  if (v.is_number_unsigned()) return std::to_string(v.get<uint64_t>());
  if (v.is_number_integer()) return std::to_string(v.get<int64_t>());
  double d = v.get<double>();
  char buf[64];
  auto [p, ec] = std::to_chars(buf, buf + sizeof buf, d, std::chars_format::fixed);
  return std::string(buf, p);
}

// Looks up the sample value for a key: the exact spelling first, then one that differs in case,
// and the kAnyKey entry last, so that a named member takes precedence over the catch-all. The
// result points into `shape` and is valid as long as that is.
const json::Value* FindShape(const json::Value& shape, const std::string& key) {
  if (auto it = shape.find(key); it != shape.end()) return &*it;
  for (auto it = shape.begin(); it != shape.end(); ++it) {
    if (EqualFold(it.key(), key)) return &*it;
  }
  if (auto it = shape.find(kAnyKey); it != shape.end()) return &*it;
  return nullptr;
}

// Walks the tree and its shape side by side and adds the path of each key the shape does not have.
// An unknown section is reported once, without the keys below it. List elements are compared with
// the shape's first element, and where the two sides differ in kind nothing is reported, since
// that is left to the decoder.
void CollectUnknown(const json::Value& v, const json::Value& shape, const std::string& path,
                    std::vector<std::string>& out) {
  if (v.is_object() && shape.is_object()) {
    for (auto it = v.begin(); it != v.end(); ++it) {
      std::string p = path.empty() ? it.key() : path + "." + it.key();
      if (const json::Value* s = FindShape(shape, it.key())) {
        CollectUnknown(*it, *s, p, out);
      } else {
        out.push_back(std::move(p));
      }
    }
  } else if (v.is_array() && shape.is_array() && !shape.empty()) {
    for (size_t i = 0; i < v.size(); ++i) CollectUnknown(v[i], shape[0], fmt::format("{}[{}]", path, i), out);
  }
}

std::string ReadFile(const std::filesystem::path& p, Error& err) {
  std::ifstream in(p, std::ios::binary);
  if (!in) {
    err = errors::Errorf("open {}: {}", p.string(), std::strerror(errno));
    return {};
  }
  std::ostringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// ---- a value that does not fit its member ----

struct Found {
  std::string key;  // "App.Endpoints[1].HttpPort"
  const json::Value* value;
};

// The values of `v` at the member names `names` (compared without regard to case, as the store's keys
// are lower case), each with its path in the members' own spelling; lists between the names are gone
// through element by element, as the decoder goes through them.
void ValuesAt(const json::Value& v, const std::vector<std::string>& names, size_t at, const std::string& key,
              std::vector<Found>& out) {
  // `at` counts the names already matched; going into a list does not use one up. With the names
  // App, Endpoints and HttpPort, a list of two endpoints gives App.Endpoints[0].HttpPort and
  // App.Endpoints[1].HttpPort. When the names run out the value is taken whole, even if it is a
  // list.
  if (at == names.size()) {
    out.push_back({key, &v});
  } else if (v.is_array()) {
    for (size_t i = 0; i < v.size(); ++i) ValuesAt(v[i], names, at, fmt::format("{}[{}]", key, i), out);
  } else if (v.is_object()) {
    for (auto it = v.begin(); it != v.end(); ++it) {
      if (EqualFold(it.key(), names[at]))
        ValuesAt(*it, names, at + 1, key.empty() ? names[at] : key + "." + names[at], out);
    }
  }
}

// Why `v` does not fit a member of `type` (as the decoder names types: int64, uint32, float64, bool,
// string, ...), or "" when it fits or the type is another one.
std::string Misfit(const json::Value& v, const std::string& type) {
  const bool is_uint = type.starts_with("uint"), is_int = type.starts_with("int");
  if (is_uint || is_int) {
    int bits = 0;
    std::string_view digits = std::string_view(type).substr(is_uint ? 4 : 3);
    // A type name without a width after "int" or "uint", or with one outside 8 to 64, gives "",
    // and SettingError then falls back to its general wording.
    if (std::from_chars(digits.data(), digits.data() + digits.size(), bits).ec != std::errc() || bits < 8 || bits > 64)
      return "";
    if (!v.is_number_integer()) return "不是整数";
    if (is_uint) {
      if (!v.is_number_unsigned() && v.get<int64_t>() < 0) return "不能为负数";
      // 64 bits is a case of its own because shifting a 64-bit value by 64 is undefined. For
      // uint16 the limit is (1 << 16) - 1 = 65535. A negative value has been turned away above, so
      // reading it as uint64 is exact.
      uint64_t hi = bits == 64 ? std::numeric_limits<uint64_t>::max() : (uint64_t{1} << bits) - 1;
      if (v.get<uint64_t>() > hi) return fmt::format("超出范围 0-{}", hi);
      return "";
    }
    int64_t hi = bits == 64 ? std::numeric_limits<int64_t>::max() : (int64_t{1} << (bits - 1)) - 1;
    // The stored kind decides how to compare: a large unsigned value read as int64 could turn
    // negative and seem to fit. For int8, hi is 127 and the lower limit is -127 - 1 = -128.
    if (v.is_number_unsigned() ? v.get<uint64_t>() > static_cast<uint64_t>(hi)
                               : v.get<int64_t>() > hi || v.get<int64_t>() < -hi - 1) {
      return fmt::format("超出范围 {}-{}", -hi - 1, hi);
    }
    return "";
  }
  if (type.starts_with("float")) return v.is_number() ? "" : "不是数字";
  if (type == "bool") return v.is_boolean() ? "" : "不是布尔值 (true, false)";
  if (type == "string") return v.is_string() ? "" : "不是文本";
  return "";
}

// Members whose values are never shown (the same as those Masked() masks).
bool Secret(std::string_view key) {
  for (const char* name : {".Password", ".SigningKey", ".sk", ".SecretAccessKey", ".Token", ".PrivateKey"}) {
    // The dot at the start of a name ties the match to the whole last part of the path, so ".sk"
    // does not hit a member such as "App.Task".
    if (key.size() > std::strlen(name) && EqualFold(key.substr(key.size() - std::strlen(name)), name)) return true;
  }
  return false;
}

Error Wrap(const char* text, Error cause) {
  // A null error stays null, so wrapping cannot turn success into a failure.
  if (!cause) return nullptr;
  return errors::WrapText(cause, fmt::format("{}: {}", text, errors::Text(cause)));
}

}  // namespace

// Takes the text after the last dot of the last path part as the format. The directory part is cut
// off first so that its dots do not count: "/app/db.yaml" gives "yaml", while "/v1.2/name" gives
// "".
std::string FormatOf(std::string_view name) {
  if (auto slash = name.rfind('/'); slash != std::string_view::npos) name.remove_prefix(slash + 1);
  auto dot = name.rfind('.');
  return dot == std::string_view::npos ? std::string() : std::string(name.substr(dot + 1));
}

Error CheckFormat(const Document& d) {
  // An empty format is accepted and means a single raw value. The names are compared exactly, so
  // "yml" or "JSON" is refused. ParseDocument relies on this list: what is neither empty, json nor
  // yaml is parsed there as xml.
  if (d.format.empty() || d.format == "json" || d.format == "yaml" || d.format == "xml") return nullptr;
  return errors::Errorf("unsupported key: {} format: {}", d.key, d.format);
}

errors::Result<json::Value> ParseDocument(const Document& d) {
  if (Error e = CheckFormat(d)) return errors::Fail(e);
  if (d.format.empty()) {
    // Without a format the key becomes one member as it stands, not split at dots or slashes, and
    // the value stays text.
    json::Value o = json::Value::object();
    o[d.key] = d.value;
    return o;
  }
  if (d.format == "json") {
    auto v = json::Parse(d.value);
    if (!v) return errors::Fail(v.error());
    return std::move(*v);
  }
  if (d.format == "yaml") {
    try {
      YAML::Node n = YAML::Load(d.value);
      json::Value v = FromYaml(n);
      // An empty YAML document parses to null; an empty object in its place merges nothing.
      return v.is_null() ? json::Value::object() : v;
    } catch (const YAML::Exception& e) {
      return errors::Fail(errors::Plain(e.what()));
    }
  }
  pugi::xml_document doc;
  pugi::xml_parse_result r = doc.load_buffer(d.value.data(), d.value.size());
  if (!r) return errors::Fail(errors::Errorf("xml: {} at offset {}", r.description(), r.offset));
  // The root element's own name is dropped and its children become the top-level keys:
  // <config><App>...</App></config> gives a tree with the key App. A root without child elements
  // yields only text, which the last line replaces with an empty object.
  pugi::xml_node root = doc.document_element();
  json::Value v = FromXml(root);
  return v.is_object() ? v : json::Value::object();
}

// ENC(...) is plain base64 and needs no key. The position of a bad character is not looked at;
// whatever bytes the decoder returns are the value.
std::string DecodeENC(std::string_view b64) { return json::base64::Decode(b64, json::base64::kStd).bytes; }

// Reverses EncryptAES: base64, then AES-256 in CBC mode with the first 16 bytes of the key as the
// IV, so the two functions must change together. OpenSSL's padding is switched off and the padding
// is checked here by hand. A bad text, a key of the wrong length and wrong padding all end in the
// same error.
errors::Result<std::string> DecryptAES(std::string_view b64, std::string_view key) {
  auto [data, bad_at] = json::base64::Decode(b64, json::base64::kStd);
  if (bad_at || key.size() != 32 || data.empty() || data.size() % 16 != 0) return errors::Fail(DecryptError());
  EVP_CIPHER_CTX* c = EVP_CIPHER_CTX_new();
  // The extra 16 bytes are the room OpenSSL asks for, as an update may write up to one block more
  // than its input.
  std::string out(data.size() + 16, '\0');
  int n1 = 0, n2 = 0;
  auto* k = reinterpret_cast<const unsigned char*>(key.data());
  bool good =
      EVP_DecryptInit_ex(c, EVP_aes_256_cbc(), nullptr, k, k) == 1 && EVP_CIPHER_CTX_set_padding(c, 0) == 1 &&
      EVP_DecryptUpdate(c, reinterpret_cast<unsigned char*>(out.data()), &n1,
                        reinterpret_cast<const unsigned char*>(data.data()), static_cast<int>(data.size())) == 1 &&
      EVP_DecryptFinal_ex(c, reinterpret_cast<unsigned char*>(out.data()) + n1, &n2) == 1;
  EVP_CIPHER_CTX_free(c);
  if (!good) return errors::Fail(DecryptError());
  out.resize(n1 + n2);
  // PKCS#7: 1 to 16 bytes, all holding the count; anything else is a wrong key or damaged text
  auto pad = static_cast<unsigned char>(out.back());
  if (pad == 0 || pad > 16 || pad > out.size()) return errors::Fail(DecryptError());
  for (size_t i = out.size() - pad; i < out.size(); ++i) {
    if (static_cast<unsigned char>(out[i]) != pad) return errors::Fail(DecryptError());
  }
  out.resize(out.size() - pad);
  // A text that was nothing but padding, one block of sixteen bytes of value 16, is refused, so an
  // empty value does not survive the round trip through EncryptAES.
  if (out.empty()) return errors::Fail(DecryptError());
  return out;
}

// Encrypts to the text that goes inside AES(...). The key must hold at least 32 bytes: the cipher
// reads that many and the length is not checked here.
std::string EncryptAES(std::string_view plain, std::string_view key) {
  std::string in(plain);
  // The padding is 1 to 16 bytes, each holding the count: 5 bytes of input get 11 bytes of value
  // 11, and 16 bytes get a whole further block. DecryptAES needs that last byte to tell how much
  // to remove, so padding is added even when the length already fits.
  size_t pad = 16 - in.size() % 16;
  in.append(pad, static_cast<char>(pad));
  std::string out(in.size() + 16, '\0');
  int n1 = 0, n2 = 0;
  auto* k = reinterpret_cast<const unsigned char*>(key.data());
  EVP_CIPHER_CTX* c = EVP_CIPHER_CTX_new();
  EVP_EncryptInit_ex(c, EVP_aes_256_cbc(), nullptr, k, k);
  EVP_CIPHER_CTX_set_padding(c, 0);
  EVP_EncryptUpdate(c, reinterpret_cast<unsigned char*>(out.data()), &n1,
                    reinterpret_cast<const unsigned char*>(in.data()), static_cast<int>(in.size()));
  EVP_EncryptFinal_ex(c, reinterpret_cast<unsigned char*>(out.data()) + n1, &n2);
  EVP_CIPHER_CTX_free(c);
  out.resize(n1 + n2);
  return json::base64::Encode(out, json::base64::kStd);
}

errors::Result<std::string> ConfigKey(const std::function<const char*(const char*)>& getenv) {
  const char* k = getenv ? getenv(kConfigKeyEnv) : nullptr;
  std::string key = k ? k : "";
  // A 32-byte text is taken as the key itself, even if it looks like hex; 64 hex digits are turned
  // into 32 bytes pair by pair, so that "4f" becomes the byte 0x4f. Any other length is an error.
  if (key.size() == 32) return key;
  if (key.size() == 64 && IsHex(key)) {
    std::string raw;
    for (size_t i = 0; i < 64; i += 2) raw.push_back(static_cast<char>(std::stoi(key.substr(i, 2), nullptr, 16)));
    return raw;
  }
  return errors::Fail(DecryptError());
}

namespace {

// What the environment gives of the AES() key, for a value that did not decrypt.
std::string KeyState(const std::function<const char*(const char*)>& getenv) {
  const char* k = getenv ? getenv(kConfigKeyEnv) : nullptr;
  if (k == nullptr) return fmt::format("{} 未设置", kConfigKeyEnv);
  if (*k == '\0') return fmt::format("{} 为空", kConfigKeyEnv);
  if (!ConfigKey(getenv)) return fmt::format("{} 已设置, 但不是32字节或64个十六进制字符", kConfigKeyEnv);
  return fmt::format("{} 已设置, 该值不能用它解密", kConfigKeyEnv);
}

// `where`: the source's name, for a value that does not decrypt
Error Resolve(json::Value& tree, const std::function<const char*(const char*)>& getenv, const std::string& path,
              const std::string& where) {
  if (tree.is_object()) {
    for (auto it = tree.begin(); it != tree.end(); ++it) {
      if (Error e = Resolve(*it, getenv, path.empty() ? it.key() : path + "." + it.key(), where)) return e;
    }
    return nullptr;
  }
  if (tree.is_array()) {
    for (size_t i = 0; i < tree.size(); ++i) {
      if (Error e = Resolve(tree[i], getenv, fmt::format("{}[{}]", path, i), where)) return e;
    }
    return nullptr;
  }
  if (!tree.is_string()) return nullptr;
  // `s` refers to the text inside `tree`, so it must not be used once `tree` is assigned. Both
  // branches compute the new value completely before they assign it.
  const std::string& s = tree.get_ref<const std::string&>();
  if (s.size() < 4 || s.back() != ')') return nullptr;
  if (s.starts_with("ENC(")) {
    // A text that starts with these four characters and ends with ')' has at least five, so size()
    // - 5 cannot wrap. For "ENC(YWJj)" it takes 4 characters from offset 4, "YWJj", which decodes
    // to "abc". The result is not examined again, so a decoded text that reads like ENC(...) stays
    // as it is.
    tree = DecodeENC(std::string_view(s).substr(4, s.size() - 5));
  } else if (s.starts_with("AES(")) {
    auto fail = [&](const Error& cause) {
      std::string setting = where.empty() ? path : fmt::format("{} ({})", path, where);
      return std::make_shared<DecryptFailure>(cause, std::move(setting), KeyState(getenv));
    };
    // The key is looked up when an AES(...) value is met, so settings without one load with no key
    // set.
    auto key = ConfigKey(getenv);
    if (!key) return fail(key.error());
    auto plain = DecryptAES(std::string_view(s).substr(4, s.size() - 5), *key);
    if (!plain) return fail(plain.error());
    tree = std::move(*plain);
  }
  return nullptr;
}

}  // namespace

std::string DecryptFailure::Text() const {
  return fmt::format("{}: {} ({})", setting_, errors::Text(cause_), keyState_);
}

Error ResolveValues(json::Value& tree, const std::function<const char*(const char*)>& getenv,
                    const std::string& source) {
  return Resolve(tree, getenv, "", source);
}

// Merges `src` over `store` key by key. Maps are merged in depth, lists and scalars are replaced
// whole, and a map takes the place of a scalar or list but not the other way round. Merging
// {"App":{"Port":2}} into {"app":{"name":"a","port":1}} gives {"app":{"name":"a","port":2}}.
void MergeInto(json::Value& store, const json::Value& src) {
  if (!src.is_object()) return;
  if (!store.is_object()) store = json::Value::object();
  for (auto it = src.begin(); it != src.end(); ++it) {
    std::string key = Lower(it.key());
    auto have = store.find(key);
    if (have == store.end()) {
      json::Value v = json::Value::object();
      if (it->is_object()) {
        MergeInto(v, *it);  // nested keys are lower-cased as well
      } else {
        // Maps inside a list are copied with their keys in the original case, which is one reason
        // why FindShape and ValuesAt compare without regard to case.
        v = *it;
      }
      store[key] = std::move(v);
    } else if (have->is_object()) {
      if (it->is_object()) MergeInto(*have, *it);
      // a map in the store ignores a scalar or list of the source
    } else if (it->is_object()) {
      json::Value v = json::Value::object();
      MergeInto(v, *it);
      *have = std::move(v);
    } else {
      *have = *it;
    }
  }
}

// Returns a copy of `v` bent towards the kinds of the sample values in `shape`. What cannot be
// converted is passed on unchanged instead of failing here, so the decoder refuses it and
// SettingError can show the value as it was given. Members the shape lacks are kept too.
json::Value Coerce(const json::Value& v, const json::Value& shape) {
  if (v.is_null() || shape.is_null()) return v;
  if (shape.is_object()) {
    if (!v.is_object()) return v;
    json::Value out = json::Value::object();
    for (auto it = v.begin(); it != v.end(); ++it) {
      const json::Value* s = FindShape(shape, it.key());
      out[it.key()] = s ? Coerce(*it, *s) : *it;
    }
    return out;
  }
  if (shape.is_array()) {
    // An empty list in the shape gives no sample, so its elements are taken as they are.
    const json::Value elem = shape.empty() ? json::Value() : shape[0];
    json::Value out = json::Value::array();
    if (v.is_array()) {
      for (const auto& e : v) out.push_back(Coerce(e, elem));
    } else if (v.is_string() && (elem.is_string() || elem.is_null())) {
      const std::string& s = v.get_ref<const std::string&>();
      // An empty text means an empty list, not a list with one empty text. Otherwise the text is
      // split at commas, with spaces and empty parts kept: "a,b," gives "a", "b" and "".
      if (s.empty()) return out;
      size_t start = 0;
      for (;;) {
        size_t comma = s.find(',', start);
        out.push_back(s.substr(start, comma == std::string::npos ? std::string::npos : comma - start));
        if (comma == std::string::npos) break;
        start = comma + 1;
      }
    } else {
      // A single value becomes a list of one. With a numeric sample "5" gives [5], while "1,2" is
      // not split and stays one text.
      out.push_back(Coerce(v, elem));
    }
    return out;
  }
  if (shape.is_string()) {
    if (v.is_number()) return NumberText(v);
    if (v.is_boolean()) return v.get<bool>() ? "1" : "0";
    return v;
  }
  if (shape.is_boolean()) {
    if (v.is_string()) {
      if (auto b = ParseBool(v.get_ref<const std::string&>())) return *b;
      return v;
    }
    if (v.is_number()) return v.get<double>() != 0;
    return v;
  }
  if (shape.is_number()) {
    if (v.is_string()) {
      if (auto n = ParseNumber(v.get_ref<const std::string&>(), shape)) return *n;
      return v;  // a duration text, or a value the decoder refuses
    }
    if (v.is_boolean()) return v.get<bool>() ? 1 : 0;
    return v;
  }
  return v;
}

// Turns a decoder's error into a message with the setting's path, its value and the reason.
// `store` has to be the converted tree that was decoded, since the value is judged again here. An
// error of another kind, without a field, or whose field is not found in the tree is returned
// unchanged.
Error SettingError(const Error& e, const json::Value& store) {
  const auto* d = errors::As<json::DecodeError>(e);
  if (d == nullptr || d->Field().empty()) return e;
  std::vector<std::string> names;
  for (size_t start = 0;;) {
    size_t dot = d->Field().find('.', start);
    names.push_back(d->Field().substr(start, dot == std::string::npos ? std::string::npos : dot - start));
    if (dot == std::string::npos) break;
    start = dot + 1;
  }
  std::vector<Found> found;
  ValuesAt(store, names, 0, "", found);
  if (found.empty()) return e;
  // of several (the members of a list's records), the one the decoder refused
  const Found* f = &found.front();
  std::string why;
  for (const auto& c : found) {
    if (std::string m = Misfit(*c.value, d->Type()); !m.empty()) {
      f = &c;
      why = std::move(m);
      break;
    }
  }
  if (why.empty()) why = fmt::format("不是 {} 类型的值", d->Type());
  // A secret member shows the mask in place of its value. The replace handler keeps dump from
  // throwing on text that is not valid UTF-8.
  std::string value = Secret(f->key) ? fmt::format("{:?}", kMask)
                                     : f->value->dump(-1, ' ', false, json::Value::error_handler_t::replace);
  return errors::WrapText(e, fmt::format("配置错误: {}={} {}", f->key, value, why));
}

std::vector<std::string> UnknownKeys(const json::Value& tree, const json::Value& shape) {
  std::vector<std::string> out;
  CollectUnknown(tree, shape, "", out);
  return out;
}

// ---- loader ----

Loader::Loader(Target t, std::vector<std::string> environ, EtcdDialer dial)
    : target_(std::move(t)), environ_(std::move(environ)), dial_(std::move(dial)) {
  if (!dial_) dial_ = [](const etcd::Config& c) { return etcd::NewConn(c); };
}

std::vector<std::string> Loader::ProcessEnviron() {
  std::vector<std::string> out;
  for (char** e = ::environ; e && *e; ++e) out.emplace_back(*e);
  return out;
}

const char* Loader::Getenv(const char* name) const {
  size_t n = std::strlen(name);
  for (const auto& e : environ_) {
    // The test for '=' right after the name keeps "APP" from matching "APP_KEY=...". The first
    // match wins. The pointer refers into environ_, and a variable set to nothing gives "" and not
    // null, a difference KeyState reports.
    if (e.size() > n && e.compare(0, n, name) == 0 && e[n] == '=') return e.c_str() + n + 1;
  }
  return nullptr;
}

void Loader::NoteUnknown(const json::Value& tree, const std::string& source) {
  for (auto& key : UnknownKeys(tree, target_.shape)) {
    std::string entry = fmt::format("{} ({})", key, source);
    // Load scans the same files and variables more than once, so an entry already noted is not
    // added again.
    if (std::find(unknown_.begin(), unknown_.end(), entry) == unknown_.end()) unknown_.push_back(std::move(entry));
  }
}

Error Loader::Apply(const std::vector<Document>& docs, const Steps& s) {
  auto getenv = [this](const char* n) { return Getenv(n); };
  for (const auto& d : docs) {
    auto tree = ParseDocument(d);
    if (!tree) return Wrap(s.tree, tree.error());
    // This comes before the merge because merging lower-cases the keys, and the note should show
    // the spelling used in the source.
    NoteUnknown(*tree, d.key);
    // Returning here leaves the failing document out of the store, but documents merged before it
    // stay in.
    if (Error e = ResolveValues(*tree, getenv, d.key)) return e;
    MergeInto(store_, *tree);
  }
  // The whole store is converted, not just the new documents. store_ itself keeps the unconverted
  // values, and the decoder gets a converted copy.
  json::Value coerced = Coerce(store_, target_.shape);
  if (Error e = target_.decode(coerced)) return Wrap(s.decode, SettingError(e, coerced));
  return nullptr;
}

Error Loader::ScanFile(const std::string& path) {
  namespace fs = std::filesystem;
  std::vector<Document> docs;
  std::error_code ec;
  auto read = [&](const fs::path& p) -> Error {
    Error err;
    Document d{p.filename().string(), "", FormatOf(p.filename().string())};
    if (Error e = CheckFormat(d)) return e;
    d.value = ReadFile(p, err);
    if (err) return err;
    docs.push_back(std::move(d));
    return nullptr;
  };
  if (fs::is_directory(path, ec)) {
    std::vector<fs::path> files;
    for (const auto& entry : fs::directory_iterator(path, ec)) {
      if (entry.is_directory() || entry.path().filename().string().starts_with(".")) continue;
      files.push_back(entry.path());
    }
    if (ec) return Wrap("load本地配置错误", errors::Errorf("open {}: {}", path, ec.message()));
    // Directory iteration has no defined order. Sorting fixes which file wins: values in 20-b.json
    // override those in 10-a.json.
    std::sort(files.begin(), files.end());
    for (const auto& f : files) {
      if (Error e = read(f)) return Wrap("load本地配置错误", e);
    }
  } else if (Error e = read(path)) {
    return Wrap("load本地配置错误", e);
  }
  if (Error e = Apply(docs, {"解析本地配置到map错误", "合并本地配置到存储错误", "解析本地配置到结构体错误"})) return e;
  if (Error e = ScanEnv()) return Wrap("读文件配置，合并环境变量到结构体错误", e);
  return nullptr;
}

Error Loader::ScanEnv() {
  json::Value tree = json::Value::object();
  for (const auto& e : environ_) {
    auto eq = e.find('=');
    if (eq == std::string::npos || eq == 0) continue;
    std::string name = e.substr(0, eq);
    json::Value* node = &tree;
    size_t start = 0;
    for (;;) {
      size_t dot = name.find('.', start);
      std::string part = name.substr(start, dot == std::string::npos ? std::string::npos : dot - start);
      // A scalar in the way of a deeper name gives way to a map. "App=1" and "App.Port=2" give
      // {"App":{"Port":"2"}} in either order, because the leaf below does not overwrite a map.
      if (!node->is_object()) *node = json::Value::object();
      if (dot == std::string::npos) {
        json::Value& leaf = (*node)[part];
        if (!leaf.is_object()) leaf = e.substr(eq + 1);  // a deeper variable already made this a map
        break;
      }
      node = &(*node)[part];
      start = dot + 1;
    }
  }
  // every variable of the process lands here: only those below a section can be misspelt settings
  json::Value sections = json::Value::object();
  for (auto it = tree.begin(); it != tree.end(); ++it) {
    if (it->is_object() && FindShape(target_.shape, it.key())) sections[it.key()] = *it;
  }
  NoteUnknown(sections, "环境变量");
  // one document that is already a tree
  auto getenv = [this](const char* n) { return Getenv(n); };
  if (Error e = ResolveValues(tree, getenv, "环境变量")) return e;
  MergeInto(store_, tree);
  json::Value coerced = Coerce(store_, target_.shape);
  if (Error e = target_.decode(coerced)) return Wrap("解析环境变量到结构体错误", SettingError(e, coerced));
  return nullptr;
}

Error Loader::Scan(const std::string& prefix, const etcd::Config& cfg) {
  auto client = dial_(cfg);
  if (!client) return Wrap("读配置,etcd连接创建错误", client.error());
  // A failed close is logged and not returned, so it does not hide the result of the scan. Each
  // return after the dial has to call this first.
  auto close = [&] {
    if (Error e = (*client)->Close()) {
      logger::WithContext(logger::NewErrorContext(ctx::Context::Background(), e)).Errorf("读配置,关闭etcd连接错误");
    }
  };
  if (prefix.empty()) {
    close();
    return Wrap("读etcd配置错误", errors::Plain("path invalid"));
  }
  auto got = (*client)->GetPrefix(ctx::Context::Background(), prefix);
  if (!got) {
    close();
    return Wrap("load etcd配置错误", got.error());
  }
  std::vector<Document> docs;
  for (const auto& kv : got->kvs) {
    Document d{kv.key, kv.value, FormatOf(kv.key)};
    // Formats are checked for the whole set before Apply runs, so one key with an unsupported
    // format leaves the store untouched.
    if (Error e = CheckFormat(d)) {
      close();
      return Wrap("load etcd配置错误", e);
    }
    docs.push_back(std::move(d));
  }
  Error e = Apply(docs, {"解析etcd配置到map错误", "合并etcd配置到存储错误", "解析etcd配置到结构体错误"});
  close();
  return e;
}

Error Loader::Load(const std::string& path) {
  if (Error e = ScanFile(path)) return e;
  if (target_.check) {
    if (Error e = target_.check()) return e;
  }
  // The address and prefix come through callbacks that can read the record just decoded, so this
  // has to follow the first ScanFile. Without endpoints etcd is skipped.
  etcd::Config ec = target_.etcd ? target_.etcd() : etcd::Config{};
  if (!ec.Endpoints.empty()) {
    if (Error e = Scan(target_.etcd_prefix ? target_.etcd_prefix() : std::string(), ec)) return e;
  }
  // the file and then the environment once more, so that both override etcd
  if (Error e = ScanFile(path)) return Wrap("合并配置文件到结构体错误", e);
  if (Error e = ScanEnv()) return Wrap("合并环境变量到结构体错误", e);
  return nullptr;
}

}  // namespace service::config

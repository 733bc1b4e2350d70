// Loading settings from a file (json, yaml or xml by extension), the process environment (every
// variable, its name split at dots) and the etcd keys under a prefix. Every source is resolved (ENC(),
// AES() values), merged into one store whose keys are compared without regard to case, and the whole
// store is decoded into the settings record, converting scalars loosely to the members' types.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "errors/errors.h"
#include "json/json.h"
#include "service/etcd/etcd.h"

namespace service::config {

// One source document: a file or an etcd key, its content, and its format ("" when its name has no
// extension).
struct Document {
  std::string key;
  std::string value;
  std::string format;
};

// The format of a document named `name`: the text after the last dot of its last path element.
std::string FormatOf(std::string_view name);

// The document as a tree of maps, lists and scalars. A document without format is {key: content}; an
// unknown format fails with "unsupported key: <key> format: <format>".
errors::Result<json::Value> ParseDocument(const Document& d);
// Only checks that the format is one of json, yaml and xml (or none).
errors::Error CheckFormat(const Document& d);

// ---- encoded values ----

// The environment variable holding the key of AES() values: 32 bytes, or 64 hex characters.
inline constexpr const char* kConfigKeyEnv = "DRIVER_CONFIG_KEY";

// Raised when an AES() value does not decrypt; the loader's caller ends the process with status 2. Its
// text names the setting as its source spells it, the source, and what the environment gave of the key
// (never the key, the value or its plaintext): "App.DB.Postgres.Password (c.yaml): 加密字符串错误！
// (DRIVER_CONFIG_KEY 未设置)".
class DecryptFailure final : public errors::ErrorValue {
 public:
  // `setting`: "App.DB.Postgres.Password (c.yaml)"; `keyState`: "DRIVER_CONFIG_KEY 未设置"
  DecryptFailure(errors::Error cause, std::string setting, std::string keyState)
      : cause_(std::move(cause)), setting_(std::move(setting)), keyState_(std::move(keyState)) {}
  std::string Text() const override;
  errors::Error Unwrap() const override { return cause_; }

 private:
  errors::Error cause_;
  std::string setting_, keyState_;
};

// Standard Base64 with padding; stops silently at the first group that is not valid.
std::string DecodeENC(std::string_view b64);
// AES-256-CBC with the IV taken from the key's first 16 bytes, PKCS#7 padding.
errors::Result<std::string> DecryptAES(std::string_view b64, std::string_view key);
// The inverse, for tests and for whoever prepares settings.
std::string EncryptAES(std::string_view plain, std::string_view key);
// The AES key from the environment (raw 32 bytes or 64 hex characters), or an error.
errors::Result<std::string> ConfigKey(const std::function<const char*(const char*)>& getenv);

// Replaces every ENC(...) and AES(...) text in the tree, depth first. Fails with DecryptFailure, which
// names the source as `source` says ("c.yaml", "环境变量").
errors::Error ResolveValues(json::Value& tree, const std::function<const char*(const char*)>& getenv,
                            const std::string& source = "");

// ---- merging and decoding ----

// Merges `src` into `store`: keys are lower-cased; maps merge into maps; a map in the store ignores a
// scalar of the source; anything else replaces what the store held; lists are replaced whole.
void MergeInto(json::Value& store, const json::Value& src);

// The store converted to the types of `shape` (the JSON of a record whose lists and maps hold one
// element; a map's element sits under kAnyKey): texts to numbers and booleans, numbers to texts, a
// text with commas to a list of texts. What cannot be converted is left for the decoder to refuse, and
// SettingError names it.
inline constexpr const char* kAnyKey = "\x01";
json::Value Coerce(const json::Value& v, const json::Value& shape);

// The decoder's refusal of a value of the converted store `store` (a json::DecodeError) as the setting
// it concerns, with its value and why: "配置错误: App.Server.HTTP.Timeout=-5 不能为负数" (secrets show
// as kMask). Other errors come back as they are.
errors::Error SettingError(const errors::Error& e, const json::Value& store);

// The keys of `tree` that no member of `shape` takes, as paths in the source's own spelling
// ("App.Server.HTTP.Prot", "App.Endpoints[0].Hots"). The decoder ignores them; a misspelt key would
// otherwise leave its setting at the zero value without a word.
std::vector<std::string> UnknownKeys(const json::Value& tree, const json::Value& shape);

// What the loader fills: the record's shape and its decoder (json::FromValue).
struct Target {
  json::Value shape;
  std::function<errors::Error(const json::Value&)> decode;
  // The etcd settings and key prefix as decoded so far.
  std::function<etcd::Config()> etcd;
  std::function<std::string()> etcd_prefix;
  // Judges the record once the file and the environment are in, before the etcd pass: a value they
  // give that cannot be used stays (they are read again over etcd), so it ends the load before etcd is
  // dialled. May be empty.
  std::function<errors::Error()> check;
};

template <class T>
Target TargetFor(T& record, const T& shape, std::function<etcd::Config()> etcd_cfg,
                 std::function<std::string()> prefix) {
  Target t;
  auto s = json::ToValue(shape);
  t.shape = s ? std::move(*s) : json::Value::object();
  t.decode = [&record](const json::Value& v) { return json::FromValue(v, record); };
  t.etcd = std::move(etcd_cfg);
  t.etcd_prefix = std::move(prefix);
  return t;
}

// Opens the temporary etcd connection of the etcd pass.
using EtcdDialer = std::function<errors::Result<std::shared_ptr<etcd::Client>>(const etcd::Config&)>;

class Loader {
 public:
  // `environ` lists "NAME=value" entries; by default the process's own.
  explicit Loader(Target t, std::vector<std::string> environ = ProcessEnviron(), EtcdDialer dial = nullptr);

  // The file pass (which runs the environment pass after it).
  errors::Error ScanFile(const std::string& path);
  errors::Error ScanEnv();
  // The etcd pass: every key under `prefix`, in key order.
  errors::Error Scan(const std::string& prefix, const etcd::Config& cfg);
  // All passes in order: file, environment, the target's check, etcd when it has endpoints, file
  // again, environment again.
  errors::Error Load(const std::string& path);

  const json::Value& Store() const { return store_; }
  // Every key the sources gave that matches no setting, once each: "<path> (<source>)", in the order
  // met. Environment variables count only below a top-level section ("App.Redis.Pasword").
  const std::vector<std::string>& Unknown() const { return unknown_; }
  static std::vector<std::string> ProcessEnviron();

 private:
  struct Steps {
    const char* tree;
    const char* merge;
    const char* decode;
  };
  errors::Error Apply(const std::vector<Document>& docs, const Steps& s);
  const char* Getenv(const char* name) const;
  void NoteUnknown(const json::Value& tree, const std::string& source);

  Target target_;
  std::vector<std::string> environ_;
  EtcdDialer dial_;
  json::Value store_ = json::Value::object();
  std::vector<std::string> unknown_;
};

}  // namespace service::config

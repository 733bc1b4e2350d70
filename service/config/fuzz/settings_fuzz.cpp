// Settings values as the environment and the settings documents give them: the environment split at
// dots into a tree, ENC(...) and AES(...) values, and the whole store converted loosely to the
// settings record and decoded. An input that starts with "{" is a JSON settings document, any other
// input one environment entry ("NAME=value") per line. Encrypted values also make the round trip.
#include <cstddef>
#include <cstdint>
#include <exception>
#include <string>
#include <vector>

#include "json/json.h"
#include "service/config/config.h"
#include "service/config/loader.h"
#include "testkit/fuzz/fuzz.h"
#include "testkit/fuzz/quiet_log.h"

namespace service::config {
namespace {

constexpr const char* kKey = "0123456789abcdef0123456789abcdef";

const json::Value& TheShape() {
  static const json::Value shape = *json::ToValue(Shape());
  return shape;
}

void Decode(const json::Value& store) {
  Config cfg;
  (void)json::FromValue(Coerce(store, TheShape()), cfg);
  (void)json::Marshal(Masked(cfg));
}

void Document(std::string_view text) {
  auto tree = ParseDocument({"settings.json", std::string(text), "json"});
  if (!tree) return;
  auto getenv = [](const char* n) -> const char* { return std::string_view(n) == kConfigKeyEnv ? kKey : nullptr; };
  if (ResolveValues(*tree, getenv)) return;
  json::Value store = json::Value::object();
  MergeInto(store, *tree);
  Decode(store);
}

void Environment(std::string_view text) {
  std::vector<std::string> env{std::string(kConfigKeyEnv) + "=" + kKey};
  for (std::string_view line : testkit::fuzz::Split(text, '\n', 64)) {
    env.emplace_back(line);
    // the value's own encryption decrypts to it again
    if (auto eq = line.find('='); eq != std::string_view::npos && eq + 1 < line.size()) {
      std::string_view value = line.substr(eq + 1);
      auto back = DecryptAES(EncryptAES(value, kKey), kKey);
      FUZZ_CHECK(back && *back == value, std::string(value));
      (void)DecodeENC(value);
    }
  }
  Config cfg;
  Target t = TargetFor(
      cfg, Shape(), [&cfg] { return cfg.Etcd; }, [&cfg] { return cfg.EtcdConfig; });
  Loader loader(std::move(t), std::move(env), [](const etcd::Config&) -> errors::Result<std::shared_ptr<etcd::Client>> {
    return errors::Fail(errors::Plain("no etcd in a fuzz run"));
  });
  (void)loader.ScanEnv();
  (void)json::Marshal(Masked(cfg));
}

void Run(std::string_view text) {
  try {
    if (!text.empty() && text[0] == '{') {
      Document(text);
    } else {
      Environment(text);
    }
  } catch (const std::exception& e) {
    testkit::fuzz::Fail("settings threw", std::string(e.what()) + "\ninput: " + std::string(text));
  }
}

}  // namespace
}  // namespace service::config

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  testkit::fuzz::QuietLog();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  service::config::Run(testkit::fuzz::Text(data, size));
  return 0;
}

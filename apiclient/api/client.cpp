/*
 * Builds the platform client in one pass. The etcd documents and the environment become one JSON
 * tree, which is merged into the settings tree and then fills the gaps in the caller's settings.
 * From the result come the token cache, the credentials and the service holders. The cache and the
 * spm and core holders need each other, so the credentials look the cache up on demand and the
 * cache is given those holders once they exist.
 */
#include "apiclient/api/client.h"

#include <cstdio>
#include <mutex>
#include <strings.h>

#include <fmt/format.h>

#include "apiclient/algorithm/client.h"
#include "apiclient/auth/auth.h"
#include "apiclient/core/client.h"
#include "apiclient/dataservice/client.h"
#include "apiclient/driver/holder.h"
#include "apiclient/engine/client.h"
#include "apiclient/flow/client.h"
#include "apiclient/live/client.h"
#include "apiclient/report/client.h"
#include "apiclient/spm/client.h"
#include "apiclient/warning/client.h"
#include "service/config/loader.h"

extern char** environ;

namespace apiclient::api {
namespace {

// Covers the merge and the copying of App.API in NewClient, so two constructions cannot interleave
// on a shared tree.
std::mutex tree_mu;

::errors::Error Wrapf(const ::errors::Error& cause, const char* text) {
  return ::errors::WrapText(cause, fmt::format("{}{}", text, ::errors::Text(cause)));
}

// An exact match wins over one that differs in case. The result points into obj and holds only
// while obj is unchanged.
const json::Value* FindNoCase(const json::Value& obj, const std::string& key) {
  if (!obj.is_object()) return nullptr;
  if (auto it = obj.find(key); it != obj.end()) return &*it;
  for (auto it = obj.begin(); it != obj.end(); ++it) {
    if (strcasecmp(it.key().c_str(), key.c_str()) == 0) return &*it;
  }
  return nullptr;
}

// Zero and false count as empty, so a caller cannot insist on them: a given Limit of 0 is replaced
// by a configured 7.
bool Empty(const json::Value& v) {
  return v.is_null() || (v.is_string() && v.get_ref<const std::string&>().empty()) || (v.is_number() && v == 0) ||
         (v.is_boolean() && !v.get<bool>()) || (v.is_object() && v.empty()) || (v.is_array() && v.empty());
}

// Fills every member of `dst` that is empty from `src` (keys compared without regard to case); a
// non-empty map is filled key by key.
void Fill(json::Value& dst, const json::Value& src) {
  // The loop runs over dst, so top-level members that only src has are ignored.
  for (auto it = dst.begin(); it != dst.end(); ++it) {
    const json::Value* from = FindNoCase(src, it.key());
    if (!from) continue;
    if (Empty(*it)) {
      *it = *from;
    } else if (it->is_object() && from->is_object()) {
      // Missing keys are added first, then the recursion fills those present but empty. For
      // example {rack: 1} filled from {zone: a, rack: 9} becomes {rack: 1, zone: a}.
      for (auto f = from->begin(); f != from->end(); ++f) {
        if (!FindNoCase(*it, f.key())) (*it)[f.key()] = *f;
      }
      Fill(*it, *from);
    }
  }
}

// The platform configuration: the etcd documents under the key, then the environment over them.
::errors::Result<json::Value> Load(service::etcd::Client& etcd, const std::string& key,
                                   const std::vector<std::string>& env) {
  json::Value tree = json::Value::object();
  auto [c, cancel] = ctx::WithTimeout(ctx::Context::Background(), service::etcd::kCallTimeout);
  auto got = etcd.GetPrefix(c, key);
  // Cancelled before the result is looked at, so the timeout is released on failure too.
  cancel();
  if (!got) return ::errors::Fail(Wrapf(got.error(), "加载配置中心错误, "));
  for (const auto& kv : got->kvs) {
    service::config::Document d{kv.key, kv.value, service::config::FormatOf(kv.key)};
    auto doc = service::config::ParseDocument(d);
    if (!doc) return ::errors::Fail(Wrapf(doc.error(), "加载配置中心错误, "));
    if (!doc->is_object()) return ::errors::Fail(Wrapf(::errors::Plain("not a map"), "配置解析错误, "));
    service::config::MergeInto(tree, *doc);
  }
  for (const auto& entry : env) {
    auto eq = entry.find('=');
    if (eq == std::string::npos || eq == 0) continue;
    std::string name = entry.substr(0, eq);
    if (name.starts_with('_')) name.erase(0, 1);
    if (name.empty()) continue;
    // The value stays text even when it looks like a number, so a variable for a numeric setting
    // fails later, at the conversion to Config.
    json::Value leaf = entry.substr(eq + 1);
    size_t end = name.size();
    // Wraps the value from the last name part outwards. For "App.API.sk", end goes 10, 7, 3 and
    // the leaf becomes {sk: v}, then {API: {sk: v}}, then {App: {API: {sk: v}}}.
    while (true) {
      auto dot = name.rfind('.', end - 1);
      std::string part =
          name.substr(dot == std::string::npos ? 0 : dot + 1, end - (dot == std::string::npos ? 0 : dot + 1));
      json::Value wrap = json::Value::object();
      wrap[part] = std::move(leaf);
      leaf = std::move(wrap);
      // Stopping at a dot in position 0 also keeps end from becoming 0, where end - 1 would wrap
      // around.
      if (dot == std::string::npos || dot == 0) break;
      end = dot;
    }
    service::config::MergeInto(tree, leaf);
  }
  return tree;
}

}  // namespace

json::Value& SettingsTree() {
  static json::Value tree = json::Value::object();
  return tree;
}

::errors::Result<std::string> Client::GetToken() const {
  if (!AuthClient) return ::errors::Fail(::errors::New("no token cache"));
  return AuthClient->Token();
}

::errors::Result<std::tuple<std::shared_ptr<Client>, CleanupFunc>> NewClient(
    std::shared_ptr<service::etcd::Client> etcd, const Config& given, Options o) {
  Config cfg = given;
  // Settled before loading because it names the keys to read. Being non-empty from here on, it
  // cannot be replaced by an etcdConfig found in App.API.
  if (cfg.EtcdConfig.empty()) cfg.EtcdConfig = kDefaultEtcdConfig;
  if (!etcd) return ::errors::Fail(::errors::New("查询配置中心错误, no etcd client"));

  std::vector<std::string> env = o.environ;
  // An empty list means the process environment, so a caller who wants no variables must pass at
  // least one harmless entry.
  if (env.empty()) {
    for (char** e = environ; e && *e; ++e) env.emplace_back(*e);
  }
  auto loaded = Load(*etcd, cfg.EtcdConfig, env);
  if (!loaded) return ::errors::Fail(loaded.error());

  json::Value api_section;
  {
    // The section is copied out under the lock, since the pointers found below lead into the
    // shared tree.
    std::lock_guard lk(tree_mu);
    json::Value& tree = o.tree ? *o.tree : SettingsTree();
    if (!tree.is_object()) tree = json::Value::object();
    service::config::MergeInto(tree, *loaded);
    if (const auto* app = FindNoCase(tree, "App")) {
      if (const auto* api = FindNoCase(*app, "API")) api_section = *api;
    }
  }
  if (api_section.is_object() && !api_section.empty()) {
    // The settings pass through JSON so that Fill can match members by name.
    auto as_map = json::ToValue(cfg);
    if (!as_map) return ::errors::Fail(Wrapf(as_map.error(), "复制配置错误, "));
    Fill(*as_map, api_section);
    Config filled;
    if (auto err = json::FromValue(*as_map, filled)) return ::errors::Fail(Wrapf(err, "复制结构配置错误, "));
    cfg = std::move(filled);
  }
  // Applied only after the fill; set earlier, 120 would count as given and hide a configured
  // timeout.
  if (cfg.Timeout == 0) cfg.Timeout = 120;

  auto registry = std::make_shared<const conn::Registry>(etcd, o.registry_namespace);
  auto cache = std::make_shared<auth::Client>(cfg, o.clock ? *o.clock : ctx::SystemClock());
  // The credentials do not keep the cache alive. Once its owners release it, calls that need a
  // token fail with an error.
  std::weak_ptr<auth::Client> weak = cache;
  auto cred = std::make_shared<auth::CustomCredential>([weak] { return weak.lock(); });
  auto http = cred->HttpToken();

  auto client = std::make_shared<Client>();
  client->AuthClient = cache;
  std::vector<std::pair<std::string, CleanupFunc>> cleanups;
  // Notes each holder's clean-up under its service name and passes the holder on, so the order of
  // these calls is the order of closing.
  auto keep = [&](auto made) {
    cleanups.emplace_back(made.first->Service(), made.second);
    return made.first;
  };
  client->SpmClient = keep(spm::Client::NewClient(cfg, registry, cred, http));
  client->CoreClient = keep(core::Client::NewClient(cfg, registry, cred, http));
  // Until this call the cache has no holders to ask and every fetch fails, so it precedes the
  // algorithm holder, which connects during construction.
  cache->SetClient(client->SpmClient, client->CoreClient);
  client->FlowClient = keep(flow::Client::NewClient(cfg, registry, cred, http));
  client->WarningClient = keep(warning::Client::NewClient(cfg, registry, cred, http));
  client->DriverClient = keep(driver::Client::NewClient(cfg, registry, cred, http));
  client->DataServiceClient = keep(dataservice::Client::NewClient(cfg, registry, cred, http));
  client->FlowEngineClient = keep(engine::Client::NewClient(cfg, registry, cred, http));
  client->ReportClient = keep(report::Client::NewClient(cfg, registry, cred, http));
  client->LiveClient = keep(live::Client::NewClient(cfg, registry, cred, http));
  auto algo = algorithm::Client::NewClient(cfg, registry, cred, http);
  if (!algo) return ::errors::Fail(algo.error());
  client->AlgorithmClient = keep(std::move(*algo));

  auto observe = o.on_cleanup;
  CleanupFunc cleanup = [cleanups = std::move(cleanups), observe] {
    for (const auto& [name, f] : cleanups) {
      if (observe) observe(name);
      f();
    }
  };
  return std::tuple<std::shared_ptr<Client>, CleanupFunc>{client, cleanup};
}

}  // namespace apiclient::api

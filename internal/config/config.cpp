/*
 * Loads the process's configuration into one shared object, checks it and prints it with the App
 * part masked. MustLoad fills that object through Load and then runs Validate over the result; a
 * failure goes to stderr and comes back as an exit error for the caller to act on. The printing
 * and the unknown-key list read the same shared state, so they have content only after MustLoad
 * has run.
 */
#include "internal/config/config.h"

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <mutex>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "errors/exit.h"
#include "service/config/loader.h"

namespace internal::config {

namespace sc = service::config;

Config& C() {
  // Allocated once and not deleted, so code running during static destruction can still read it.
  static auto* c = new Config;
  return *c;
}

errors::Error Load(const std::string& path, Config& out, std::vector<std::string> environ,
                   std::vector<std::string>* unknown, bool refuse_early) {
  Config shape{sc::Shape(), {}};
  sc::Target t = sc::TargetFor(
      out, shape, [&out] { return out.App.Etcd; }, [&out] { return out.App.EtcdConfig; });
  if (refuse_early) t.check = [&out] { return Validate(out, false); };
  sc::Loader loader(std::move(t), std::move(environ));
  errors::Error e = loader.Load(path);
  // Copied before the error check, so the caller gets the unknown keys even when loading failed.
  if (unknown) *unknown = loader.Unknown();
  if (e) return e;
  // Only 0 becomes 60; a negative value stays as it is for Validate to refuse.
  if (out.Service.Timeout == 0) out.Service.Timeout = 60;
  return nullptr;
}

errors::Error Validate(const Config& c, bool complete) {
  // Problems are collected, not returned at the first, so one error names them all, joined by ";
  // ".
  std::vector<std::string> problems;
  // tokens signed with an empty key could be forged by anyone
  if (complete && c.App.JWTAuth.SigningKey.empty()) problems.emplace_back("App.JWTAuth.SigningKey 不能为空");
  for (auto& p : sc::Problems(c.App, complete)) problems.push_back(std::move(p));
  if (c.Service.Timeout < 0) problems.push_back(fmt::format("Service.Timeout={} 不能为负数", c.Service.Timeout));
  if (problems.empty()) return nullptr;
  return errors::Plain(fmt::format("配置错误: {}", fmt::join(problems, "; ")));
}

namespace {

std::vector<std::string>& Unknown() {
  static auto* u = new std::vector<std::string>;
  return *u;
}

errors::Error Fatal(const std::string& msg) {
  std::time_t now = std::time(nullptr);
  std::tm tm{};
  localtime_r(&now, &tm);
  char when[32];
  std::strftime(when, sizeof when, "%Y/%m/%d %H:%M:%S", &tm);
  std::fflush(stdout);
  std::fprintf(stderr, "%s %s\n", when, msg.c_str());
  std::fflush(stderr);
  return errors::Exit(1, msg);
}

}  // namespace

errors::Error MustLoad(const std::string& path) {
  static std::once_flag once;
  static errors::Error result;
  // Later calls return the first call's result and ignore their path, even after a failure.
  std::call_once(once, [&] {
    errors::Error e = Load(path, C(), sc::Loader::ProcessEnviron(), &Unknown(), true);
    if (e) {
      if (const auto* d = errors::As<sc::DecryptFailure>(e)) {
        std::fflush(stdout);
        std::fprintf(stderr, "解析密码错误: %s\n", d->Text().c_str());
        std::fflush(stderr);
        // Exit code 2 sets a decryption failure apart from the other load and validation errors,
        // which give 1.
        result = errors::Exit(2, "解析密码错误: " + d->Text());
        return;
      }
      result = Fatal(errors::Text(e));
      return;
    }
    if (errors::Error v = Validate(C())) result = Fatal(errors::Text(v));
  });
  return result;
}

const std::vector<std::string>& UnknownKeys() { return Unknown(); }

std::string PrintText(const Config& c) {
  // Masking works on a copy; Service is printed unmasked.
  Config masked{sc::Masked(c.App), c.Service};
  auto text = json::MarshalIndent(masked, "", " ");
  if (!text) return fmt::format("[CONFIG] JSON marshal error: {}", text.error());
  return *text + "\n";
}

void PrintWithJSON() {
  if (!C().App.PrintConfig) return;
  std::string t = PrintText(C());
  std::fwrite(t.data(), 1, t.size(), stdout);
  std::fflush(stdout);
}

}  // namespace internal::config

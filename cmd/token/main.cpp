// Mints an access token with the service's own token code, for local runs and tests:
//   DRIVER_SIGNING_KEY=... driver-token --user admin --project default --type user --expire 86400
// The key is read from the environment (or the first line of standard input), never from the command
// line, where other users of the machine could read it.
#include <CLI/CLI.hpp>

#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <string>

#include "service/pkg/auth/jwtauth.h"

int main(int argc, char** argv) {
  CLI::App cli{"mints an access token signed with the service's key", "driver-token"};
  std::string user, project = "default", type = "user", method = "HS512";
  int64_t expire = 86400;
  cli.add_option("--user", user, "user id (sub)")->required();
  cli.add_option("--project", project, "project id")->capture_default_str();
  cli.add_option("--type", type, "token type (custom.tokenType): user, project, spm, ...")->capture_default_str();
  cli.add_option("--expire", expire, "seconds the token is valid")->capture_default_str();
  cli.add_option("--method", method, "HS256, HS384 or HS512, as App.JWTAuth.SigningMethod")->capture_default_str();
  CLI11_PARSE(cli, argc, argv);
  if (expire <= 0) {
    std::fprintf(stderr,
                 "driver-token: --expire %lld: a token must be valid for at least a second (it would be"
                 " expired when minted)\n",
                 static_cast<long long>(expire));
    return 2;
  }

  std::string key;
  if (const char* k = std::getenv("DRIVER_SIGNING_KEY"); k != nullptr && *k != 0) {
    key = k;
  } else if (!std::getline(std::cin, key) || key.empty()) {
    std::fprintf(stderr, "driver-token: no signing key: set DRIVER_SIGNING_KEY or give it on standard input\n");
    return 2;
  }

  service::auth::jwtauth::Options o;
  o.method = service::auth::jwtauth::MethodFromName(method);
  o.signing_key.assign(key.begin(), key.end());
  o.expired = expire;
  service::auth::jwtauth::JWTAuth auth(o, nullptr);
  auto t = auth.GenerateToken(ctx::Context::Background(), service::auth::Custom{type}, project, user);
  if (!t) {
    std::fprintf(stderr, "driver-token: %s\n", errors::Text(t.error()).c_str());
    return 1;
  }
  std::printf("%s\n", (*t)->GetAccessToken().c_str());
  return 0;
}

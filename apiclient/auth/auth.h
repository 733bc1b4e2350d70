// The platform client's own access token: fetched with the client's key pair, kept until it expires,
// and added to every call that carries no token of its own.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "apiclient/conn/config.h"
#include "apiclient/conn/conn.h"
#include "apiclient/conn/rest.h"
#include "ctx/clock.h"
#include "errors/errors.h"
#include "json/json.h"

namespace apiclient::spm {
class Client;
}
namespace apiclient::core {
class Client;
}

namespace apiclient::auth {

struct Token {
  std::string TokenType;
  int64_t ExpiresAt = 0;  // Unix seconds
  std::string AccessToken;
};
JSON_FIELDS(Token, JF(TokenType, "tokenType"), JF(ExpiresAt, "expiresAt"), JF(AccessToken, "accessToken"))

// The methods that never carry the client's token: the token rpcs and the runtime's health watch.
bool CarriesNoToken(std::string_view full_method);

class Client {
 public:
  explicit Client(config::Config cfg, ctx::Clock& clock = ctx::SystemClock());

  void SetClient(std::shared_ptr<spm::Client> spm, std::shared_ptr<core::Client> core);
  // The held token while it has not expired, else a new one. One lock covers the test and the fetch:
  // tasks that need a token meanwhile wait and then share it.
  ::errors::Result<std::string> Token();

 private:
  ::errors::Result<auth::Token> getToken();

  std::mutex lock_;
  bool hasToken_ = false;
  auth::Token authToken_;
  config::Config cfg_;
  ctx::Clock& clock_;
  std::weak_ptr<spm::Client> spmClient_;
  std::weak_ptr<core::Client> coreClient_;
};

using GetAuthClient = std::function<std::shared_ptr<Client>()>;

// The per-call credentials of every connection and the maker of the REST token middleware.
class CustomCredential final : public conn::CallCredentials {
 public:
  explicit CustomCredential(GetAuthClient f) : f_(std::move(f)) {}

  ::errors::Result<std::map<std::string, std::string>> GetRequestMetadata(const ctx::Context& c,
                                                                          std::string_view method,
                                                                          const metadata::MD* outgoing) override;
  bool RequireTransportSecurity() const override { return false; }
  // Sets the context's Transport headers, "Request-Type: service", and "Authorization: Bearer <token>"
  // unless the request already has a non-empty "Authorization".
  conn::RestMiddleware HttpToken() const;

 private:
  GetAuthClient f_;
};

}  // namespace apiclient::auth

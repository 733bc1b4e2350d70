/*
 * Plays an operations service over HTTP for tests, with an RSA key pair made anew for each object.
 * Handle runs on the server's thread: it records each request, checks its signature, and then
 * answers from the script or from the JSON values the test has set. The setters and readers are
 * called from other threads, so mu_ guards all they share with Handle. The key needs no lock,
 * being set before the server starts.
 */
#include "testkit/ops/ops.h"

#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rsa.h>

#include <stdexcept>

namespace testkit::ops {

struct FakeOps::Keys {
  EVP_PKEY* key = nullptr;
  // EVP_PKEY_free accepts null, so this also holds when no key could be made.
  ~Keys() { EVP_PKEY_free(key); }
};

namespace {

http::Response JSON(int status, const json::Value& v) { return {status, "application/json", v.dump()}; }

http::Response Refused(int status, const std::string& message) {
  return JSON(status, {{"error", {{"code", status}, {"message", message}}}});
}

}  // namespace

FakeOps::FakeOps() : keys_(std::make_unique<Keys>()) {
  // the key pair of this run: 1024 bits, as the deployment's
  keys_->key = EVP_RSA_gen(1024);
  if (!keys_->key) throw std::runtime_error("fake operations service: no key");
  BIO* bio = BIO_new(BIO_s_mem());
  // Writes the traditional RSA form of the PEM text, unencrypted since no cipher is given.
  if (!PEM_write_bio_PrivateKey_traditional(bio, keys_->key, nullptr, nullptr, 0, nullptr, nullptr)) {
    BIO_free(bio);
    throw std::runtime_error("fake operations service: key does not encode");
  }
  char* data = nullptr;
  // `data` points into the BIO's own buffer, so the text must be copied before BIO_free.
  long n = BIO_get_mem_data(bio, &data);
  private_pem_.assign(data, static_cast<size_t>(n));
  BIO_free(bio);
  // Last, because a request can reach Handle as soon as the server exists.
  server_ = std::make_unique<http::Server>([this](const http::Request& r) { return Handle(r); });
}

// Ends the server's thread first, so that no Handle runs while the other members are destroyed.
FakeOps::~FakeOps() { server_.reset(); }

void FakeOps::SetDrivers(json::Value list) {
  std::lock_guard lk(mu_);
  drivers_ = std::move(list);
}

void FakeOps::SetServices(json::Value info) {
  std::lock_guard lk(mu_);
  services_ = std::move(info);
}

void FakeOps::SetInstallInfo(const std::string& job, json::Value info) {
  std::lock_guard lk(mu_);
  install_info_[job] = std::move(info);
}

// Stands in for every route until ClearScript, not for one request only. Requests are still
// recorded, and a bad signature is still refused with 401.
void FakeOps::Script(int status, std::string contentType, std::string body) {
  std::lock_guard lk(mu_);
  script_ = http::Response{status, std::move(contentType), std::move(body)};
}

void FakeOps::ClearScript() {
  std::lock_guard lk(mu_);
  script_.reset();
}

// Returns a copy, which the caller can read while further requests arrive.
std::vector<Received> FakeOps::Requests() const {
  std::lock_guard lk(mu_);
  return received_;
}

void FakeOps::Clear() {
  std::lock_guard lk(mu_);
  received_.clear();
}

bool FakeOps::Verify(const std::string& plain, const std::string& signature) const {
  EVP_MD_CTX* md = EVP_MD_CTX_new();
  // RSA over SHA-512 with OpenSSL's default padding. Only 1 means a match; errors may be negative,
  // so a plain truth test would accept them.
  bool ok = md && EVP_DigestVerifyInit(md, nullptr, EVP_sha512(), nullptr, keys_->key) == 1 &&
            EVP_DigestVerify(md, reinterpret_cast<const unsigned char*>(signature.data()), signature.size(),
                             reinterpret_cast<const unsigned char*>(plain.data()), plain.size()) == 1;
  EVP_MD_CTX_free(md);
  return ok;
}

http::Response FakeOps::Handle(const http::Request& r) {
  Received got;
  got.method = r.method;
  auto q = r.target.find('?');
  got.rawPath = r.target.substr(0, q);
  // Routes are matched on the decoded path: "installInfo/a%2Fb" asks for the job "a/b", while
  // rawPath keeps what was sent.
  got.path = http::Unescape(got.rawPath, false);
  if (q != std::string::npos) got.query = http::ParseQuery(std::string_view(r.target).substr(q + 1));
  got.body = r.body;
  // count comes first because operator[] would add the missing parameters to the recorded query as
  // empty ones.
  got.signatureValid = got.query.count("plainText") && got.query.count("signature") &&
                       Verify(got.query["plainText"], got.query["signature"]);

  std::lock_guard lk(mu_);
  // Recorded before any refusal, so a test also finds the requests that were answered 401 or 404.
  received_.push_back(got);
  if (!got.signatureValid) return Refused(401, "signature invalid");
  if (script_) return *script_;

  const std::string& p = got.path;
  if (r.method == "GET" && p == "/api/backend/driver") return JSON(200, drivers_);
  if (r.method == "GET" && p == "/api/backend/service") return JSON(200, services_);
  if (r.method == "GET" && p.starts_with("/api/backend/installInfo/")) {
    auto it = install_info_.find(p.substr(std::string("/api/backend/installInfo/").size()));
    if (it == install_info_.end()) return Refused(404, "no such job");
    return JSON(200, it->second);
  }
  if (r.method == "POST" && p == "/api/backend/driver/install") {
    // Parsing without exceptions: a text that is not JSON gives a discarded value, which is no
    // object and so ends in 400.
    auto body = json::Value::parse(r.body, nullptr, false);
    if (!body.is_object()) return Refused(400, "bad body");
    // The new job is not entered in install_info_; asking for it gives 404 until the test calls
    // SetInstallInfo with its id.
    return JSON(200, {{"id", "job-" + std::to_string(++jobs_)}});
  }
  // Succeeds for any name and leaves drivers_ as it is; a test that wants the driver gone from the
  // list calls SetDrivers.
  if (r.method == "DELETE" && p.starts_with("/api/backend/driver/")) return JSON(200, json::Value::object());
  return Refused(404, "no such route");
}

}  // namespace testkit::ops

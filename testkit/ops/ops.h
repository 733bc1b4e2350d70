// A stand-in for the platform's operations service: it checks the RSA signature of every request
// against a key pair made for this run (hand PrivateKeyPEM() to the client), serves the package list,
// installation and progress, the service list and deployment removal, and records what it received. It
// can be told to answer every request with a status, content type and body of the test's choosing.
#pragma once

#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "json/json.h"
#include "testkit/http/http.h"

namespace testkit::ops {

struct Received {
  std::string method;
  std::string path;     // decoded
  std::string rawPath;  // as sent
  std::map<std::string, std::string> query;
  std::string body;
  bool signatureValid = false;
};

class FakeOps {
 public:
  FakeOps();
  ~FakeOps();
  FakeOps(const FakeOps&) = delete;
  FakeOps& operator=(const FakeOps&) = delete;

  std::string Address() const { return server_->Address(); }
  // The PEM (PKCS#1) private key whose signatures the service accepts.
  const std::string& PrivateKeyPEM() const { return private_pem_; }

  // Fixtures: the package list, the service list ({"runEnv","services"}), progress per job id.
  void SetDrivers(json::Value list);
  void SetServices(json::Value info);
  void SetInstallInfo(const std::string& job, json::Value info);
  // Every later request gets this answer (after its signature was checked and it was recorded).
  void Script(int status, std::string contentType, std::string body);
  void ClearScript();

  std::vector<Received> Requests() const;
  void Clear();

 private:
  struct Keys;
  http::Response Handle(const http::Request& r);
  bool Verify(const std::string& plain, const std::string& signature) const;

  std::unique_ptr<Keys> keys_;
  std::string private_pem_;
  mutable std::mutex mu_;
  json::Value drivers_ = json::Value::array();
  json::Value services_ = {{"runEnv", "docker"}, {"services", json::Value::array()}};
  std::map<std::string, json::Value> install_info_;
  std::optional<http::Response> script_;
  std::vector<Received> received_;
  int jobs_ = 0;
  std::unique_ptr<http::Server> server_;
};

}  // namespace testkit::ops

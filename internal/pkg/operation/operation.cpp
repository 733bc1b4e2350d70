#include "internal/pkg/operation/operation.h"

#include <curl/curl.h>

#include <algorithm>
#include <cctype>

#include "errors/codes.h"
#include "service/util/rsa/rsa.h"

namespace internal::operation {

namespace {

namespace code = errors::code;

constexpr CallCodes kPackageCodes{code::kOperationSignature, code::Row(code::kOperationRequest),
                                  code::kOperationNotJSON, code::kOperationAnswer};
constexpr CallCodes kServiceListCodes{code::kServiceListSignature, std::nullopt, code::kServiceListNotJSON,
                                      code::kServiceListAnswer};
constexpr CallCodes kRemovalCodes{code::kRemovalSignature, std::nullopt, code::kRemovalNotJSON, code::kRemovalAnswer};

// The fixed text the operations service checks the signature of.
constexpr std::string_view kPlainText = "plainText";

struct CurlInit {
  CurlInit() { curl_global_init(CURL_GLOBAL_DEFAULT); }
};

bool Unreserved(unsigned char ch) { return std::isalnum(ch) || ch == '-' || ch == '_' || ch == '.' || ch == '~'; }

std::string Escape(std::string_view s, bool form) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(s.size());
  for (unsigned char ch : s) {
    if (Unreserved(ch)) {
      out += static_cast<char>(ch);
    } else if (form && ch == ' ') {
      out += '+';
    } else {
      out += '%';
      out += kHex[ch >> 4];
      out += kHex[ch & 0xf];
    }
  }
  return out;
}

bool IsJSON(std::string content_type) {
  std::transform(content_type.begin(), content_type.end(), content_type.begin(),
                 [](unsigned char ch) { return std::tolower(ch); });
  auto media = content_type.substr(0, content_type.find(';'));
  return (media.starts_with("application/") || media.starts_with("text/")) && media.find("json") != std::string::npos;
}

size_t OnBody(char* data, size_t size, size_t n, void* out) {
  static_cast<std::string*>(out)->append(data, size * n);
  return size * n;
}

errors::Error RequestFailure(const CallCodes& codes, errors::Error cause) {
  return codes.request ? errors::WrapCoded(std::move(cause), *codes.request) : cause;
}

}  // namespace

std::string PathEscape(std::string_view s) { return Escape(s, false); }
std::string QueryEscape(std::string_view s) { return Escape(s, true); }

Client::Client(Settings s) : s_(std::move(s)) { static CurlInit init; }

std::string Client::Address() const { return s_.Address.empty() ? kDefaultAddress : s_.Address; }

errors::Result<Client::Reply> Client::Send(const char* method, const std::string& url, const std::string* body) const {
  CURL* h = curl_easy_init();
  if (!h) return errors::Fail(errors::New("运维服务请求无法创建"));
  Reply reply;
  curl_slist* headers = nullptr;
  headers = curl_slist_append(headers, "Accept: application/json");
  if (body) headers = curl_slist_append(headers, "Content-Type: application/json");
  headers = curl_slist_append(headers, "Expect:");
  curl_easy_setopt(h, CURLOPT_URL, url.c_str());
  curl_easy_setopt(h, CURLOPT_CUSTOMREQUEST, method);
  if (body) {
    curl_easy_setopt(h, CURLOPT_POSTFIELDS, body->data());
    curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body->size()));
  }
  curl_easy_setopt(h, CURLOPT_HTTPHEADER, headers);
  curl_easy_setopt(h, CURLOPT_TIMEOUT_MS, static_cast<long>(std::max<int64_t>(s_.Timeout.count(), 1)));
  curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, OnBody);
  curl_easy_setopt(h, CURLOPT_WRITEDATA, &reply.body);
  CURLcode rc = curl_easy_perform(h);
  if (rc == CURLE_OK) {
    curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &reply.status);
    char* type = nullptr;
    curl_easy_getinfo(h, CURLINFO_CONTENT_TYPE, &type);
    if (type) reply.contentType = type;
  }
  curl_slist_free_all(headers);
  curl_easy_cleanup(h);
  // the url carries the signature: name the method and path only
  if (rc != CURLE_OK) {
    return errors::Fail(
        errors::New(fmt::format("{} {}: {}", method, url.substr(0, url.find('?')), curl_easy_strerror(rc))));
  }
  return reply;
}

template <class Answer>
errors::Error Client::Call(const CallCodes& codes, const char* method, const std::string& path,
                           std::vector<std::pair<std::string, std::string>> query, const std::string* body,
                           Answer* answer) const {
  errors::Result<std::string> signature =
      s_.PrivateKey.empty() ? errors::Fail(errors::New("运维服务签名密钥未配置(App.Operation.PrivateKey)"))
                            : service::rsa::SignatureRSA(kPlainText, s_.PrivateKey);
  if (!signature) return errors::WrapCoded(signature.error(), codes.signature);

  query.emplace_back("plainText", std::string(kPlainText));
  query.emplace_back("signature", std::move(*signature));
  std::sort(query.begin(), query.end());
  std::string url = Address() + path;
  for (size_t i = 0; i < query.size(); ++i) {
    url += i == 0 ? '?' : '&';
    url += QueryEscape(query[i].first) + "=" + QueryEscape(query[i].second);
  }

  auto reply = Send(method, url, body);
  if (!reply) return RequestFailure(codes, reply.error());
  const long status = reply->status;
  if (answer && status >= 200 && status <= 299 && status != 204 && IsJSON(reply->contentType)) {
    if (auto e = json::Unmarshal(reply->body, *answer)) return RequestFailure(codes, e);
  }
  if (status >= 200 && status <= 204) return nullptr;

  ErrorResult refused;
  if (auto e = json::Unmarshal(reply->body, refused)) return errors::WrapCoded(e, codes.notJSON);
  return errors::Coded(codes.answer, "{}", refused.Error.Message);
}

errors::Result<std::vector<DriverInfo>> Client::QueryDriver(const std::string& projectId) const {
  std::vector<DriverInfo> out;
  if (auto e = Call(kPackageCodes, "GET", "/api/backend/driver", {{"projectId", projectId}}, nullptr, &out))
    return errors::Fail(e);
  return out;
}

errors::Result<InstallInfo> Client::GetInstallInfo(const std::string& jobId) const {
  InstallInfo out;
  if (auto e = Call(kPackageCodes, "GET", "/api/backend/installInfo/" + PathEscape(jobId), {}, nullptr, &out))
    return errors::Fail(e);
  return out;
}

errors::Result<IDResult> Client::InstallDriver(const DriverInstallParam& p) const {
  auto body = json::Marshal(p);
  if (!body) return errors::Fail(errors::WrapCoded(body.error(), code::kOperationRequest));
  IDResult out;
  if (auto e = Call(kPackageCodes, "POST", "/api/backend/driver/install", {}, &*body, &out)) return errors::Fail(e);
  return out;
}

errors::Result<ServiceInfo> Client::QueryService() const {
  ServiceInfo out;
  if (auto e = Call(kServiceListCodes, "GET", "/api/backend/service", {}, nullptr, &out)) return errors::Fail(e);
  return out;
}

errors::Error Client::DeleteDriver(const std::string& container) const {
  return Call(kRemovalCodes, "DELETE", "/api/backend/driver/" + PathEscape(container), {}, nullptr,
              static_cast<json::Value*>(nullptr));
}

}  // namespace internal::operation

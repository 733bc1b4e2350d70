/*
 * Performs one HTTP request through libcurl and gathers the outcome in a Reply. Call sets up a
 * fresh handle each time; while curl_easy_perform runs, libcurl passes the answer piece by piece
 * to Body and Head, which write into that Reply. The status is filled in only after the whole
 * transfer has succeeded.
 */
#include <curl/curl.h>

#include <algorithm>
#include <cctype>

#include "testkit/http/http.h"

namespace testkit::http {

namespace {

// May run several times for one answer, so it appends. A return value other than the bytes offered
// makes libcurl abort the transfer.
size_t Body(char* data, size_t size, size_t n, void* out) {
  static_cast<std::string*>(out)->append(data, size * n);
  return size * n;
}

// libcurl hands over one whole header line per call, the status line and the closing blank line
// included; the blank one has no colon and is skipped.
size_t Head(char* data, size_t size, size_t n, void* out) {
  std::string line(data, size * n);
  auto* r = static_cast<Reply*>(out);
  if (line.rfind("HTTP/", 0) == 0) {
    r->headers.clear();  // a new answer (after a 100 Continue)
    return size * n;
  }
  auto colon = line.find(':');
  if (colon == std::string::npos) return size * n;
  std::string name = line.substr(0, colon);
  std::transform(name.begin(), name.end(), name.begin(), [](unsigned char c) { return std::tolower(c); });
  // Cut at the first colon only: "X-Time: 10:30\r\n" gives the name "x-time" and the value
  // "10:30".
  std::string value = line.substr(colon + 1);
  auto first = value.find_first_not_of(" \t");
  auto last = value.find_last_not_of(" \t\r\n");
  value = first == std::string::npos ? std::string() : value.substr(first, last - first + 1);
  r->headers.emplace(std::move(name), std::move(value));
  return size * n;
}

}  // namespace

std::string Reply::Header(const std::string& name) const {
  auto it = headers.find(name);
  return it == headers.end() ? std::string() : it->second;
}

Reply Call(const std::string& method, const std::string& url, const std::vector<std::string>& headers,
           const std::string& body, std::chrono::milliseconds timeout) {
  static const bool ready = curl_global_init(CURL_GLOBAL_DEFAULT) == CURLE_OK;  // once, before any thread's call
  Reply r;
  CURL* c = ready ? curl_easy_init() : nullptr;
  if (!c) {
    r.error = "curl_easy_init failed";
    return r;
  }
  curl_slist* list = nullptr;
  for (const auto& h : headers) list = curl_slist_append(list, h.c_str());
  list = curl_slist_append(list, "Expect:");  // no 100 Continue round trip
  curl_easy_setopt(c, CURLOPT_URL, url.c_str());
  curl_easy_setopt(c, CURLOPT_CUSTOMREQUEST, method.c_str());
  curl_easy_setopt(c, CURLOPT_HTTPHEADER, list);
  // Keeps libcurl from using signals for its timeouts, which would be unsafe in a program with
  // several threads.
  curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(c, CURLOPT_TIMEOUT_MS, static_cast<long>(timeout.count()));
  // These methods send a body even when it is empty. POSTFIELDS alone would mean POST;
  // CUSTOMREQUEST keeps the method's own name.
  if (!body.empty() || method == "POST" || method == "PUT" || method == "PATCH") {
    curl_easy_setopt(c, CURLOPT_POSTFIELDS, body.data());
    // libcurl does not copy the body, which must stay alive until the transfer ends; the explicit
    // size lets it hold zero bytes.
    curl_easy_setopt(c, CURLOPT_POSTFIELDSIZE, static_cast<long>(body.size()));
  }
  curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, Body);
  curl_easy_setopt(c, CURLOPT_WRITEDATA, &r.body);
  curl_easy_setopt(c, CURLOPT_HEADERFUNCTION, Head);
  curl_easy_setopt(c, CURLOPT_HEADERDATA, &r);
  CURLcode rc = curl_easy_perform(c);
  if (rc == CURLE_OK) {
    long status = 0;
    curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &status);
    r.status = static_cast<int>(status);
  } else {
    // The status stays 0 here, though headers and part of a body may have arrived, as after a
    // timeout in mid-answer.
    r.error = curl_easy_strerror(rc);
  }
  curl_slist_free_all(list);
  curl_easy_cleanup(c);
  return r;
}

}  // namespace testkit::http

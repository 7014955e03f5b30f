// One-shot HTTP(S) requests on libcurl, for enrolment.

#include "agent/net/http_client.h"

#include <arpa/inet.h>
#include <curl/curl.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include <cstdio>
#include <fstream>
#include <mutex>
#include <sstream>

namespace jorv {

namespace {

void global_init_once() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

Error curl_error(CURLcode code, const char* detail) {
  std::string text = curl_easy_strerror(code);
  if (detail && *detail) text += fmt::format(": {}", detail);
  return Error(std::move(text));
}

struct Exchange {
  std::string body;
  std::size_t max_body = 0;
  bool truncated = false;
  bool head_complete = false;
  std::string reason_line;
};

std::size_t on_header(char* data, std::size_t size, std::size_t count, void* user) {
  auto* ex = static_cast<Exchange*>(user);
  const std::string_view line(data, size * count);
  if (line.starts_with("HTTP/")) {
    ex->head_complete = false;
    ex->reason_line = std::string(line);
  } else if (line == "\r\n" || line == "\n") {
    // An informational head (100 Continue) is followed by the real one.
    const auto space = ex->reason_line.find(' ');
    const bool informational = space != std::string::npos && ex->reason_line.compare(space + 1, 1, "1") == 0;
    if (!informational) ex->head_complete = true;
  }
  return size * count;
}

std::size_t on_body(char* data, std::size_t size, std::size_t count, void* user) {
  auto* ex = static_cast<Exchange*>(user);
  const std::size_t n = size * count;
  const std::size_t room = ex->max_body - ex->body.size();
  if (n > room) {
    ex->body.append(data, room);
    ex->truncated = true;
    return 0;  // stops the transfer: the rest is not wanted
  }
  ex->body.append(data, n);
  return n;
}

struct TrustAnchor {
  const std::string* pem;
};

// Adds the extra anchor to the connection's store, keeping the system's authorities.
CURLcode add_trust_anchor(CURL*, void* ssl_ctx, void* user) {
  const auto* anchor = static_cast<TrustAnchor*>(user);
  X509_STORE* store = SSL_CTX_get_cert_store(static_cast<SSL_CTX*>(ssl_ctx));
  BIO* bio = BIO_new_mem_buf(anchor->pem->data(), static_cast<int>(anchor->pem->size()));
  if (!bio) return CURLE_SSL_CERTPROBLEM;
  int added = 0;
  while (X509* cert = PEM_read_bio_X509(bio, nullptr, nullptr, nullptr)) {
    if (X509_STORE_add_cert(store, cert) == 1) ++added;
    X509_free(cert);
  }
  ERR_clear_error();
  BIO_free(bio);
  return added > 0 ? CURLE_OK : CURLE_SSL_CERTPROBLEM;
}

struct CurlHandle {
  CURL* h = curl_easy_init();
  curl_slist* headers = nullptr;
  ~CurlHandle() {
    curl_slist_free_all(headers);
    if (h) curl_easy_cleanup(h);
  }
};

bool is_loopback_host(std::string host) {
  for (auto& c : host) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  if (host == "localhost") return true;
  if (host.size() > 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
  in_addr v4{};
  if (inet_pton(AF_INET, host.c_str(), &v4) == 1) return (ntohl(v4.s_addr) >> 24) == 127;
  in6_addr v6{};
  if (inet_pton(AF_INET6, host.c_str(), &v6) == 1) {
    if (IN6_IS_ADDR_LOOPBACK(&v6)) return true;
    return IN6_IS_ADDR_V4MAPPED(&v6) && v6.s6_addr[12] == 127;
  }
  return false;
}

}  // namespace

Result<HttpClient> HttpClient::build(HttpClientOptions options) {
  global_init_once();
  std::string pem;
  if (options.extra_trust_anchor_file) {
    std::ifstream in(*options.extra_trust_anchor_file, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    if (!in || text.str().find("-----BEGIN CERTIFICATE-----") == std::string::npos)
      return fail("reading trusted certificate {}: no PEM certificate found", *options.extra_trust_anchor_file);
    pem = text.str();
  }
  return HttpClient(std::move(options), std::move(pem));
}

Result<HttpResponse> HttpClient::post_json(std::string_view url, std::string_view body) const {
  CurlHandle curl;
  if (!curl.h) return fail("creating HTTP client");
  char errbuf[CURL_ERROR_SIZE] = {};
  Exchange ex;
  ex.max_body = options_.max_body_bytes;
  ex.body.reserve(options_.max_body_bytes);  // never reallocates, so no stray copy of a secret remains
  TrustAnchor anchor{&trust_anchor_pem_};
  const std::string url_text(url);

  curl.headers = curl_slist_append(curl.headers, "Content-Type: application/json");
  curl.headers = curl_slist_append(curl.headers, "Accept: */*");
  curl.headers = curl_slist_append(curl.headers, "Expect:");

  CURLcode rc = CURLE_OK;
  auto set = [&](CURLoption opt, auto value) {
    if (rc == CURLE_OK) rc = curl_easy_setopt(curl.h, opt, value);
  };
  set(CURLOPT_ERRORBUFFER, errbuf);
  set(CURLOPT_URL, url_text.c_str());
  set(CURLOPT_PROTOCOLS_STR, "http,https");
  set(CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
  set(CURLOPT_FOLLOWLOCATION, 0L);
  set(CURLOPT_NOSIGNAL, 1L);
  set(CURLOPT_TIMEOUT_MS, static_cast<long>(options_.timeout.count()));
  set(CURLOPT_SSL_VERIFYPEER, 1L);
  set(CURLOPT_SSL_VERIFYHOST, 2L);
  set(CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L);
  set(CURLOPT_POST, 1L);
  set(CURLOPT_POSTFIELDS, body.data());
  set(CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body.size()));
  set(CURLOPT_HTTPHEADER, curl.headers);
  set(CURLOPT_HEADERFUNCTION, &on_header);
  set(CURLOPT_HEADERDATA, &ex);
  set(CURLOPT_WRITEFUNCTION, &on_body);
  set(CURLOPT_WRITEDATA, &ex);
  if (!trust_anchor_pem_.empty()) {
    set(CURLOPT_SSL_CTX_FUNCTION, &add_trust_anchor);
    set(CURLOPT_SSL_CTX_DATA, &anchor);
  }
  if (rc != CURLE_OK) return fail(curl_error(rc, errbuf).context("configuring HTTP client"));

  rc = curl_easy_perform(curl.h);
  auto wipe_body = [&] { secure_wipe(ex.body.data(), ex.body.size()); };
  if (rc != CURLE_OK && !ex.head_complete) {
    wipe_body();
    return fail(curl_error(rc, errbuf));
  }
  HttpResponse response;
  long status = 0;
  curl_easy_getinfo(curl.h, CURLINFO_RESPONSE_CODE, &status);
  response.status = static_cast<unsigned>(status);
  response.reason = std::string(standard_reason_phrase(response.status));
  response.body_truncated = ex.truncated;
  if (rc != CURLE_OK && !(ex.truncated && rc == CURLE_WRITE_ERROR)) {
    response.body_error = curl_error(rc, errbuf);
    wipe_body();
    ex.body.clear();
  }
  response.body = SecretString(std::move(ex.body));
  return response;
}

Result<Unit> require_protected_transport(std::string_view url) {
  CURLU* u = curl_url();
  if (!u) return Unit{};
  const std::string text(url);
  char* scheme = nullptr;
  char* host = nullptr;
  Result<Unit> verdict = Unit{};
  if (curl_url_set(u, CURLUPART_URL, text.c_str(), 0) == CURLUE_OK &&
      curl_url_get(u, CURLUPART_SCHEME, &scheme, 0) == CURLUE_OK &&
      curl_url_get(u, CURLUPART_HOST, &host, 0) == CURLUE_OK) {
    if (std::string_view(scheme) == "http" && !is_loopback_host(host))
      verdict = fail(
          "refusing plain http to {}: the enrollment code and device token must not travel in the clear; use an "
          "https server URL (http is accepted only for loopback hosts)",
          host);
  }
  curl_free(scheme);
  curl_free(host);
  curl_url_cleanup(u);
  return verdict;
}

std::string_view standard_reason_phrase(unsigned status) {
  switch (status) {
    case 100: return "Continue";
    case 101: return "Switching Protocols";
    case 200: return "OK";
    case 201: return "Created";
    case 202: return "Accepted";
    case 203: return "Non Authoritative Information";
    case 204: return "No Content";
    case 205: return "Reset Content";
    case 206: return "Partial Content";
    case 300: return "Multiple Choices";
    case 301: return "Moved Permanently";
    case 302: return "Found";
    case 303: return "See Other";
    case 304: return "Not Modified";
    case 307: return "Temporary Redirect";
    case 308: return "Permanent Redirect";
    case 400: return "Bad Request";
    case 401: return "Unauthorized";
    case 402: return "Payment Required";
    case 403: return "Forbidden";
    case 404: return "Not Found";
    case 405: return "Method Not Allowed";
    case 406: return "Not Acceptable";
    case 407: return "Proxy Authentication Required";
    case 408: return "Request Timeout";
    case 409: return "Conflict";
    case 410: return "Gone";
    case 411: return "Length Required";
    case 412: return "Precondition Failed";
    case 413: return "Payload Too Large";
    case 414: return "URI Too Long";
    case 415: return "Unsupported Media Type";
    case 416: return "Range Not Satisfiable";
    case 417: return "Expectation Failed";
    case 421: return "Misdirected Request";
    case 422: return "Unprocessable Entity";
    case 423: return "Locked";
    case 424: return "Failed Dependency";
    case 426: return "Upgrade Required";
    case 428: return "Precondition Required";
    case 429: return "Too Many Requests";
    case 431: return "Request Header Fields Too Large";
    case 451: return "Unavailable For Legal Reasons";
    case 500: return "Internal Server Error";
    case 501: return "Not Implemented";
    case 502: return "Bad Gateway";
    case 503: return "Service Unavailable";
    case 504: return "Gateway Timeout";
    case 505: return "HTTP Version Not Supported";
    case 511: return "Network Authentication Required";
    default: return "";
  }
}

}  // namespace jorv

/*
 * Sends HTTP requests to the nodes of a search cluster over one libcurl handle that is kept
 * between requests. A client is made by the factory, which cleans the node URLs and wants a good
 * answer from one of them before it hands the client out. Document writes build a path and a JSON
 * body and go through the retrying request, which picks the node and calls the single attempt.
 * Each attempt holds the mutex while it uses the handle, so stopping from another thread waits for
 * the attempt to end. Failures are returned as error text in the response, with status 0 when no
 * complete reply came.
 */
#include "store/elastic_client.hpp"

#include <curl/curl.h>

#include <thread>

#include <fmt/format.h>

#include "common/codec.hpp"
#include "common/fail_point.hpp"
#include "common/json.hpp"
#include "store/curl_handles.hpp"

namespace store {

namespace {

// libcurl's global set-up must come before the first handle; call_once keeps clients made on
// several threads from running it twice.
void GlobalInit() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

// libcurl takes any return value other than the number of bytes it passed as a write error and
// ends the transfer.
std::size_t Append(char* data, std::size_t size, std::size_t count, void* out) {
  static_cast<std::string*>(out)->append(data, size * count);
  return size * count;
}

std::string_view StatusText(long status) {
  switch (status) {
    case 400:
      return "Bad Request";
    case 401:
      return "Unauthorized";
    case 403:
      return "Forbidden";
    case 404:
      return "Not Found";
    case 405:
      return "Method Not Allowed";
    case 409:
      return "Conflict";
    case 413:
      return "Request Entity Too Large";
    case 429:
      return "Too Many Requests";
    case 500:
      return "Internal Server Error";
    case 502:
      return "Bad Gateway";
    case 503:
      return "Service Unavailable";
    case 504:
      return "Gateway Timeout";
    default:
      return "";
  }
}

std::string NormalizeUrl(std::string url) {
  const auto first = url.find_first_not_of(" \t\r\n");
  const auto last = url.find_last_not_of(" \t\r\n");
  url = first == std::string::npos ? std::string() : url.substr(first, last - first + 1);
  while (!url.empty() && url.back() == '/') url.pop_back();
  if (!url.empty() && url.find("://") == std::string::npos) url = "http://" + url;
  return url;
}

}  // namespace

// A "/" inside an id must be encoded, or it would split the path and address another endpoint.
std::string EsPathSegment(std::string_view s) {
  return common::PercentEncode(s, ",*");
}

std::string RedactUrl(std::string_view url) {
  const auto scheme = url.find("://");
  if (scheme == std::string_view::npos) return std::string(url);
  const auto host = scheme + 3;
  const auto end = url.find_first_of("/?#", host);
  const auto at = url.substr(0, end).rfind('@');
  if (at == std::string_view::npos || at < host) return std::string(url);
  return std::string(url.substr(0, host)) + std::string(url.substr(at + 1));
}

// The cluster sends "error" as an object or as plain text, and both are read. A body that is not
// JSON, such as a proxy's page or the empty one of a HEAD, leaves just the status part: "elastic:
// Error 502 (Bad Gateway)".
std::string EsStatusError(long status, std::string_view body) {
  std::string text = fmt::format("elastic: Error {} ({})", status, StatusText(status));
  const auto parsed = common::ParseJson(body);
  if (!parsed) return text;
  const common::Value& error = (*parsed)["error"];
  if (error.is_doc()) {
    text += fmt::format(": {} [type={}]", error["reason"].str(), error["type"].str());
  } else if (error.is_text()) {
    text += ": " + std::string(error.str());
  }
  return text;
}

EsClient::EsClient(EsClientOptions options) : options_(std::move(options)) {
  GlobalInit();
  curl_ = curl_easy_init();
}

EsClient::~EsClient() {
  if (curl_) curl_easy_cleanup(static_cast<CURL*>(curl_));
}

// The nodes are asked in order, and the first 2xx reply to HEAD "/" ends the search. Each probe is
// a single attempt without the configured retries, so with three silent nodes and a connect limit
// of 2 s this takes up to about 6 s. Only the last node's error is reported.
std::pair<std::unique_ptr<EsClient>, std::string> EsClient::Make(EsClientOptions options) {
  for (auto& url : options.urls) url = NormalizeUrl(url);
  std::erase_if(options.urls, [](const std::string& u) { return u.empty(); });
  if (options.urls.empty()) return {nullptr, "elastic: no Elasticsearch node URL given"};
  std::unique_ptr<EsClient> client(new EsClient(std::move(options)));
  if (!client->curl_) return {nullptr, "elastic: cannot make an HTTP handle"};
  std::string last;
  for (const auto& node : client->options_.urls) {
    const EsResponse r =
        client->PerformOnce(node, "HEAD", "/", {}, client->options_.connect_timeout);
    if (r.ok()) return {std::move(client), std::string()};
    last = r.error;
  }
  return {nullptr, "elastic: no Elasticsearch node available: " + last};
}

bool EsClient::IsRunning() const {
  std::lock_guard lock(mu_);
  return running_;
}

// The handle is set to null after its cleanup, so that the destructor does not free it again and
// PerformOnce refuses later requests.
void EsClient::Stop() {
  std::lock_guard lock(mu_);
  running_ = false;
  if (curl_) curl_easy_cleanup(static_cast<CURL*>(curl_));
  curl_ = nullptr;
}

// With retries = 2 and nodes A and B, a request that finds no connection tries A, B and A again,
// with retry_wait between attempts. The node counter carries on across requests, which spreads
// them over the nodes. It is changed outside the mutex, so two threads must not call this on one
// client at the same time.
EsResponse EsClient::Perform(std::string_view method, std::string_view target,
                             std::string_view body) {
  EsResponse r;
  for (int attempt = 0;; ++attempt) {
    const std::string& node = options_.urls[next_node_++ % options_.urls.size()];
    r = PerformOnce(node, method, target, body, options_.connect_timeout + options_.reply_timeout);
    // Only a request that got no reply is tried again: a reply is the cluster's answer. One that
    // timed out is not, so that a node that hangs costs the request one limit, not several.
    if (r.status != 0 || r.timed_out || attempt >= options_.retries || !IsRunning()) return r;
    std::this_thread::sleep_for(options_.retry_wait);
  }
}

EsResponse EsClient::PerformOnce(const std::string& node, std::string_view method,
                                 std::string_view target, std::string_view body,
                                 std::chrono::milliseconds total_limit) {
  std::lock_guard lock(mu_);
  EsResponse r;
  if (!running_ || !curl_) {
    r.error = "elastic: client is not running";
    return r;
  }
  CURL* h = static_cast<CURL*>(curl_);
  // The reset also clears the options of the last request; the NOBODY of a HEAD would otherwise
  // suppress the next reply's body.
  curl_easy_reset(h);  // keeps the open connection
  const std::string url = node + std::string(target);
  const std::string verb(method);
  char errbuf[CURL_ERROR_SIZE] = {};
  HeaderList headers;
  headers.Add("Accept: application/json");
  // The empty header stops libcurl from sending "Expect: 100-continue" with larger bodies and
  // waiting for the node's go-ahead.
  headers.Add("Expect:");
  if (!body.empty()) headers.Add("Content-Type: application/json");

  curl_easy_setopt(h, CURLOPT_URL, url.c_str());
  // Keeps libcurl from using signals for its timeouts, which would disturb a process with several
  // threads.
  curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(h, CURLOPT_TCP_KEEPALIVE, 1L);
  curl_easy_setopt(h, CURLOPT_CONNECTTIMEOUT_MS,
                   static_cast<long>(options_.connect_timeout.count()));
  curl_easy_setopt(h, CURLOPT_TIMEOUT_MS, static_cast<long>(total_limit.count()));
  curl_easy_setopt(h, CURLOPT_ERRORBUFFER, errbuf);
  curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, &Append);
  curl_easy_setopt(h, CURLOPT_WRITEDATA, &r.body);
  if (!options_.username.empty() || !options_.password.empty()) {
    curl_easy_setopt(h, CURLOPT_HTTPAUTH, CURLAUTH_BASIC);
    curl_easy_setopt(h, CURLOPT_USERNAME, options_.username.c_str());
    curl_easy_setopt(h, CURLOPT_PASSWORD, options_.password.c_str());
  }
  if (verb == "HEAD") {
    curl_easy_setopt(h, CURLOPT_NOBODY, 1L);
  } else if (verb != "GET" || !body.empty()) {
    curl_easy_setopt(h, CURLOPT_CUSTOMREQUEST, verb.c_str());
    // libcurl does not copy these bytes, so the body must live until the transfer ends. The size
    // is given because a string_view need not end in a zero byte. POSTFIELDS alone would mean
    // POST; CUSTOMREQUEST puts the real verb in its place.
    curl_easy_setopt(h, CURLOPT_POSTFIELDS, body.data());
    curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body.size()));
  }
  curl_easy_setopt(h, CURLOPT_HTTPHEADER, headers.list);

  const CURLcode rc = curl_easy_perform(h);
  // The handle outlives errbuf, which is on this stack frame, so the pointer is taken back before
  // returning.
  curl_easy_setopt(h, CURLOPT_ERRORBUFFER, nullptr);
  if (rc != CURLE_OK) {
    r.timed_out = rc == CURLE_OPERATION_TIMEDOUT;
    r.error = fmt::format("elastic: {} {}: {}", verb, RedactUrl(url),
                          errbuf[0] ? errbuf : curl_easy_strerror(rc));
    // A reply cut off midway is dropped. The status is still 0 here, which Perform reads as no
    // reply.
    r.body.clear();
    return r;
  }
  curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &r.status);
  if (r.status < 200 || r.status > 299) r.error = EsStatusError(r.status, r.body);
  return r;
}

// The partial document is wrapped as {"doc": ...}, which makes the cluster merge its fields into
// the stored entry and keep the others. A document that cannot be encoded fails before anything is
// sent.
EsResponse EsClient::UpdateDoc(std::string_view index, std::string_view id,
                               const common::Value& partial, bool refresh) {
  if (BO_FAIL_POINT("es.update.{}", index)) return EsResponse{0, {}, "fail point es.update"};
  const common::JsonEncoded body = common::EncodeJson(
      common::Value(common::Document{{"doc", partial}}), common::JsonStyle::Compact);
  if (!body.ok()) return EsResponse{0, {}, "elastic: cannot encode the document: " + body.error};
  const std::string target = "/" + EsPathSegment(index) + "/_update/" + EsPathSegment(id) +
                             (refresh ? "?refresh=true" : "");
  return Perform("POST", target, body.text);
}

// A 404 for an entry that is not there comes back as an error with its body kept, so the caller
// can tell the cases apart.
EsResponse EsClient::DeleteDoc(std::string_view index, std::string_view id, bool refresh) {
  if (BO_FAIL_POINT("es.delete.{}", index)) return EsResponse{0, {}, "fail point es.delete"};
  const std::string target =
      "/" + EsPathSegment(index) + "/_doc/" + EsPathSegment(id) + (refresh ? "?refresh=true" : "");
  return Perform("DELETE", target);
}

}  // namespace store

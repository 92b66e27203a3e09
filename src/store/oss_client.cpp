/*
 * Sends objects to the object store over HTTP with libcurl, each request signed with the helpers
 * of oss_sign. A free OssPutObject call runs through ContainedPut to the global ossclient, whose
 * PutObject overloads meet in Put: it checks, signs, sends and turns the reply into a result.
 * InitOss fills ossclient without a lock, so it has to finish before other threads put; until then
 * a put fails with an error text.
 */
#include "store/oss_client.hpp"

#include <curl/curl.h>
#include <unistd.h>

#include <cstdio>
#include <memory>
#include <mutex>

#include <fmt/format.h>

#include "common/config.hpp"
#include "common/convert.hpp"
#include "common/fail_point.hpp"
#include "common/log.hpp"
#include "store/curl_handles.hpp"
#include "store/health.hpp"

namespace store {

std::optional<OssClient> ossclient;

namespace {

std::size_t Append(char* data, std::size_t size, std::size_t count, void* out) {
  static_cast<std::string*>(out)->append(data, size * count);
  return size * count;
}

// Feeds a put from its file, at the offset reached so far.
struct FileReader {
  const BodyFile* file = nullptr;
  std::size_t offset = 0;
};

// Returning 0 tells libcurl that the body has ended, so a failed read has to abort instead of
// passing for the end. After a short read the next call goes on from the new offset.
std::size_t ReadFile(char* out, std::size_t size, std::size_t count, void* clientp) {
  auto& reader = *static_cast<FileReader*>(clientp);
  const ssize_t n = reader.file->ReadAt(out, size * count, reader.offset);
  if (n < 0) return CURL_READFUNC_ABORT;
  reader.offset += static_cast<std::size_t>(n);
  return static_cast<std::size_t>(n);
}

// Plain text search, no XML parser: it takes the first element of that name without attributes and
// leaves entities undecoded. A missing or unclosed element gives an empty text.
std::string XmlField(std::string_view xml, std::string_view tag) {
  const std::string open = fmt::format("<{}>", tag);
  const std::string close = fmt::format("</{}>", tag);
  const auto start = xml.find(open);
  if (start == std::string_view::npos) return {};
  const auto from = start + open.size();
  const auto end = xml.find(close, from);
  if (end == std::string_view::npos) return {};
  return std::string(xml.substr(from, end - from));
}

}  // namespace

void PrintError(std::string_view text) {
  static std::mutex mu;
  const std::string line = fmt::format("Error: {}\n", text);
  std::lock_guard lock(mu);
  std::fflush(stdout);  // keeps order with anything written through stdio
  std::size_t done = 0;
  // write may take only part of the line, so the loop goes on with the rest. On an error the
  // remainder is dropped.
  while (done < line.size()) {
    const ssize_t n = ::write(STDOUT_FILENO, line.data() + done, line.size() - done);
    if (n <= 0) break;
    done += static_cast<std::size_t>(n);
  }
}

std::optional<OssClient> OssClient::Make(std::string_view endpoint, std::string key_id,
                                         std::string secret, std::string& error) {
  static std::once_flag once;
  // libcurl's global set-up has to precede its handles. Clients come from Make, so running it
  // here, once, covers Put and Ping.
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
  auto ep = ParseOssEndpoint(endpoint, error);
  if (!ep) return std::nullopt;
  return OssClient(std::move(*ep), std::move(key_id), std::move(secret));
}

OssPutResult OssClient::PutObject(std::string_view bucket, std::string_view object,
                                  std::string_view contents) const {
  return Put(bucket, object, Source{contents, nullptr}, std::nullopt);
}

OssPutResult OssClient::PutObject(
    std::string_view bucket, std::string_view object, const BodyFile& body,
    std::optional<std::chrono::steady_clock::time_point> deadline) const {
  return Put(bucket, object, Source{{}, &body}, deadline);
}

OssPutResult OssClient::Put(std::string_view bucket, std::string_view object, const Source& source,
                            std::optional<std::chrono::steady_clock::time_point> deadline) const {
  if (auto bad = CheckBucketName(bucket)) return {false, *bad};
  if (auto bad = CheckObjectName(object)) return {false, *bad};
  if (endpoint_.host.empty()) return {false, "oss: the endpoint names no host"};
  std::chrono::milliseconds left{0};
  if (deadline) {
    // Rounds up, so that 0.4 ms left counts as 1 ms and not as a passed deadline. The test below
    // also keeps 0 from libcurl, which would read it as no limit.
    left =
        std::chrono::ceil<std::chrono::milliseconds>(*deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return {false, "oss: time limit reached"};
  }

  const std::string url = OssObjectUrl(endpoint_, bucket, object);
  // Date, type and MD5 are worked out once, since the signature covers them and the headers below
  // must carry the very same text.
  const std::string date = OssHttpDate(std::time(nullptr));
  const std::string type = OssContentType(object);
  const std::string md5 = source.file ? source.file->Md5Base64() : OssContentMd5(source.contents);
  // The signature covers the plain names, while the URL carries the object name percent-encoded.
  const std::string resource = fmt::format("/{}/{}", bucket, object);
  const std::string auth =
      OssAuthorization(key_id_, secret_, OssStringToSign("PUT", md5, type, date, {}, resource));

  CurlEasy h(curl_easy_init());
  if (!h) return {false, "oss: cannot make an HTTP handle"};
  HeaderList headers;
  // The empty Expect header stops libcurl from asking for a 100 Continue and waiting for it before
  // a larger body.
  for (const std::string& line : {"Date: " + date, "Content-Type: " + type, "Content-MD5: " + md5,
                                  "Authorization: " + auth, std::string("Expect:")}) {
    if (!headers.Add(line.c_str())) return {false, "oss: out of memory"};
  }
  std::string body;
  char errbuf[CURL_ERROR_SIZE] = {};
  CURL* c = h.get();
  curl_easy_setopt(c, CURLOPT_URL, url.c_str());
  curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
  // libcurl keeps only pointers to reader, body and errbuf, so they have to live until
  // curl_easy_perform returns.
  FileReader reader{source.file, 0};
  if (source.file) {
    // Read as it is sent: memory holds the upload buffer, not the file.
    curl_easy_setopt(c, CURLOPT_UPLOAD, 1L);
    curl_easy_setopt(c, CURLOPT_READFUNCTION, &ReadFile);
    curl_easy_setopt(c, CURLOPT_READDATA, &reader);
    curl_easy_setopt(c, CURLOPT_INFILESIZE_LARGE, static_cast<curl_off_t>(source.file->size()));
  } else {
    // POSTFIELDS alone would send a POST; the verb must be the PUT that was signed. libcurl does
    // not copy the contents, and the explicit size lets them hold zero bytes.
    curl_easy_setopt(c, CURLOPT_CUSTOMREQUEST, "PUT");
    curl_easy_setopt(c, CURLOPT_POSTFIELDS, source.contents.data());
    curl_easy_setopt(c, CURLOPT_POSTFIELDSIZE_LARGE,
                     static_cast<curl_off_t>(source.contents.size()));
  }
  curl_easy_setopt(c, CURLOPT_HTTPHEADER, headers.list);
  curl_easy_setopt(c, CURLOPT_USERAGENT, "backoffice");
  TransferLimits limits(c);
  // Set after TransferLimits: libcurl keeps the last value given for an option. It bounds the
  // whole transfer, connecting included.
  if (deadline) curl_easy_setopt(c, CURLOPT_TIMEOUT_MS, static_cast<long>(left.count()));
  curl_easy_setopt(c, CURLOPT_ERRORBUFFER, errbuf);
  curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, &Append);
  curl_easy_setopt(c, CURLOPT_WRITEDATA, &body);
  const CURLcode rc = curl_easy_perform(c);
  if (rc != CURLE_OK) {
    return {false, fmt::format("Put \"{}\": {}", url, limits.Error(rc, errbuf))};
  }
  long status = 0;
  curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &status);
  // A refusal such as 403 is no transport error and arrives here as a status. Only 200 counts as
  // stored; XML fields the reply lacks stay empty in the error.
  if (status == 200) return {true, {}};
  return {false, fmt::format("oss: service returned error: StatusCode={}, ErrorCode={}, "
                             "ErrorMessage=\"{}\", RequestId={}",
                             status, XmlField(body, "Code"), XmlField(body, "Message"),
                             XmlField(body, "RequestId"))};
}

// The HTTP status is not looked at: a finished transfer is the answer. limit has to be above 0,
// since libcurl takes a total timeout of 0 as none.
std::string OssClient::Ping(std::chrono::milliseconds limit) const {
  if (endpoint_.host.empty()) return "oss: the endpoint names no host";
  // The host is kept without brackets, so a colon in it means IPv6 and the URL needs them back:
  // host ::1 with port 9000 gives [::1]:9000.
  const bool v6 = endpoint_.host.find(':') != std::string::npos;
  const std::string url = endpoint_.scheme + "://" +
                          (v6 ? "[" + endpoint_.host + "]" : endpoint_.host) +
                          (endpoint_.port.empty() ? "" : ":" + endpoint_.port) + "/";
  CurlEasy h(curl_easy_init());
  if (!h) return "oss: cannot make an HTTP handle";
  CURL* c = h.get();
  curl_easy_setopt(c, CURLOPT_URL, url.c_str());
  curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(c, CURLOPT_NOBODY, 1L);
  curl_easy_setopt(c, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(limit.count()));
  curl_easy_setopt(c, CURLOPT_TIMEOUT_MS, static_cast<long>(limit.count()));
  const CURLcode rc = curl_easy_perform(c);
  return rc == CURLE_OK ? std::string() : std::string("oss: ") + curl_easy_strerror(rc);
}

std::string InitOss(const common::Value& config) {
  std::string error;
  // Replaces an earlier client, and leaves none when Make fails. An empty endpoint is no failure
  // here; the puts then fail for want of a host.
  ossclient = OssClient::Make(common::ConfigText(config, "oss_endpoint"),
                              common::ConfigText(config, "oss_accesskeyid"),
                              common::ConfigText(config, "oss_accesskeysecret"), error);
  return ossclient ? std::string() : error;
}

namespace {

// Contains a fault of the put; a failure goes to standard output and the store's health.
template <class PutFn>
OssPutResult ContainedPut(const PutFn& put) {
  OssPutResult result{false, "oss: the client is not made"};
  const bool contained = common::Catch([&] {
    if (ossclient) result = put(*ossclient);
  });
  if (!contained) return {false, "oss: the put failed by a fault"};
  if (!result.ok) {
    PrintError(result.error);
    NoteStoreError("oss", result.error);
  }
  return result;
}

}  // namespace

OssPutResult OssPutObject(std::string_view bucketName, std::string_view objectKey,
                          std::string_view contents) {
  // Comes before ContainedPut, so a triggered fail point is neither printed nor noted for the
  // store's health.
  if (BO_FAIL_POINT("oss.put.{}", bucketName)) return {false, "fail point oss.put"};
  return ContainedPut(
      [&](const OssClient& client) { return client.PutObject(bucketName, objectKey, contents); });
}

OssPutResult OssPutObject(std::string_view bucketName, std::string_view objectKey,
                          const BodyFile& body,
                          std::optional<std::chrono::steady_clock::time_point> deadline) {
  if (BO_FAIL_POINT("oss.put.{}", bucketName)) return {false, "fail point oss.put"};
  return ContainedPut([&](const OssClient& client) {
    return client.PutObject(bucketName, objectKey, body, deadline);
  });
}

std::string GetHashKey(std::string_view contents) {
  return common::HexText(contents);
}

}  // namespace store

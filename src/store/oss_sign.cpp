/*
 * Prepares what a signed object store request is made of, without any network access.
 * ParseOssEndpoint turns the configured address into an OssEndpoint, from which OssObjectUrl
 * builds the address of each object. For the signature, the date, content type and MD5 go through
 * OssStringToSign into OssAuthorization, which adds the HMAC. A request has to send those same
 * values in its headers, or the signature does not match. The checks return a text for a refusal
 * and nothing for a pass.
 */
#include "store/oss_sign.hpp"

#include <arpa/inet.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <algorithm>
#include <cctype>
#include <map>

#include <fmt/format.h>

#include "common/codec.hpp"

namespace store {

namespace {

std::string Base64(const unsigned char* data, std::size_t size) {
  return common::Base64Encode(std::string_view(reinterpret_cast<const char*>(data), size));
}

std::string Lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

std::string_view Trim(std::string_view s) {
  const auto first = s.find_first_not_of(" \t");
  // Text of blanks alone ends here, so the length below is computed from two real positions.
  if (first == std::string_view::npos) return {};
  return s.substr(first, s.find_last_not_of(" \t") - first + 1);
}

// Expects an IPv6 address without brackets. The 16 bytes hold the larger of the two address kinds.
bool IsIp(const std::string& host) {
  unsigned char buf[16];
  return inet_pton(AF_INET, host.c_str(), buf) == 1 || inet_pton(AF_INET6, host.c_str(), buf) == 1;
}

bool HostCharsOk(std::string_view host) {
  return !host.empty() && std::all_of(host.begin(), host.end(), [](unsigned char c) {
    return std::isalnum(c) || c == '-' || c == '.' || c == '_';
  });
}

}  // namespace

std::string OssStringToSign(std::string_view verb, std::string_view content_md5,
                            std::string_view content_type, std::string_view date,
                            const OssHeaders& headers, std::string_view resource) {
  std::map<std::string, std::string> oss;  // sorted by lower-case name
  for (const auto& [name, value] : headers) {
    std::string key = Lower(Trim(name));
    // A repeated name keeps its last value. Names are compared in lower case, so "X-Oss-Acl" and
    // "x-oss-acl" are one entry.
    if (key.starts_with("x-oss-")) oss[std::move(key)] = std::string(Trim(value));
  }
  std::string out;
  out.append(verb).append("\n");
  out.append(content_md5).append("\n");
  out.append(content_type).append("\n");
  out.append(date).append("\n");
  for (const auto& [name, value] : oss) out.append(name).append(":").append(value).append("\n");
  // The resource ends the text without a line break. With no x-oss- headers it directly follows
  // the date line.
  out.append(resource);
  return out;
}

std::string OssSignature(std::string_view secret, std::string_view string_to_sign) {
  unsigned char mac[EVP_MAX_MD_SIZE];
  unsigned int size = 0;
  // SHA-1 gives 20 raw bytes, so the Base64 text has 28 characters. The size is passed along
  // because the bytes may include zeros.
  HMAC(EVP_sha1(), secret.data(), static_cast<int>(secret.size()),
       reinterpret_cast<const unsigned char*>(string_to_sign.data()), string_to_sign.size(), mac,
       &size);
  return Base64(mac, size);
}

std::string OssAuthorization(std::string_view key_id, std::string_view secret,
                             std::string_view string_to_sign) {
  return fmt::format("OSS {}:{}", key_id, OssSignature(secret, string_to_sign));
}

std::optional<std::string> CheckBucketName(std::string_view bucket) {
  // Comes first, so that front() and back() below have a character to read. Lengths 3 and 63 both
  // pass.
  if (bucket.size() < 3 || bucket.size() > 63) {
    return fmt::format("bucket name {} len is between [3-63],now is {}", bucket, bucket.size());
  }
  for (const char c : bucket) {
    if (!((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-')) {
      return fmt::format("bucket name {} can only include lowercase letters, numbers, and -",
                         bucket);
    }
  }
  if (bucket.front() == '-' || bucket.back() == '-') {
    return fmt::format("bucket name {} must start and end with a lowercase letter or number",
                       bucket);
  }
  return std::nullopt;
}

std::optional<std::string> CheckObjectName(std::string_view object) {
  if (object.empty()) return "object name is empty";
  // Counts bytes, not characters: a name of 400 characters with three UTF-8 bytes each is 1200
  // bytes and refused.
  if (object.size() > 1023) return fmt::format("object name is longer than 1023 bytes");
  if (object.front() == '/' || object.front() == '\\') {
    return fmt::format("object name {} must not start with / or \\", object);
  }
  return std::nullopt;
}

std::optional<OssEndpoint> ParseOssEndpoint(std::string_view text, std::string& error) {
  OssEndpoint ep;
  std::string_view rest = Trim(text);
  if (rest.starts_with("https://")) {
    ep.scheme = "https";
    rest.remove_prefix(8);
  } else if (rest.starts_with("http://")) {
    rest.remove_prefix(7);
  } else if (rest.find("://") != std::string_view::npos) {
    error = fmt::format("oss: endpoint {} has an unsupported scheme", text);
    return std::nullopt;
  }
  rest = rest.substr(0, rest.find_first_of("/?#"));
  if (rest.empty()) return ep;  // made, but every request fails: no host to send to
  if (rest.find('@') != std::string_view::npos) {
    error = "oss: the endpoint must not hold a user";
    return std::nullopt;
  }
  std::string_view port;
  if (rest.front() == '[') {
    const auto close = rest.find(']');
    if (close == std::string_view::npos) {
      error = fmt::format("oss: endpoint {}: missing ']' in host", text);
      return std::nullopt;
    }
    // For "[::1]:9000" the bracket closes at 4, so the host is "::1", after is ":9000" and the
    // port "9000".
    ep.host = std::string(rest.substr(1, close - 1));
    const std::string_view after = rest.substr(close + 1);
    if (!after.empty() && after.front() != ':') {
      error = fmt::format("oss: endpoint {}: invalid host", text);
      return std::nullopt;
    }
    if (!after.empty()) port = after.substr(1);
  } else {
    // The last colon splits off the port: "h.test:8080" gives "h.test" and "8080". An IPv6 address
    // therefore needs its brackets, or its last group would be read as a port.
    const auto colon = rest.rfind(':');
    ep.host = std::string(rest.substr(0, colon));
    if (colon != std::string_view::npos) port = rest.substr(colon + 1);
  }
  ep.is_ip = IsIp(ep.host);
  if (!ep.is_ip && !HostCharsOk(ep.host)) {
    error = fmt::format("oss: endpoint {}: invalid host", text);
    return std::nullopt;
  }
  // The order matters: at most five characters, all digits, is what keeps std::stoi from throwing.
  // 65535 passes, 65536 does not, and an empty port as in "h.test:" counts as none.
  if (!port.empty() &&
      (port.size() > 5 ||
       !std::all_of(port.begin(), port.end(), [](char c) { return c >= '0' && c <= '9'; }) ||
       std::stoi(std::string(port)) > 65535)) {
    error = fmt::format("oss: endpoint {}: invalid port", text);
    return std::nullopt;
  }
  ep.port = std::string(port);
  return ep;
}

std::string OssObjectUrl(const OssEndpoint& ep, std::string_view bucket, std::string_view object) {
  std::string host = ep.host.find(':') != std::string::npos ? "[" + ep.host + "]" : ep.host;
  if (!ep.port.empty()) host += ":" + ep.port;
  // An IP address cannot take the bucket as a subdomain, so the bucket goes into the path. With a
  // host name, bucket "abc" and object "d/e.txt" on "h.test" give "abc.h.test/d/e.txt".
  if (ep.is_ip)
    return fmt::format("{}://{}/{}/{}", ep.scheme, host, bucket,
                       common::PercentEncode(object, "/"));
  return fmt::format("{}://{}.{}/{}", ep.scheme, bucket, host, common::PercentEncode(object, "/"));
}

std::string OssHttpDate(std::time_t t) {
  std::tm tm{};
  gmtime_r(&t, &tm);
  // Fixed English names, since an HTTP date must not follow the locale. Time 0 gives "Thu, 01 Jan
  // 1970 00:00:00 GMT".
  static constexpr const char* kDays[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
  static constexpr const char* kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                            "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  return fmt::format("{}, {:02d} {} {:04d} {:02d}:{:02d}:{:02d} GMT", kDays[tm.tm_wday], tm.tm_mday,
                     kMonths[tm.tm_mon], tm.tm_year + 1900, tm.tm_hour, tm.tm_min, tm.tm_sec);
}

std::string OssContentType(std::string_view object) {
  static const std::map<std::string, std::string, std::less<>> kTypes = {
      {".7z", "application/x-7z-compressed"},
      {".bmp", "image/bmp"},
      {".csv", "text/csv"},
      {".doc", "application/msword"},
      {".docx", "application/vnd.openxmlformats-officedocument.wordprocessingml.document"},
      {".gif", "image/gif"},
      {".htm", "text/html"},
      {".html", "text/html"},
      {".jpeg", "image/jpeg"},
      {".jpg", "image/jpeg"},
      {".json", "application/json"},
      {".pdf", "application/pdf"},
      {".png", "image/png"},
      {".ppt", "application/vnd.ms-powerpoint"},
      {".pptx", "application/vnd.openxmlformats-officedocument.presentationml.presentation"},
      {".rar", "application/x-rar-compressed"},
      {".txt", "text/plain"},
      {".xls", "application/vnd.ms-excel"},
      {".xlsx", "application/vnd.openxmlformats-officedocument.spreadsheetml.sheet"},
      {".xml", "application/xml"},
      {".zip", "application/zip"},
  };
  const auto dot = object.rfind('.');
  const auto slash = object.rfind('/');
  // The dot has to belong to the last path part: "v1.2/readme" has no extension and gets the
  // default type, while "a/B.PDF" is looked up as ".pdf".
  if (dot != std::string_view::npos && (slash == std::string_view::npos || dot > slash)) {
    const auto it = kTypes.find(Lower(object.substr(dot)));
    if (it != kTypes.end()) return it->second;
  }
  return "application/octet-stream";
}

std::string OssContentMd5(std::string_view contents) {
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int size = 0;
  // Content-MD5 is the Base64 of the 16 raw digest bytes, 24 characters, and not of their
  // hexadecimal text.
  EVP_Digest(contents.data(), contents.size(), md, &size, EVP_md5(), nullptr);
  return Base64(md, size);
}

}  // namespace store

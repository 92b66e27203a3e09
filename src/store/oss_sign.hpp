// Pure parts of the object-store client: names, addresses and the request signature (the
// service's "OSS" header signature, HMAC-SHA1 over the canonical request).
#pragma once

#include <ctime>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace store {

using OssHeaders = std::vector<std::pair<std::string, std::string>>;

// VERB, Content-MD5, Content-Type and Date lines, then every "x-oss-" header (name in lower
// case, value trimmed, sorted by name) as "name:value", then the resource "/bucket/object"
// with the object name unescaped.
std::string OssStringToSign(std::string_view verb, std::string_view content_md5,
                            std::string_view content_type, std::string_view date,
                            const OssHeaders& headers, std::string_view resource);
// Base64 of HMAC-SHA1(secret, string to sign).
std::string OssSignature(std::string_view secret, std::string_view string_to_sign);
// "OSS <key id>:<signature>".
std::string OssAuthorization(std::string_view key_id, std::string_view secret,
                             std::string_view string_to_sign);

// The service's naming rules. Nothing when the name is valid, else the reason.
std::optional<std::string> CheckBucketName(std::string_view bucket);
std::optional<std::string> CheckObjectName(std::string_view object);

// Where requests go: from "host[:port]" with an optional "http://" or "https://".
struct OssEndpoint {
  std::string scheme = "http";
  std::string host;    // without brackets for IPv6
  std::string port;    // empty for the scheme's port
  bool is_ip = false;  // IP endpoints take the bucket in the path, names in the host
};
// Nothing and the reason in `error` when the text is no usable address.
std::optional<OssEndpoint> ParseOssEndpoint(std::string_view text, std::string& error);
// The object's URL: path style on an IP endpoint, the bucket as a host label otherwise.
std::string OssObjectUrl(const OssEndpoint& endpoint, std::string_view bucket,
                         std::string_view object);

// "Mon, 02 Jan 2006 15:04:05 GMT".
std::string OssHttpDate(std::time_t t);
// Content type from the object name's extension; "application/octet-stream" when unknown.
std::string OssContentType(std::string_view object);
// Base64 of the MD5 of the contents.
std::string OssContentMd5(std::string_view contents);

}  // namespace store

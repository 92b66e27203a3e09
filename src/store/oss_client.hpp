// Direct writes into the object store's three buckets, and object names from contents.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <string_view>

#include "common/value.hpp"
#include "store/body_file.hpp"
#include "store/oss_sign.hpp"

namespace store {

inline constexpr std::string_view OssBucketNameFile = "vt-datafile";         // attachments
inline constexpr std::string_view OssBucketNameDetail = "vt-datadetail";     // detail texts
inline constexpr std::string_view OssBucketNameContenthtml = "vt-datahtml";  // HTML contents

// A put: stored, or why not (a refusal of the service, a transport failure, a name or a deadline
// that let nothing be sent).
struct [[nodiscard]] OssPutResult {
  bool ok = false;
  std::string error;  // why the put failed; empty on success
};

// Immutable once made, so one client serves every thread; each request has its own handle.
class OssClient {
 public:
  // Fails only when the endpoint is no usable address; the key pair is checked by the service.
  static std::optional<OssClient> Make(std::string_view endpoint, std::string key_id,
                                       std::string secret, std::string& error);

  // Stores contents as the object, replacing one of the same name. The bucket and object names
  // are checked before any request is sent.
  OssPutResult PutObject(std::string_view bucket, std::string_view object,
                         std::string_view contents) const;
  // The same with the contents read from the file as they are sent; the put fails once the
  // deadline, when given, has passed.
  OssPutResult PutObject(std::string_view bucket, std::string_view object, const BodyFile& body,
                         std::optional<std::chrono::steady_clock::time_point> deadline = {}) const;

  // A HEAD of the endpoint within limit; any HTTP reply (a refusal of the unsigned request
  // included) counts as an answer. "" when it answered, else why not.
  std::string Ping(std::chrono::milliseconds limit) const;

 private:
  OssClient(OssEndpoint endpoint, std::string key_id, std::string secret)
      : endpoint_(std::move(endpoint)), key_id_(std::move(key_id)), secret_(std::move(secret)) {}

  // The contents of a put: bytes in memory, or a file.
  struct Source {
    std::string_view contents;
    const BodyFile* file = nullptr;
  };
  OssPutResult Put(std::string_view bucket, std::string_view object, const Source& source,
                   std::optional<std::chrono::steady_clock::time_point> deadline) const;

  OssEndpoint endpoint_;
  std::string key_id_;
  std::string secret_;  // never logged, never part of an error text
};

// Made by InitOss; empty before.
extern std::optional<OssClient> ossclient;

// Makes ossclient from "oss_endpoint", "oss_accesskeyid" and "oss_accesskeysecret". Gives the
// error text when the client cannot be made; start-up then prints "Error:" and the text on
// standard output and exits with status 255.
std::string InitOss(const common::Value& config);

// Puts through ossclient. On failure "Error:" and the error go to standard output.
OssPutResult OssPutObject(std::string_view bucketName, std::string_view objectKey,
                          std::string_view contents);
OssPutResult OssPutObject(std::string_view bucketName, std::string_view objectKey,
                          const BodyFile& body,
                          std::optional<std::chrono::steady_clock::time_point> deadline = {});

// SHA-256 of the contents as 64 lower-case hexadecimal digits: the name of attachment objects.
std::string GetHashKey(std::string_view contents);

// Writes "Error: <text>" as one line on standard output.
void PrintError(std::string_view text);

}  // namespace store

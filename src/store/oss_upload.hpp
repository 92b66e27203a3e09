// The in-house upload service: stores one file in a bucket named by a short id.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "common/value.hpp"

namespace store::ossutil {

struct UploadArgs {
  std::string Stream;      // the file's contents
  bool Gzip = false;       // whether the service stores the file compressed
  std::string BucketID;    // "detail" or "contenthtml"
  std::string ObjectName;  // the record id followed by ".txt"
};

// The service's reply. Error_code stays -1 when no valid reply arrived; any other code but 0 is
// the service's refusal.
struct [[nodiscard]] Result {
  std::int64_t Error_code = -1;  // "error_code"; 0 on success
  std::string Error_msg;         // "error_msg", or the local error text
  common::Value Data;            // "data"

  bool ok() const { return Error_code == 0; }
  bool answered() const { return Error_code != -1; }  // the service replied (stored or refused)
};

// A multipart/form-data body with a random boundary.
class MultipartForm {
 public:
  MultipartForm();
  // Empty when the form is usable, else why not (no random boundary could be made).
  const std::string& error() const { return error_; }
  void WriteField(std::string_view name, std::string_view value);
  void WriteFile(std::string_view field, std::string_view file_name, std::string_view contents);
  // Writes the final boundary; later calls do nothing.
  void Close();
  const std::string& body() const { return body_; }
  std::string ContentType() const { return "multipart/form-data; boundary=" + boundary_; }

 private:
  void Part(std::string_view disposition, std::string_view type, std::string_view contents);

  std::string boundary_;
  std::string body_;
  std::string error_;
  bool closed_ = false;
};

struct [[nodiscard]] PostReply {
  bool ok = false;
  std::string body;   // the reply body on status 200
  std::string error;  // on failure: the transport error, or the reply body of another status
};

// Closes the form and POSTs it to url with a fresh connection.
PostReply Post(const std::string& url, MultipartForm& form);

// Sends args to domain + "/ossservice/upload". A transport error, a status other than 200, a
// reply that is not a JSON object or a form that cannot be built leave Error_code -1 with the
// reason in Error_msg; the service's own refusal gives its code and message.
Result UpLoadByRestful(std::string_view domain, const UploadArgs& args);

}  // namespace store::ossutil

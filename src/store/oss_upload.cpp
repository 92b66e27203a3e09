/*
 * Builds a multipart/form-data body in memory, POSTs it over HTTP and turns the JSON reply into a
 * result. An upload fills a form with text fields and one file, Post closes the form and runs the
 * transfer, and UpLoadByRestful reads the code, message and data out of the reply. Making the
 * boundary can fail, so the form's error text is checked before any part is written. Parts must be
 * written before the form is closed, since nothing may follow the final boundary.
 */
#include "store/oss_upload.hpp"

#include <curl/curl.h>
#include <openssl/rand.h>

#include <memory>
#include <mutex>
#include <optional>

#include <fmt/format.h>

#include "common/fail_point.hpp"
#include "common/json.hpp"
#include "common/log.hpp"
#include "store/curl_handles.hpp"
#include "store/health.hpp"

namespace store::ossutil {

namespace {

// curl ends the transfer with a write error unless the callback returns the number of bytes it was
// handed, so the full size goes back.
std::size_t Append(char* data, std::size_t size, std::size_t count, void* out) {
  static_cast<std::string*>(out)->append(data, size * count);
  return size * count;
}

std::string QuoteEscape(std::string_view s) {
  std::string out;
  for (const char c : s) {
    if (c == '\\' || c == '"') out += '\\';
    out += c;
  }
  return out;
}

// Error texts name the address, never a "user:password@" part of it.
std::string Redact(const std::string& url) {
  const auto scheme = url.find("://");
  if (scheme == std::string::npos) return url;
  const auto end = url.find_first_of("/?#", scheme + 3);
  const auto at = url.substr(0, end).rfind('@');
  if (at == std::string::npos || at < scheme + 3) return url;
  return url.substr(0, scheme + 3) + url.substr(at + 1);
}

// An integral JSON number within range; nothing otherwise, as a decoder into an integer field
// would refuse it.
std::optional<std::int64_t> Integral(const common::Value& v) {
  if (!v.is_number()) return std::nullopt;
  const double d = v.float_raw();
  // The range is tested first because casting a double that does not fit 64 bits is undefined; the
  // negated form also turns NaN away. The round trip then refuses fractions: 2.5 casts to 2, which
  // differs.
  if (!(d > -9.2e18 && d < 9.2e18) || d != static_cast<double>(static_cast<std::int64_t>(d))) {
    return std::nullopt;
  }
  return static_cast<std::int64_t>(d);
}

}  // namespace

MultipartForm::MultipartForm() {
  unsigned char random[30];
  if (RAND_bytes(random, sizeof random) != 1) {
    error_ = "multipart: no random boundary could be made";
    return;
  }
  // 30 bytes become 60 hex digits, within the 70 characters a multipart boundary may have.
  for (const unsigned char b : random) boundary_ += fmt::format("{:02x}", b);
}

void MultipartForm::Part(std::string_view disposition, std::string_view type,
                         std::string_view contents) {
  // Each part opens with its own boundary line and ends with a line break, so the next part or the
  // final boundary can follow directly.
  body_ += fmt::format("--{}\r\nContent-Disposition: {}\r\n", boundary_, disposition);
  if (!type.empty()) body_ += fmt::format("Content-Type: {}\r\n", type);
  body_ += "\r\n";
  body_.append(contents);
  body_ += "\r\n";
}

void MultipartForm::WriteField(std::string_view name, std::string_view value) {
  Part(fmt::format("form-data; name=\"{}\"", QuoteEscape(name)), {}, value);
}

void MultipartForm::WriteFile(std::string_view field, std::string_view file_name,
                              std::string_view contents) {
  Part(fmt::format("form-data; name=\"{}\"; filename=\"{}\"", QuoteEscape(field),
                   QuoteEscape(file_name)),
       "application/octet-stream", contents);
}

void MultipartForm::Close() {
  if (closed_) return;
  closed_ = true;
  body_ += fmt::format("--{}--\r\n", boundary_);
}

PostReply Post(const std::string& url, MultipartForm& form) {
  PostReply reply;
  if (!form.error().empty()) {
    reply.error = form.error();
    return reply;
  }
  form.Close();

  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
  CurlUrl parsed(curl_url());
  CurlEasy h(curl_easy_init());
  const CURLUcode bad_url =
      parsed ? curl_url_set(parsed.get(), CURLUPART_URL, url.c_str(), 0) : CURLUE_OUT_OF_MEMORY;
  if (bad_url != CURLUE_OK || !h) {
    reply.error = fmt::format("parse \"{}\": {}", Redact(url),
                              h ? curl_url_strerror(bad_url) : "cannot make an HTTP handle");
    common::Logf("Error creating request: {}", reply.error);
    return reply;
  }

  const std::string content_type = "Content-Type: " + form.ContentType();
  HeaderList headers;
  // The empty "Expect:" keeps curl from announcing a large body with "100-continue" and waiting
  // for an answer before sending it.
  if (!headers.Add(content_type.c_str()) || !headers.Add("Expect:")) {
    reply.error = "cannot make the request headers";
    common::Logf("Error creating request: {}", reply.error);
    return reply;
  }
  char errbuf[CURL_ERROR_SIZE] = {};
  CURL* c = h.get();
  curl_easy_setopt(c, CURLOPT_CURLU, parsed.get());
  curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(c, CURLOPT_POST, 1L);
  // curl keeps this pointer without copying, so the form must stay unchanged until the transfer
  // ends. The explicit size lets contents with zero bytes go out whole.
  curl_easy_setopt(c, CURLOPT_POSTFIELDS, form.body().data());
  curl_easy_setopt(c, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(form.body().size()));
  curl_easy_setopt(c, CURLOPT_HTTPHEADER, headers.list);
  TransferLimits limits(c);
  curl_easy_setopt(c, CURLOPT_ERRORBUFFER, errbuf);
  curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, &Append);
  curl_easy_setopt(c, CURLOPT_WRITEDATA, &reply.body);
  const CURLcode rc = curl_easy_perform(c);
  if (rc != CURLE_OK) {
    reply.body.clear();
    reply.error = fmt::format("Post \"{}\": {}", Redact(url), limits.Error(rc, errbuf));
    return reply;
  }
  long status = 0;
  curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &status);
  if (status != 200) {
    // The body of any other status becomes the error text. It may be empty, so callers must test
    // ok and not the text.
    reply.error = std::move(reply.body);
    reply.body.clear();
    return reply;
  }
  reply.ok = true;
  return reply;
}

Result UpLoadByRestful(std::string_view domain, const UploadArgs& args) {
  Result result;
  MultipartForm form;
  if (!form.error().empty()) {
    result.Error_msg = form.error();
    return result;
  }
  form.WriteField("bucket_id", args.BucketID);
  form.WriteField("object_name", args.ObjectName);
  form.WriteField("gzip", args.Gzip ? "true" : "false");
  form.WriteFile("file", args.ObjectName, args.Stream);

  // With the fail point on, nothing is sent and the made-up failure takes the same path as a real
  // one.
  const PostReply reply =
      BO_FAIL_POINT("upload.post")
          ? PostReply{.ok = false, .body = {}, .error = "fail point upload.post"}
          : Post(std::string(domain) + "/ossservice/upload", form);
  if (!reply.ok) {
    NoteStoreError("upload", reply.error);
    result.Error_msg = reply.error;
    return result;
  }
  // A reply that is not a JSON object is no valid reply; a member of the wrong kind is left out.
  const auto parsed = common::ParseJson(reply.body);
  if (!parsed || !parsed->is_doc()) {
    result.Error_msg = "upload: the reply is not a JSON object";
    return result;
  }
  // A missing or non-integral code leaves Error_code at -1, so such a reply never counts as
  // success.
  if (const auto code = Integral((*parsed)["error_code"])) result.Error_code = *code;
  if (const std::string* msg = (*parsed)["error_msg"].text()) result.Error_msg = *msg;
  if (parsed->has("data")) result.Data = (*parsed)["data"];
  return result;
}

}  // namespace store::ossutil

// Request forms: URL query, urlencoded bodies and multipart bodies with uploaded files.
#pragma once

#include <cstddef>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/unique_fd.hpp"

namespace web {

class BodySpool;
class MultipartReader;
class UrlEncodedReader;

// An uploaded file part. Small parts stay in memory; larger ones live in a temporary file
// without a name, closed when the last copy of the part goes away (at the end of the request).
class UploadedFile {
 public:
  std::string field;
  std::string filename;
  std::string content_type;
  std::size_t size = 0;

  bool in_memory() const { return !spill_; }
  // The file's bytes (read from the temporary file when spilled).
  std::string Read() const;
  // A path that opens the temporary file while the part lives ("/proc/self/fd/N": the file has
  // no name of its own); empty when the part is in memory.
  std::filesystem::path spill_path() const;

 private:
  friend class MultipartReader;
  std::string data_;
  std::shared_ptr<const common::UniqueFd> spill_;
};

struct Form {
  // Values by name, in the order the frame gives them: urlencoded body values, then the query's,
  // then multipart values.
  std::map<std::string, std::vector<std::string>, std::less<>> values;
  std::vector<UploadedFile> files;
  bool multipart = false;

  const std::string* First(std::string_view name) const;
};

// Appends the pairs of an urlencoded text ("a=1&b=2"); malformed pairs are skipped.
void ParseUrlEncoded(std::string_view text, Form& form);

// Percent-decoding of form text: "+" is a blank. Nothing when an escape is malformed.
std::optional<std::string> DecodeFormComponent(std::string_view s);

// The boundary parameter of a multipart Content-Type, or nothing.
std::optional<std::string> MultipartBoundary(std::string_view content_type);

// The head of one multipart part (its Content-Disposition and Content-Type lines): past this the
// parse stops, as a request head past the header limit is refused.
inline constexpr std::size_t kMaxPartHead = 64 * 1024;

// The body's part of a form, fed in pieces as the body is read from memory or from its file;
// any split of the body gives the same form. An urlencoded body is decoded as it comes, so its
// raw text is never held whole. File parts of a multipart body stay in memory while their total
// is within `max_memory`; a part that would pass it goes to a temporary file as its bytes come.
// Parse errors stop the parse and keep what was read; a part without its closing delimiter is
// dropped. Other content types give nothing.
class BodyFormReader {
 public:
  BodyFormReader(std::string_view content_type, std::size_t max_memory, Form& form);
  ~BodyFormReader();
  BodyFormReader(const BodyFormReader&) = delete;
  BodyFormReader& operator=(const BodyFormReader&) = delete;

  // False once the rest of the body would be ignored.
  bool Feed(std::string_view piece);
  void Finish();

 private:
  std::unique_ptr<MultipartReader> multipart_;
  std::unique_ptr<UrlEncodedReader> urlencoded_;
};

// The whole form of a request, following the frame's precedence rules; the body is read in
// pieces (BodyFormReader).
Form ParseRequestForm(std::string_view target_query, std::string_view content_type,
                      const BodySpool& body, std::size_t max_memory);

}  // namespace web

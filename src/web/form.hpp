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

namespace web {

// An uploaded file part. Small parts stay in memory; larger ones live in a temporary file that
// is removed when the last copy of the part goes away (at the end of the request).
class UploadedFile {
 public:
  std::string field;
  std::string filename;
  std::string content_type;
  std::size_t size = 0;

  bool in_memory() const { return !spill_; }
  // The file's bytes (read from the temporary file when spilled).
  std::string Read() const;
  // Path of the temporary file, empty when the part is in memory.
  std::filesystem::path spill_path() const;

 private:
  friend class MultipartParser;
  struct Spill {
    std::filesystem::path path;
    ~Spill();
  };
  std::string data_;
  std::shared_ptr<const Spill> spill_;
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

// Parses a multipart body. File parts are kept in memory while their total stays within
// max_memory bytes; the rest are spilled to temporary files under spill_dir. Parse errors stop
// the parse and keep what was read.
void ParseMultipart(std::string_view body, std::string_view boundary, std::size_t max_memory,
                    const std::filesystem::path& spill_dir, Form& form);

// The whole form of a request, following the frame's precedence rules.
Form ParseRequestForm(std::string_view target_query, std::string_view content_type,
                      std::string_view body, std::size_t max_memory,
                      const std::filesystem::path& spill_dir);

}  // namespace web

// A file's bytes on their way to the object store, held in an unlinked temporary file: memory
// keeps a buffer, not the body, and nothing is left on disk whatever happens to the process.
// The SHA-256 (the attachment's object name) and the MD5 (the store's Content-MD5) are taken
// as the bytes are written, so the file is read once, by the upload.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "common/unique_fd.hpp"

struct evp_md_ctx_st;

namespace store {

class BodyFile {
 public:
  // An empty file in dir (the system's temporary folder when dir is empty); nothing and the
  // reason in `error` when none can be made.
  static std::optional<BodyFile> Make(std::string& error, const std::filesystem::path& dir = {});

  BodyFile(BodyFile&&) noexcept;
  BodyFile& operator=(BodyFile&&) noexcept;
  ~BodyFile();

  // False when the bytes could not be written (a full disk): the file is then unusable.
  bool Append(std::string_view bytes);
  // Appends everything that can be read from fd (an uploaded part spilled to disk).
  bool AppendFrom(int fd);
  // Empty again, the digests started over (a redirect's body is not the file's).
  bool Clear();

  std::size_t size() const { return size_; }
  // Up to `count` bytes from `offset`; 0 at the end, -1 on a read error.
  ssize_t ReadAt(char* out, std::size_t count, std::size_t offset) const;

  // Of the bytes written so far.
  std::string Sha256Hex() const;
  std::string Md5Base64() const;

  // The error of the last failed write, read or creation ("" when none).
  const std::string& error() const { return error_; }

 private:
  struct DigestFree {
    void operator()(evp_md_ctx_st* ctx) const;
  };
  using Digest = std::unique_ptr<evp_md_ctx_st, DigestFree>;

  BodyFile(common::UniqueFd fd, Digest sha256, Digest md5);
  bool StartDigests();

  common::UniqueFd fd_;
  std::size_t size_ = 0;
  Digest sha256_;
  Digest md5_;
  std::string error_;
};

}  // namespace store

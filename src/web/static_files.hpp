// Static files: conditional requests, single ranges, content types, and compressed copies of the
// configured extensions kept in memory until the file changes.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <vector>

#include "web/http.hpp"

namespace web {

// An anonymous in-memory file holding a copy of some bytes, sealed against any change, so that a
// socket can be fed from it with sendfile(2). fd() is -1 when it could not be made.
class SealedFile {
 public:
  explicit SealedFile(std::string_view bytes);
  ~SealedFile();
  SealedFile(SealedFile&& other) noexcept;
  SealedFile& operator=(SealedFile&& other) noexcept;
  SealedFile(const SealedFile&) = delete;
  SealedFile& operator=(const SealedFile&) = delete;
  int fd() const { return fd_; }

 private:
  int fd_ = -1;
};

struct CachedBody {
  explicit CachedBody(std::string data) : bytes(std::move(data)), file(bytes) {}
  std::string bytes;
  SealedFile file;
};

class StaticCache {
 public:
  struct Entry {
    std::int64_t mtime_ns = 0;
    std::uintmax_t size = 0;
    std::shared_ptr<const CachedBody> body;
  };
  // The compressed copy for key, made by `make` when missing or stale. Shared, never copied:
  // a reply holds it while it is written.
  std::shared_ptr<const CachedBody> Get(const std::string& key, std::int64_t mtime_ns,
                                        std::uintmax_t size,
                                        const std::function<std::string()>& make);
  std::size_t Entries() const;

 private:
  mutable std::shared_mutex mu_;
  std::map<std::string, Entry> entries_;
};

// A regular file found under the static folder, with what its one stat told.
struct StaticFile {
  std::filesystem::path path;
  std::int64_t mtime_ns = 0;
  std::uintmax_t size = 0;
};

// Maps a URL path onto a regular file under root; nothing when it names none or would leave root.
std::optional<StaticFile> ResolveStatic(const std::filesystem::path& root,
                                        std::string_view url_path);

// Serves the file (GET or HEAD) into response. A compressed copy from the cache goes to
// `shared_body` when given (the server writes it without a copy), with its sealed file's
// descriptor in `shared_body_file`; else into the body.
void ServeFile(const StaticFile& found, const HttpRequest& request, HttpResponse& response,
               const std::vector<std::string>& gzip_extensions, StaticCache& cache,
               std::shared_ptr<const std::string>* shared_body = nullptr,
               int* shared_body_file = nullptr);

std::string_view ContentTypeOf(const std::filesystem::path& file);

// Parses the three date forms of HTTP; nothing when unreadable.
std::optional<std::int64_t> ParseHttpDate(std::string_view text);

}  // namespace web

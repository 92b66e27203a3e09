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

class StaticCache {
 public:
  struct Entry {
    std::int64_t mtime_ns = 0;
    std::uintmax_t size = 0;
    std::shared_ptr<const std::string> bytes;
  };
  // The compressed copy for key, made by `make` when missing or stale. Shared, never copied:
  // a reply holds it while it is written.
  std::shared_ptr<const std::string> Get(const std::string& key, std::int64_t mtime_ns,
                                         std::uintmax_t size,
                                         const std::function<std::string()>& make);
  std::size_t Entries() const;

 private:
  mutable std::shared_mutex mu_;
  std::map<std::string, Entry> entries_;
};

// Maps a URL path onto a regular file under root; nothing when it names none or would leave root.
std::optional<std::filesystem::path> ResolveStatic(const std::filesystem::path& root,
                                                   std::string_view url_path);

// Serves the file (GET or HEAD) into response. A compressed copy from the cache goes to
// `shared_body` when given (the server writes it without a copy), else into the body.
void ServeFile(const std::filesystem::path& file, const HttpRequest& request,
               HttpResponse& response, const std::vector<std::string>& gzip_extensions,
               StaticCache& cache, std::shared_ptr<const std::string>* shared_body = nullptr);

std::string_view ContentTypeOf(const std::filesystem::path& file);

// Parses the three date forms of HTTP; nothing when unreadable.
std::optional<std::int64_t> ParseHttpDate(std::string_view text);

}  // namespace web

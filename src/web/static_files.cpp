/*
 * Turns a URL path into a file below a root and fills in the HTTP reply for it. ResolveStatic
 * cleans the path and takes the file's time and size, and ServeFile builds on that result. Files
 * with a listed extension go out compressed when the client accepts it, from a cache that remakes
 * a body once the time or size differs. Other files are read from disk for each reply, which
 * honours date conditions and single byte ranges. Compressed bodies can also be handed out
 * uncopied, as a shared string with a file descriptor.
 */
#include "web/static_files.hpp"

#include "web/framing.hpp"
#include "web/page_writer.hpp"

#include <fcntl.h>
#include <strings.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zlib.h>

#include <cctype>
#include <cerrno>
#include <ctime>
#include <fstream>
#include <iterator>
#include <utility>

#include <fmt/format.h>

namespace web {

// fd_ is set only when every byte is written and the seals are in place; a failure on the way
// leaves it at its initial value. Empty input skips the loop and is sealed as an empty file.
SealedFile::SealedFile(std::string_view bytes) {
  const int fd = ::memfd_create("static", MFD_CLOEXEC | MFD_ALLOW_SEALING);
  if (fd < 0) return;
  std::size_t done = 0;
  while (done < bytes.size()) {
    const ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    done += static_cast<std::size_t>(n);
  }
  // Sealed, the bytes a reply announced in its Content-Length cannot change under it.
  if (done != bytes.size() ||
      ::fcntl(fd, F_ADD_SEALS, F_SEAL_SHRINK | F_SEAL_GROW | F_SEAL_WRITE | F_SEAL_SEAL) != 0) {
    ::close(fd);
    return;
  }
  fd_ = fd;
}

SealedFile::~SealedFile() {
  if (fd_ >= 0) ::close(fd_);
}

// The source is left with -1, so that its destructor does not close the descriptor now owned here.
SealedFile::SealedFile(SealedFile&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}

SealedFile& SealedFile::operator=(SealedFile&& other) noexcept {
  if (this != &other) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = std::exchange(other.fd_, -1);
  }
  return *this;
}

// A hit needs the same key, time and size; a changed file replaces its entry under the same key.
// The body is made with no lock held, so a slow compression blocks no other lookup, but requests
// that miss together each do the work and the last one stored stays. Callers share ownership, so a
// replaced body lives until its last holder lets go.
std::shared_ptr<const CachedBody> StaticCache::Get(const std::string& key, std::int64_t mtime_ns,
                                                   std::uintmax_t size,
                                                   const std::function<std::string()>& make) {
  {
    std::shared_lock lock(mu_);
    const auto it = entries_.find(key);
    if (it != entries_.end() && it->second.mtime_ns == mtime_ns && it->second.size == size) {
      return it->second.body;
    }
  }
  Entry fresh{mtime_ns, size, std::make_shared<const CachedBody>(make())};
  std::unique_lock lock(mu_);
  auto& slot = entries_[key];
  slot = std::move(fresh);
  return slot.body;
}

std::size_t StaticCache::Entries() const {
  std::shared_lock lock(mu_);
  return entries_.size();
}

std::optional<StaticFile> ResolveStatic(const std::filesystem::path& root,
                                        std::string_view url_path) {
  // A NUL would end the name early in the call to stat, which would then test a different path.
  if (url_path.find('\0') != std::string_view::npos) return std::nullopt;
  // Clean like a URL path: ".." never climbs above the root.
  std::vector<std::string_view> parts;
  std::size_t i = 0;
  // Empty and "." segments are skipped, and ".." drops the part before it, if there is one:
  // "/a/../../b//c" leaves b and c, which gives root/b/c.
  while (i <= url_path.size()) {
    const std::size_t slash = url_path.find('/', i);
    const std::string_view seg =
        url_path.substr(i, slash == std::string_view::npos ? std::string_view::npos : slash - i);
    if (seg == "..") {
      if (!parts.empty()) parts.pop_back();
    } else if (!seg.empty() && seg != ".") {
      parts.push_back(seg);
    }
    if (slash == std::string_view::npos) break;
    i = slash + 1;
  }
  if (parts.empty()) return std::nullopt;
  std::filesystem::path file = root;
  for (const auto seg : parts) file /= std::string(seg);
  struct stat st {};
  if (::stat(file.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return std::nullopt;
  return StaticFile{std::move(file),
                    std::int64_t{st.st_mtim.tv_sec} * 1'000'000'000 + st.st_mtim.tv_nsec,
                    static_cast<std::uintmax_t>(st.st_size)};
}

std::string_view ContentTypeOf(const std::filesystem::path& file) {
  static const std::map<std::string, std::string_view> kTypes = {
      {".html", "text/html; charset=utf-8"},
      {".htm", "text/html; charset=utf-8"},
      {".css", "text/css; charset=utf-8"},
      {".js", "text/javascript; charset=utf-8"},
      {".mjs", "text/javascript; charset=utf-8"},
      {".json", "application/json"},
      {".map", "application/json"},
      {".txt", "text/plain; charset=utf-8"},
      {".xml", "text/xml; charset=utf-8"},
      {".svg", "image/svg+xml"},
      {".png", "image/png"},
      {".jpg", "image/jpeg"},
      {".jpeg", "image/jpeg"},
      {".gif", "image/gif"},
      {".webp", "image/webp"},
      {".ico", "image/vnd.microsoft.icon"},
      {".woff", "font/woff"},
      {".woff2", "font/woff2"},
      {".ttf", "font/ttf"},
      {".eot", "application/vnd.ms-fontobject"},
      {".pdf", "application/pdf"},
      {".zip", "application/zip"},
      {".xlsx", "application/vnd.openxmlformats-officedocument.spreadsheetml.sheet"},
      {".xls", "application/vnd.ms-excel"},
  };
  std::string ext = file.extension().string();
  // Lower case makes "A.PNG" match ".png". The cast is needed because tolower must not be given a
  // negative char.
  for (char& c : ext) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  const auto it = kTypes.find(ext);
  return it == kTypes.end() ? std::string_view("application/octet-stream") : it->second;
}

// Tries three date forms in turn and accepts one only if it uses up the whole text. The fields are
// in UTC, hence timegm rather than mktime: "Thu, 01 Jan 1970 00:01:00 GMT" gives 60.
std::optional<std::int64_t> ParseHttpDate(std::string_view text) {
  if (text.empty()) return std::nullopt;
  const std::string s(text);
  for (const char* format :
       {"%a, %d %b %Y %H:%M:%S GMT", "%A, %d-%b-%y %H:%M:%S GMT", "%a %b %d %H:%M:%S %Y"}) {
    std::tm tm{};
    const char* end = strptime(s.c_str(), format, &tm);
    if (end && *end == '\0') return static_cast<std::int64_t>(timegm(&tm));
  }
  return std::nullopt;
}

namespace {

bool EndsWithIgnoreCase(std::string_view s, std::string_view suffix) {
  return s.size() >= suffix.size() &&
         strncasecmp(s.data() + s.size() - suffix.size(), suffix.data(), suffix.size()) == 0;
}

bool ContainsIgnoreCase(std::string_view s, std::string_view needle) {
  // Written as a sum because s.size() - needle.size() would wrap around when s is the shorter one.
  for (std::size_t i = 0; i + needle.size() <= s.size(); ++i) {
    if (strncasecmp(s.data() + i, needle.data(), needle.size()) == 0) return true;
  }
  return false;
}

std::string ReadAll(const std::filesystem::path& file) {
  std::ifstream in(file, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

// Both ends are included: the first 100 bytes are 0 to 99.
struct ByteRange {
  std::uintmax_t first, last;
};

// One "bytes=" range; nothing for several ranges or a form we do not serve partially.
// `unsatisfiable` is set when the range lies outside the file.
std::optional<ByteRange> ParseRange(std::string_view header, std::uintmax_t size,
                                    bool& unsatisfiable) {
  unsatisfiable = false;
  if (header.substr(0, 6) != "bytes=") return std::nullopt;
  const std::string_view spec = header.substr(6);
  if (spec.find(',') != std::string_view::npos) return std::nullopt;
  const std::size_t dash = spec.find('-');
  if (dash == std::string_view::npos) return std::nullopt;
  const auto number = [](std::string_view s) -> std::optional<std::uintmax_t> {
    if (s.empty()) return std::nullopt;
    std::uintmax_t n = 0;
    for (const char c : s) {
      if (c < '0' || c > '9') return std::nullopt;
      n = n * 10 + static_cast<std::uintmax_t>(c - '0');
    }
    return n;
  };
  const auto a = number(spec.substr(0, dash));
  const auto b = number(spec.substr(dash + 1));
  if (!a) {
    // "bytes=-0" is unsatisfiable, while a bare "bytes=-" is ignored and the whole file goes out.
    if (!b || *b == 0) {
      unsatisfiable = b.has_value();
      return std::nullopt;
    }
    // The suffix form: of 2000 bytes, "bytes=-500" gives 1500 to 1999, and a suffix longer than
    // the file gives all of it.
    const std::uintmax_t n = std::min(*b, size);
    return ByteRange{size - n, size - 1};
  }
  if (*a >= size || (b && *b < *a)) {
    unsatisfiable = true;
    return std::nullopt;
  }
  // The start is below size here, so size - 1 cannot wrap. Of 2000 bytes, "bytes=1500-" and
  // "bytes=1500-9999" both give 1500 to 1999.
  return ByteRange{*a, b ? std::min(*b, size - 1) : size - 1};
}

}  // namespace

void ServeFile(const StaticFile& found, const HttpRequest& request, HttpResponse& response,
               const std::vector<std::string>& gzip_extensions, StaticCache& cache,
               std::shared_ptr<const std::string>* shared_body, int* shared_body_file) {
  const std::filesystem::path& file = found.path;
  const std::int64_t mtime_ns = found.mtime_ns;
  // HTTP dates carry whole seconds; with the fraction kept, a file would look newer than the
  // Last-Modified date sent for it. The cache still compares nanoseconds.
  const std::int64_t mtime = mtime_ns / 1'000'000'000;
  const std::uintmax_t size = found.size;
  const bool head = request.method() == http::verb::head;
  response.set(http::field::content_type, ContentTypeOf(file));

  bool compressible = false;
  for (const auto& ext : gzip_extensions) compressible |= EndsWithIgnoreCase(file.string(), ext);
  const std::string_view accept = request[http::field::accept_encoding];
  // gzip wins when both are accepted. This branch answers with the full body and returns before
  // the conditions and ranges below are looked at.
  if (compressible &&
      (ContainsIgnoreCase(accept, "gzip") || ContainsIgnoreCase(accept, "deflate"))) {
    const bool gzip = ContainsIgnoreCase(accept, "gzip");
    // The coding is part of the key because the same file has different bytes in each.
    const std::string key = std::string(gzip ? "gzip" : "deflate") + ":" + file.string();
    auto body = cache.Get(key, mtime_ns, size, [&] {
      return Compress(ReadAll(file), gzip ? "gzip" : "deflate", Z_BEST_COMPRESSION).value_or("");
    });
    response.result(http::status::ok);
    response.set(http::field::content_encoding, gzip ? "gzip" : "deflate");
    response.set(http::field::vary, "Accept-Encoding");
    response.set(http::field::last_modified, HttpDate(mtime));
    // The length is that of the compressed bytes, so even a HEAD request needs the body made.
    response.content_length(body->bytes.size());
    if (head) return;
    if (shared_body) {
      if (shared_body_file) *shared_body_file = body->file.fd();
      // Aliased: the reply keeps the whole entry, and so its sealed file, alive.
      *shared_body = std::shared_ptr<const std::string>(body, &body->bytes);
    } else {
      response.body() = body->bytes;
    }
    return;
  }

  response.set(http::field::last_modified, HttpDate(mtime));
  response.set(http::field::accept_ranges, "bytes");
  // Preconditions, as for any plain file without an entity tag.
  if (const auto ius = ParseHttpDate(request[http::field::if_unmodified_since]);
      ius && mtime > *ius) {
    response.result(http::status::precondition_failed);
    return;
  }
  // If-None-Match takes precedence over If-Modified-Since in HTTP, so its mere presence turns the
  // date test off.
  if (request[http::field::if_none_match].empty()) {
    if (const auto ims = ParseHttpDate(request[http::field::if_modified_since]);
        ims && mtime <= *ims) {
      response.result(http::status::not_modified);
      response.erase(http::field::content_type);
      return;
    }
  }

  std::string_view range_header = request[http::field::range];
  if (!range_header.empty()) {
    const std::string_view if_range = request[http::field::if_range];
    if (!if_range.empty()) {
      const auto when = ParseHttpDate(if_range);
      // The range counts only if the client's earlier part has this file's date, equal to the
      // second. An entity tag does not parse as a date and so leads to the whole file.
      if (!when || *when != mtime) range_header = {};
    }
  }
  bool unsatisfiable = false;
  const auto range =
      range_header.empty() ? std::nullopt : ParseRange(range_header, size, unsatisfiable);
  if (unsatisfiable) {
    response.result(http::status::range_not_satisfiable);
    response.set(http::field::content_range, fmt::format("bytes */{}", size));
    return;
  }
  if (range) {
    response.result(http::status::partial_content);
    response.set(http::field::content_range,
                 fmt::format("bytes {}-{}/{}", range->first, range->last, size));
    // Both ends are included, hence the + 1: 1500 to 1999 is 500 bytes.
    const std::uintmax_t length = range->last - range->first + 1;
    response.content_length(length);
    if (!head) {
      std::ifstream in(file, std::ios::binary);
      in.seekg(static_cast<std::streamoff>(range->first));
      std::string part(length, '\0');
      in.read(part.data(), static_cast<std::streamsize>(length));
      part.resize(static_cast<std::size_t>(in.gcount()));
      response.body() = std::move(part);
    }
    return;
  }
  // Reached without a Range header, or with one that If-Range or ParseRange set aside. HEAD gets
  // the length but no body.
  response.result(http::status::ok);
  response.content_length(size);
  if (!head) response.body() = ReadAll(file);
}

}  // namespace web

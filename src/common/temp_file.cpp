/*
 * Creates nameless temporary files, fills them and reads them back in pieces. WriteAll moves the
 * file offset while ReadPieces reads by position, so reading needs no rewind.
 */
#include "common/temp_file.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <vector>

namespace common {

UniqueFd OpenTempFile(std::string& error, const std::filesystem::path& where) {
  std::error_code ec;
  const std::filesystem::path dir =
      where.empty() ? std::filesystem::temp_directory_path(ec) : where;
  if (ec) {
    error = "no temporary folder: " + ec.message();
    return {};
  }
  UniqueFd fd(::open(dir.c_str(), O_TMPFILE | O_RDWR | O_CLOEXEC, 0600));
  // Whatever made the first open fail, the named file is tried next, and only its failure is
  // reported.
  if (fd) return fd;
  std::string templ = (dir / "bo-body-XXXXXX").string();
  // mkostemp replaces the X's inside `templ`, so the unlink below gets the real name.
  fd.reset(::mkostemp(templ.data(), O_CLOEXEC));
  if (!fd) {
    error = "cannot create a temporary file in " + dir.string() + ": " + std::strerror(errno);
    return {};
  }
  ::unlink(templ.c_str());
  return fd;
}

bool WriteAll(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0 && errno == EINTR) continue;
    // A write of zero bytes counts as failure, or the loop might never end.
    if (n <= 0) return false;
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

bool ReadPieces(int fd, std::uint64_t size, std::size_t piece,
                const std::function<bool(std::string_view)>& sink) {
  std::vector<char> buffer(std::min<std::uint64_t>(piece, size));
  std::uint64_t done = 0;
  while (done < size) {
    // With size 10 and piece 4 the requests are 4, 4 and 2 bytes.
    const std::size_t want = static_cast<std::size_t>(std::min<std::uint64_t>(piece, size - done));
    const ssize_t n = ::pread(fd, buffer.data(), want, static_cast<off_t>(done));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    done += static_cast<std::uint64_t>(n);
    // The view is valid only during the call, as the buffer is reused; a stop asked for by the
    // sink still returns true.
    if (!sink(std::string_view(buffer.data(), static_cast<std::size_t>(n)))) return true;
  }
  return true;
}

}  // namespace common

/*
 * Spools a body into a temporary file while two running digests see the same bytes. Make creates
 * the file and starts the digests, Append feeds both and then writes, and AppendFrom sends a
 * descriptor's content through Append. The file, size_ and the digests have to describe the same
 * bytes, which is why Clear resets all three. Writes and reads pass explicit offsets, so reading
 * does not disturb a later append.
 */
#include "store/body_file.hpp"

#include <fcntl.h>
#include <openssl/evp.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "common/codec.hpp"
#include "common/temp_file.hpp"

namespace store {

namespace {

// The unit of copying from a spilled part.
constexpr std::size_t kCopyBuffer = 64 * 1024;

std::string ErrnoText(std::string_view what) {
  return std::string(what) + ": " + std::strerror(errno);
}

std::string Hex(const unsigned char* bytes, unsigned int size) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  out.reserve(2 * size);
  for (unsigned int i = 0; i < size; ++i) {
    // High half first: the byte 0x3a becomes "3a".
    out += kDigits[bytes[i] >> 4];
    out += kDigits[bytes[i] & 0x0f];
  }
  return out;
}

// The digest of what the context has seen so far; the context itself goes on.
std::string DigestOf(const EVP_MD_CTX* ctx, bool hex) {
  // Finalising ends a context for further updates, so a copy is finalised and appending can go on
  // after a digest was asked for.
  const std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> copy(EVP_MD_CTX_new(),
                                                                     &EVP_MD_CTX_free);
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int size = 0;
  if (!copy || EVP_MD_CTX_copy_ex(copy.get(), ctx) != 1 ||
      EVP_DigestFinal_ex(copy.get(), md, &size) != 1) {
    // An empty text is the only sign of failure here; error() is not set.
    return {};
  }
  return hex ? Hex(md, size)
             : common::Base64Encode(std::string_view(reinterpret_cast<const char*>(md), size));
}

}  // namespace

void BodyFile::DigestFree::operator()(evp_md_ctx_st* ctx) const {
  EVP_MD_CTX_free(ctx);
}

BodyFile::BodyFile(common::UniqueFd fd, Digest sha256, Digest md5)
    : fd_(std::move(fd)), sha256_(std::move(sha256)), md5_(std::move(md5)) {}
// A moved-from object has null digest contexts, so it may only be destroyed or assigned to, even
// though size_ keeps its old value.
BodyFile::BodyFile(BodyFile&&) noexcept = default;
BodyFile& BodyFile::operator=(BodyFile&&) noexcept = default;
BodyFile::~BodyFile() = default;

std::optional<BodyFile> BodyFile::Make(std::string& error, const std::filesystem::path& dir) {
  common::UniqueFd fd = common::OpenTempFile(error, dir);
  if (!fd) return std::nullopt;
  BodyFile file(std::move(fd), Digest(EVP_MD_CTX_new()), Digest(EVP_MD_CTX_new()));
  // Both contexts are checked for null first, since StartDigests hands them straight to OpenSSL.
  if (!file.sha256_ || !file.md5_ || !file.StartDigests()) {
    error = "cannot start the digests";
    return std::nullopt;
  }
  return file;
}

// Initialising a context that was already used starts it over, so Clear can share this with Make.
bool BodyFile::StartDigests() {
  return EVP_DigestInit_ex(sha256_.get(), EVP_sha256(), nullptr) == 1 &&
         EVP_DigestInit_ex(md5_.get(), EVP_md5(), nullptr) == 1;
}

bool BodyFile::Append(std::string_view bytes) {
  // The digests take the whole chunk before any of it is written, so after a failed write they
  // cover more than the file holds.
  if (EVP_DigestUpdate(sha256_.get(), bytes.data(), bytes.size()) != 1 ||
      EVP_DigestUpdate(md5_.get(), bytes.data(), bytes.size()) != 1) {
    error_ = "cannot update the digests";
    return false;
  }
  while (!bytes.empty()) {
    // A write may take only part of the bytes: if 60 of 100 go out, size_ grows by 60 and the next
    // round writes the other 40 there.
    const ssize_t n = ::pwrite(fd_.get(), bytes.data(), bytes.size(), static_cast<off_t>(size_));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      error_ = ErrnoText("cannot write the temporary file");
      return false;
    }
    size_ += static_cast<std::size_t>(n);
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

bool BodyFile::AppendFrom(int fd) {
  std::string buffer(kCopyBuffer, '\0');
  for (;;) {
    // Reads from the descriptor's current position, so the caller must have placed it where the
    // copy should begin.
    const ssize_t n = ::read(fd, buffer.data(), buffer.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      error_ = ErrnoText("cannot read the file");
      return false;
    }
    if (n == 0) return true;
    if (!Append(std::string_view(buffer.data(), static_cast<std::size_t>(n)))) return false;
  }
}

bool BodyFile::Clear() {
  // Truncating comes first: if it fails, size_ and the digests still match the untouched content.
  if (::ftruncate(fd_.get(), 0) != 0) {
    error_ = ErrnoText("cannot empty the temporary file");
    return false;
  }
  size_ = 0;
  if (!StartDigests()) {
    error_ = "cannot start the digests";
    return false;
  }
  return true;
}

ssize_t BodyFile::ReadAt(char* out, std::size_t count, std::size_t offset) const {
  for (;;) {
    // May return fewer bytes than asked for, so a caller that needs them all has to loop.
    const ssize_t n = ::pread(fd_.get(), out, count, static_cast<off_t>(offset));
    if (n < 0 && errno == EINTR) continue;
    return n;
  }
}

std::string BodyFile::Sha256Hex() const {
  return DigestOf(sha256_.get(), true);
}

std::string BodyFile::Md5Base64() const {
  return DigestOf(md5_.get(), false);
}

}  // namespace store

/*
 * Checks the temporary file that holds a body: bytes are appended from memory or from a
 * descriptor, size and digests keep pace with them, and Clear starts it again. The file has no
 * name in its folder, so the scratch folder has to look empty throughout the first test.
 */
#include "store/body_file.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <string>

#include "common/convert.hpp"
#include "store/oss_sign.hpp"

namespace {

namespace fs = std::filesystem;

// Reads the whole file from offset 0 in one call. A failed read gives an empty string, so a
// comparison with expected bytes fails.
std::string Contents(const store::BodyFile& file) {
  std::string out(file.size(), '\0');
  const ssize_t n = file.ReadAt(out.data(), out.size(), 0);
  out.resize(n < 0 ? 0 : static_cast<std::size_t>(n));
  return out;
}

// A folder of the test's own, removed at the end.
struct ScratchDir {
  fs::path path;
  ScratchDir() {
    // mkdtemp replaces the X's in the string itself. If it fails, path stays empty, which is why
    // the tests assert on it before going on.
    std::string pattern = (fs::temp_directory_path() / "bo_body_test_XXXXXX").string();
    if (::mkdtemp(pattern.data())) path = pattern;
  }
  ~ScratchDir() {
    std::error_code ec;
    // The overload with an error code is used so that a failed removal does not throw from the
    // destructor.
    fs::remove_all(path, ec);
  }
  bool Empty() const { return fs::is_empty(path); }
};

TEST(BodyFile, DigestsFollowTheBytesWritten) {
  ScratchDir dir;
  ASSERT_FALSE(dir.path.empty());
  std::string error;
  auto file = store::BodyFile::Make(error, dir.path);
  ASSERT_TRUE(file) << error;
  // The file never has a name in its folder.
  EXPECT_TRUE(dir.Empty());

  EXPECT_EQ(file->Sha256Hex(), common::HexText(""));
  EXPECT_EQ(file->Md5Base64(), store::OssContentMd5(""));
  ASSERT_TRUE(file->Append("ab"));
  EXPECT_EQ(file->Sha256Hex(), common::HexText("ab"));  // read midway, the digest goes on
  ASSERT_TRUE(file->Append("c"));
  EXPECT_EQ(file->size(), 3u);
  EXPECT_EQ(Contents(*file), "abc");
  // The known SHA-256 of "abc" is written out, so this check does not depend on HexText being
  // right.
  EXPECT_EQ(file->Sha256Hex(), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  EXPECT_EQ(file->Md5Base64(), store::OssContentMd5("abc"));
  EXPECT_TRUE(dir.Empty());

  // Emptied, it starts over.
  ASSERT_TRUE(file->Clear());
  EXPECT_EQ(file->size(), 0u);
  EXPECT_EQ(Contents(*file), "");
  ASSERT_TRUE(file->Append("xyz"));
  EXPECT_EQ(Contents(*file), "xyz");
  EXPECT_EQ(file->Sha256Hex(), common::HexText("xyz"));

  // Gone with the object, and never named.
  file.reset();
  EXPECT_TRUE(dir.Empty());
}

TEST(BodyFile, CopiesFromADescriptor) {
  ScratchDir dir;
  ASSERT_FALSE(dir.path.empty());
  std::string data(200'000, '\0');
  // A period of 251 does not divide the usual power-of-two block sizes, so a block copied twice or
  // out of place changes the contents.
  for (std::size_t i = 0; i < data.size(); ++i) data[i] = static_cast<char>(i % 251);
  const fs::path source = dir.path / "spilled";
  {
    std::FILE* f = std::fopen(source.c_str(), "wb");
    ASSERT_NE(f, nullptr);
    std::fwrite(data.data(), 1, data.size(), f);
    std::fclose(f);
  }
  std::string error;
  auto file = store::BodyFile::Make(error, dir.path);
  ASSERT_TRUE(file) << error;
  const int fd = ::open(source.c_str(), O_RDONLY);
  ASSERT_GE(fd, 0);
  EXPECT_TRUE(file->AppendFrom(fd));
  ::close(fd);
  // Compared inside EXPECT_TRUE so that a failure does not print 200,000 bytes.
  EXPECT_TRUE(Contents(*file) == data);
  EXPECT_EQ(file->Sha256Hex(), common::HexText(data));

  // A descriptor that cannot be read fails the copy and says why.
  EXPECT_FALSE(file->AppendFrom(-1));
  // The reason is kept in the object here, unlike Make, which has no object to return and fills
  // the caller's string.
  EXPECT_FALSE(file->error().empty());
}

TEST(BodyFile, AFolderThatIsNotThereIsReported) {
  std::string error;
  EXPECT_FALSE(store::BodyFile::Make(error, "/nonexistent/bo/folder"));
  EXPECT_NE(error.find("/nonexistent/bo/folder"), std::string::npos) << error;
}

}  // namespace

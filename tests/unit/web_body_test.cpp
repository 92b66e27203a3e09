// Request bodies as they arrive (memory or a temporary file, within the memory bound) and forms
// read from them in pieces.
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <memory>

#include <gtest/gtest.h>

#include "web/body_spool.hpp"
#include "web/form.hpp"

namespace {

// Where the open descriptors of this process point: a spooled body's file must have no name.
std::vector<std::string> OpenTempFiles() {
  std::vector<std::string> out;
  const auto tmp = std::filesystem::temp_directory_path().string();
  for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) {
    std::error_code ec;
    const auto target = std::filesystem::read_symlink(entry.path(), ec).string();
    if (!ec && target.starts_with(tmp)) out.push_back(target);
  }
  return out;
}

std::string Bytes(std::size_t n, char seed) {
  std::string s(n, seed);
  for (std::size_t i = 0; i < n; ++i) s[i] = static_cast<char>(seed + i % 61);
  return s;
}

// Feeds `body` in pieces of `piece` bytes.
void Feed(web::BodySpool& spool, std::string_view body, std::size_t piece) {
  for (std::size_t at = 0; at < body.size(); at += piece) {
    ASSERT_TRUE(spool.Append(body.substr(at, piece))) << spool.error();
  }
}

TEST(BodySpool, SmallBodiesInMemoryLargeOnesInAFileWithoutAName) {
  auto memory = std::make_shared<web::BodyMemory>(1000);
  const struct {
    std::optional<std::uint64_t> length;  // nothing: chunked
    std::size_t size;
    bool in_memory;
    std::uint64_t counted_while_open;
  } cases[] = {
      {300, 300, true, 300},
      {301, 301, false, 0},            // announced past the spill size: a file from the start
      {std::nullopt, 300, true, 300},  // chunked: counted as it comes
      {std::nullopt, 900, false, 0},   // chunked past the spill size: moved to a file
  };
  const auto files_before = OpenTempFiles();
  for (const auto& c : cases) {
    const std::string body = Bytes(c.size, 'a');
    {
      web::BodySpool spool;
      ASSERT_TRUE(spool.Begin(c.length, {300, memory, false}));
      Feed(spool, body, 7);
      EXPECT_EQ(spool.in_memory(), c.in_memory) << c.size;
      EXPECT_EQ(memory->used(), c.counted_while_open) << c.size;
      EXPECT_EQ(spool.size(), c.size);
      EXPECT_EQ(spool.Text(), body);
      std::string pieces;
      ASSERT_TRUE(spool.Read(
          [&](std::string_view p) {
            EXPECT_LE(p.size(), 64u);
            pieces.append(p);
            return true;
          },
          64));
      EXPECT_EQ(pieces, body);
      // Descriptors open before (one the test runner passed down, say) are not the spool's.
      for (const auto& target : OpenTempFiles()) {
        if (std::find(files_before.begin(), files_before.end(), target) != files_before.end()) {
          continue;
        }
        EXPECT_NE(target.find("(deleted)"), std::string::npos) << target;
      }
    }
    EXPECT_EQ(memory->used(), 0u) << c.size;
  }
  EXPECT_EQ(OpenTempFiles(), files_before);
}

TEST(BodySpool, PastTheMemoryBoundANewBodyIsRefusedOrSentToAFile) {
  auto memory = std::make_shared<web::BodyMemory>(500);
  web::BodySpool first;
  ASSERT_TRUE(first.Begin(400, {1000, memory, false}));
  web::BodySpool refused;
  EXPECT_FALSE(refused.Begin(200, {1000, memory, false}));
  EXPECT_TRUE(refused.error().empty());
  web::BodySpool to_file;  // a logged-in user's body waits on disk instead
  ASSERT_TRUE(to_file.Begin(200, {1000, memory, true}));
  Feed(to_file, Bytes(200, 'x'), 50);
  EXPECT_FALSE(to_file.in_memory());
  EXPECT_EQ(to_file.Text(), Bytes(200, 'x'));

  // A chunked body that meets the bound on the way leaves memory for a file.
  web::BodySpool chunked;
  ASSERT_TRUE(chunked.Begin(std::nullopt, {1000, memory, false}));
  Feed(chunked, Bytes(150, 'c'), 10);
  EXPECT_FALSE(chunked.in_memory());
  EXPECT_EQ(memory->used(), 400u);

  // Moving a spool moves what it counts; only the last owner gives it back.
  {
    web::BodySpool moved = std::move(first);
    EXPECT_EQ(memory->used(), 400u);
  }
  EXPECT_EQ(memory->used(), 0u);
  EXPECT_TRUE(web::BodySpool().Begin(500, {1000, memory, false}));
}

// Bodies cut at every place give the form of the whole body.
TEST(Forms, AnySplitOfTheBodyGivesTheSameForm) {
  const std::string big = Bytes(3000, 'b');
  const struct {
    const char* content_type;
    std::string body;
  } cases[] = {
      {"application/x-www-form-urlencoded",
       "a=1&b=%E6%8B%9B+x&bad=%zz&&semi=x;y&c&=e&a=%41%42&d=a=b&esc=%4&last=%2"},
      {"application/x-www-form-urlencoded", "data=" + std::string(500, 'j') + "%22%7B&x=1"},
      {"multipart/form-data; boundary=XyZ",
       "preamble --X --XyZ padding\r\n"
       "Content-Disposition: form-data; name=\"a\"\r\n\r\nmulti\r\n--Xy\r\n"
       "--XyZ\r\nContent-Disposition: form-data; name=\"f\"; filename=\"C:\\\\d\\\\s.txt\"\r\n"
       "Content-Type: text/plain\r\n\r\ntiny\r\n"
       "--XyZ\r\n\r\nno head\r\n"
       "--XyZ\r\nContent-Disposition: form-data; name=\"g\"; filename=\"big.bin\"\r\n\r\n" +
           big + "\r\n--XyZ--\r\nepilogue --XyZ\r\n"},
      // A part without its closing delimiter is dropped.
      {"multipart/form-data; boundary=B",
       "--B\r\nContent-Disposition: form-data; name=\"v\"\r\n\r\nkept\r\n--B\r\n"
       "Content-Disposition: form-data; name=\"w\"\r\n\r\nnever closed\r\n--"},
  };
  for (const auto& c : cases) {
    web::Form whole;
    {
      web::BodyFormReader reader(c.content_type, 1000, whole);
      reader.Feed(c.body);
      reader.Finish();
    }
    for (const std::size_t piece : {1, 2, 3, 5, 8, 13, 64, 1000}) {
      web::Form split;
      web::BodyFormReader reader(c.content_type, 1000, split);
      for (std::size_t at = 0; at < c.body.size(); at += piece) {
        reader.Feed(std::string_view(c.body).substr(at, piece));
      }
      reader.Finish();
      EXPECT_EQ(split.values, whole.values) << c.content_type << " piece " << piece;
      ASSERT_EQ(split.files.size(), whole.files.size()) << piece;
      for (std::size_t i = 0; i < split.files.size(); ++i) {
        EXPECT_EQ(split.files[i].filename, whole.files[i].filename);
        EXPECT_EQ(split.files[i].size, whole.files[i].size);
        EXPECT_EQ(split.files[i].in_memory(), whole.files[i].in_memory());
        EXPECT_EQ(split.files[i].Read(), whole.files[i].Read());
      }
    }
  }
}

TEST(Forms, UrlencodedPairsDecodeAsTheWholeTextDoes) {
  web::Form form;
  web::ParseUrlEncoded("a=1&b=%E6%8B%9B+x&bad=%zz&&semi=x;y&c&=e&a=%41%42&d=a=b&esc=%4&last=%2",
                       form);
  const std::map<std::string, std::vector<std::string>, std::less<>> expected = {
      {"a", {"1", "AB"}}, {"b", {"招 x"}}, {"c", {""}}, {"", {"e"}}, {"d", {"a=b"}}};
  EXPECT_EQ(form.values, expected);
}

TEST(Forms, AMultipartBodyFromItsFileKeepsNoPartInMemory) {
  const std::string upload = Bytes(200'000, 'u');
  const std::string body =
      "--B\r\nContent-Disposition: form-data; name=\"identity\"\r\n\r\nabc\r\n"
      "--B\r\nContent-Disposition: form-data; name=\"xlsx\"; filename=\"t.xlsx\"\r\n\r\n" +
      upload +
      "\r\n--B\r\nContent-Disposition: form-data; name=\"small\"; filename=\"s.txt\"\r\n\r\n"
      "tiny\r\n--B--\r\n";
  auto memory = std::make_shared<web::BodyMemory>(1 << 20);
  web::BodySpool spool;
  ASSERT_TRUE(spool.Begin(body.size(), {4096, memory, true}));
  Feed(spool, body, 1000);
  ASSERT_FALSE(spool.in_memory());
  // What the frame passes for a body that went to a file: no file part stays in memory.
  const web::Form form = web::ParseRequestForm("", "multipart/form-data; boundary=B", spool, 0);
  EXPECT_EQ(form.values.at("identity"), std::vector<std::string>{"abc"});
  ASSERT_EQ(form.files.size(), 2u);
  for (const auto& file : form.files) EXPECT_FALSE(file.in_memory()) << file.filename;
  EXPECT_EQ(form.files[0].size, upload.size());
  EXPECT_EQ(form.files[0].Read(), upload);
  std::ifstream in(form.files[0].spill_path(), std::ios::binary);
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), upload);
  EXPECT_EQ(form.files[1].Read(), "tiny");
}

}  // namespace

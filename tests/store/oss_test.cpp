// The object-store client and the upload service against the stack's stand-ins (BO_OSS,
// BO_UPLOAD, BO_STANDINS).
#include <curl/curl.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <string>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "common/json.hpp"
#include "loopback.hpp"
#include "store/oss_client.hpp"
#include "store/oss_upload.hpp"

using testing::internal::CaptureStderr;
using testing::internal::CaptureStdout;
using testing::internal::GetCapturedStderr;
using testing::internal::GetCapturedStdout;

namespace {

using common::Value;

// An unset variable reads as "", the same as one set to nothing, so the fixtures' empty() checks
// cover both and no string is built from a null pointer.
std::string Env(const char* name) {
  const char* v = std::getenv(name);
  return v ? v : "";
}

// A status of 0 means that no HTTP answer came, so a check against 200 fails without a separate
// error field.
struct Http {
  long status = 0;
  std::string body;
};

// libcurl may hand over one body in several pieces, hence the append. It takes a returned count
// other than the one offered as an error and ends the transfer.
std::size_t Append(char* data, std::size_t size, std::size_t count, void* out) {
  static_cast<std::string*>(out)->append(data, size * count);
  return size * count;
}

// A plain request of the tests, unsigned.
Http Request(const std::string& method, const std::string& url, const std::string& body = {}) {
  Http r;
  CURL* h = curl_easy_init();
  curl_slist* headers = curl_slist_append(nullptr, "Content-Type: application/json");
  curl_easy_setopt(h, CURLOPT_URL, url.c_str());
  curl_easy_setopt(h, CURLOPT_CUSTOMREQUEST, method.c_str());
  if (method != "GET") {
    // libcurl keeps this pointer and copies nothing, so the body must live until curl_easy_perform
    // returns; the caller's string does. The length is taken up to the first NUL, which suits the
    // JSON texts sent here.
    curl_easy_setopt(h, CURLOPT_POSTFIELDS, body.c_str());
    curl_easy_setopt(h, CURLOPT_HTTPHEADER, headers);
  }
  curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, &Append);
  curl_easy_setopt(h, CURLOPT_WRITEDATA, &r.body);
  if (curl_easy_perform(h) == CURLE_OK) curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &r.status);
  curl_slist_free_all(headers);
  curl_easy_cleanup(h);
  return r;
}

// Records of one stand-in, only those about `field` == `value`; the stand-ins are shared.
common::List RecordsAbout(const std::string& name, const std::string& field,
                          const std::string& value) {
  // Under the process's own namespace BO_STANDINS already ends in the namespace's path, so the
  // records read are those of this process.
  const Http r = Request("GET", Env("BO_STANDINS") + "/records/" + name);
  common::List out;
  const auto all = common::ParseJson(r.body);
  // An answer that is no JSON list gives the same empty result as a list without a match.
  if (!all || !all->list()) return out;
  for (const Value& rec : *all->list()) {
    // The field may stand at the top of a record or inside its "fields" object, where the upload
    // records keep form values such as gzip.
    if (rec[field].str() == value || rec["fields"][field].str() == value) out.push_back(rec);
  }
  return out;
}

// The secret is a parameter, so that a test can sign with a wrong one under the real key id.
Value OssConfig(const std::string& endpoint, const std::string& secret) {
  return Value(common::Document{{"oss_endpoint", Value(endpoint)},
                                {"oss_accesskeyid", Value(Env("BO_OSS_KEY_ID"))},
                                {"oss_accesskeysecret", Value(secret)}});
}

// The tests share the process-wide store::ossclient: those that need it call InitOss themselves,
// and TearDown drops it so that none inherits another's endpoint or secret.
class OssStore : public testing::Test {
 protected:
  void SetUp() override {
    if (Env("BO_OSS").empty() || Env("BO_STANDINS").empty() || Env("BO_OSS_KEY_SECRET").empty()) {
      GTEST_SKIP() << "BO_OSS, BO_OSS_KEY_ID, BO_OSS_KEY_SECRET, BO_STANDINS not set";
    }
    // Process 4711 gets "storetest/4711/", which keeps its objects and their records apart from
    // those of other runs.
    prefix_ = fmt::format("storetest/{}/", getpid());
  }
  void TearDown() override { store::ossclient.reset(); }
  std::string prefix_;
};

TEST_F(OssStore, SignedPutIsStoredAndReadBack) {
  // InitOss returns the error text, so "" means that the client was made.
  ASSERT_EQ(store::InitOss(OssConfig(Env("BO_OSS"), Env("BO_OSS_KEY_SECRET"))), "");
  const struct {
    std::string_view bucket;
    std::string object;
    // The binary case begins with a NUL, so it is built with an explicit length of 3; from the
    // bare literal the string would be empty and the case would test nothing.
    std::string contents;
  } cases[] = {
      {store::OssBucketNameDetail, prefix_ + "detail", "详细内容 text"},
      {store::OssBucketNameContenthtml, prefix_ + "a b+c.html", "<p>x</p>"},
      {store::OssBucketNameFile, prefix_ + store::GetHashKey("file"), std::string("\0\1\2", 3)},
  };
  for (const auto& c : cases) {
    const auto put = store::OssPutObject(c.bucket, c.object, c.contents);
    EXPECT_TRUE(put.ok) << put.error;
    EXPECT_EQ(put.error, "");
    // Path style on the IP endpoint; the stand-in unescapes the path.
    char* escaped = curl_easy_escape(nullptr, c.object.c_str(), static_cast<int>(c.object.size()));
    // The escaping turns slashes into %2F as well, besides the blank and the plus of "a b+c.html",
    // so the whole object name travels as one path segment.
    const Http got =
        Request("GET", fmt::format("http://{}/{}/{}", Env("BO_OSS"), c.bucket, escaped));
    curl_free(escaped);
    EXPECT_EQ(got.status, 200) << c.object;
    EXPECT_EQ(got.body, c.contents) << c.object;
    const auto records = RecordsAbout("oss", "object", c.object);
    ASSERT_FALSE(records.empty()) << c.object;
    EXPECT_EQ(records.front()["style"], Value("path"));
    EXPECT_EQ(records.front()["status"], Value(200.0));
  }
  // Replacing an object of the same name.
  EXPECT_TRUE(store::OssPutObject(store::OssBucketNameDetail, prefix_ + "detail", "v2").ok);
  // The bucket is spelled out here while the put used the constant, so this read also pins the
  // constant's value.
  EXPECT_EQ(
      Request("GET", fmt::format("http://{}/vt-datadetail/{}detail", Env("BO_OSS"), prefix_)).body,
      "v2");
}

TEST_F(OssStore, HostNameEndpointPutsVirtualHostStyle) {
  const std::string port = Env("BO_OSS").substr(Env("BO_OSS").rfind(':') + 1);
  ASSERT_EQ(store::InitOss(OssConfig("http://localhost:" + port, Env("BO_OSS_KEY_SECRET"))), "");
  const std::string object = prefix_ + "virtual";
  const auto put = store::OssPutObject(store::OssBucketNameDetail, object, "vh");
  EXPECT_TRUE(put.ok) << put.error;
  const auto records = RecordsAbout("oss", "object", object);
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(records.front()["style"], Value("virtual"));
  EXPECT_EQ(records.front()["host"], Value("vt-datadetail.localhost:" + port));
}

TEST_F(OssStore, RefusalsAreReportedWithoutSecrets) {
  // Distinctive enough that finding it in any output can only mean that the secret was printed.
  const std::string wrong = "WrongSecretWrongSecretWrongSe1";
  const struct {
    const char* what;
    std::string endpoint;
    std::string secret;
    std::string bucket;
    const char* error;  // part of the error text
    bool sent;          // whether a request reached the object store
  } cases[] = {
      {"wrong secret", Env("BO_OSS"), wrong, "vt-datadetail", "SignatureDoesNotMatch", true},
      {"capital letters", Env("BO_OSS"), Env("BO_OSS_KEY_SECRET"), "Vt-DataDetail",
       "can only include lowercase letters", false},
      {"short name", Env("BO_OSS"), Env("BO_OSS_KEY_SECRET"), "vt", "len is between [3-63]", false},
      {"unknown bucket", Env("BO_OSS"), Env("BO_OSS_KEY_SECRET"), "vt-nosuchbucket", "NoSuchBucket",
       true},
      {"store down", storetest::ClosedLoopbackAddr(), Env("BO_OSS_KEY_SECRET"), "vt-datadetail",
       "Put \"http://127.0.0.1", false},
  };
  for (const auto& c : cases) {
    // Making the client succeeds in each case, even with the wrong secret or the closed port; the
    // refusal comes from the put.
    ASSERT_EQ(store::InitOss(OssConfig(c.endpoint, c.secret)), "") << c.what;
    // c is a reference into the array, so the subtraction gives the case's index: "unknown bucket"
    // puts "refused-3". A loop by value would break this.
    const std::string object = prefix_ + "refused-" + std::to_string(&c - cases);
    CaptureStdout();
    CaptureStderr();
    const auto put = store::OssPutObject(c.bucket, object, "x");
    // Both captures end before the first check, since gtest reports failures on stdout and they
    // would otherwise land in the captured text.
    const std::string out = GetCapturedStdout();
    const std::string err = GetCapturedStderr();
    EXPECT_FALSE(put.ok) << c.what;
    EXPECT_NE(put.error.find(c.error), std::string::npos) << c.what << ": " << put.error;
    // The whole of stdout is compared, so a second line or a differently worded one fails too.
    EXPECT_EQ(out, "Error: " + put.error + "\n") << c.what;
    // Both secrets are searched for in every case, whichever of them signed.
    for (const std::string& secret : {wrong, Env("BO_OSS_KEY_SECRET")}) {
      EXPECT_EQ((out + err + put.error).find(secret), std::string::npos) << c.what;
    }
    EXPECT_EQ(RecordsAbout("oss", "object", object).empty(), !c.sent) << c.what;
  }
}

// A file body is read as it is sent: many times the upload buffer arrives whole, under the
// signature made from the digest taken while the file was written.
TEST_F(OssStore, FileBodiesArriveWhole) {
  ASSERT_EQ(store::InitOss(OssConfig(Env("BO_OSS"), Env("BO_OSS_KEY_SECRET"))), "");
  // 5,242,883 bytes: the odd 3 keep the last piece from filling a buffer of round size.
  std::string data(5 * 1024 * 1024 + 3, '\0');
  // Each byte is bits 13 to 20 of the product, so 0, 1 and 2 give 0x00, 0xBB and 0x77.
  // Neighbouring stretches differ, which lets a lost or swapped piece show in the comparison.
  for (std::size_t i = 0; i < data.size(); ++i)
    data[i] = static_cast<char>((i * 2654435761u) >> 13);
  std::string error;
  auto file = store::BodyFile::Make(error);
  ASSERT_TRUE(file) << error;
  // Makes 53 appends, 52 full ones and a last one of 42,883 bytes, as substr stops at the end of
  // the data.
  for (std::size_t at = 0; at < data.size(); at += 100'000) {
    ASSERT_TRUE(file->Append(std::string_view(data).substr(at, 100'000)));
  }
  // The digest is asked for only after the last append, so that it covers the whole body.
  const std::string object = prefix_ + file->Sha256Hex() + ".bin";
  const auto put = store::OssPutObject(store::OssBucketNameFile, object, *file,
                                       std::chrono::steady_clock::now() + std::chrono::minutes(1));
  ASSERT_TRUE(put.ok) << put.error;
  const Http got = Request(
      "GET", fmt::format("http://{}/{}/{}", Env("BO_OSS"), store::OssBucketNameFile, object));
  EXPECT_EQ(got.status, 200);
  EXPECT_EQ(got.body.size(), data.size());
  // Compared inside EXPECT_TRUE so that a mismatch does not print megabytes of binary; the size
  // check above gives the readable hint.
  EXPECT_TRUE(got.body == data);
  const auto records = RecordsAbout("oss", "object", object);
  ASSERT_FALSE(records.empty());
  EXPECT_EQ(records.front()["method"], Value("PUT"));
  EXPECT_EQ(records.front()["size"], Value(static_cast<double>(data.size())));

  // Past the deadline nothing is sent.
  const std::string late = prefix_ + "late.bin";
  CaptureStdout();
  // The steady clock never runs backwards, so a deadline of now has been reached at any later
  // reading. The body file is the one already sent above, so only the deadline differs.
  const auto refused =
      store::OssPutObject(store::OssBucketNameFile, late, *file, std::chrono::steady_clock::now());
  GetCapturedStdout();
  EXPECT_FALSE(refused.ok);
  EXPECT_NE(refused.error.find("time limit"), std::string::npos) << refused.error;
  EXPECT_TRUE(RecordsAbout("oss", "object", late).empty());
}

// Calls no InitOss and relies on the fixture's TearDown having dropped the client of whichever
// test ran before.
TEST_F(OssStore, PutWithoutAClientFails) {
  CaptureStdout();
  const auto put = store::OssPutObject("vt-datadetail", prefix_ + "none", "x");
  GetCapturedStdout();
  EXPECT_FALSE(put.ok);
  EXPECT_FALSE(put.error.empty());
}

class UploadStore : public testing::Test {
 protected:
  void SetUp() override {
    if (Env("BO_UPLOAD").empty() || Env("BO_STANDINS").empty() || Env("BO_OSS").empty()) {
      GTEST_SKIP() << "BO_UPLOAD, BO_OSS, BO_STANDINS not set";
    }
  }
  // Process 4711 asking for "ok" gets "storetest4711ok.txt", a name without slashes that differs
  // per process and per use.
  std::string Name(const char* what) const {
    return fmt::format("storetest{}{}.txt", getpid(), what);
  }
};

TEST_F(UploadStore, StoresTheFileThroughTheService) {
  const std::string name = Name("ok");
  const store::ossutil::Result r =
      store::ossutil::UpLoadByRestful(Env("BO_UPLOAD"), {"正文 \"quoted\"", false, "detail", name});
  EXPECT_TRUE(r.ok()) << r.Error_msg;
  EXPECT_TRUE(r.answered());
  EXPECT_EQ(r.Error_code, 0) << r.Error_msg;
  EXPECT_EQ(r.Error_msg, "");
  EXPECT_EQ(r.Data["object_name"], Value(name));
  // The upload names the bucket "detail", yet the file is read from vt-datadetail: the service
  // maps the id to the real bucket.
  EXPECT_EQ(Request("GET", fmt::format("http://{}/vt-datadetail/{}", Env("BO_OSS"), name)).body,
            "正文 \"quoted\"");
  const auto records = RecordsAbout("upload", "object_name", name);
  ASSERT_EQ(records.size(), 1u);
  // The order of the form's parts is checked as well as their presence.
  EXPECT_EQ(records.front()["part_order"],
            *common::ParseJson(R"(["bucket_id","object_name","gzip","file"])"));
  EXPECT_EQ(records.front()["fields"]["gzip"], Value("false"));
  EXPECT_EQ(records.front()["filename"], Value(name));
}

TEST_F(UploadStore, FailuresKeepMinusOne) {
  // The busy mode is the stand-in's, shared with other users of the stack: on only around the
  // one call.
  const std::string mode = Env("BO_STANDINS") + "/mode/upload";
  // Asserted, because without the busy mode the next call would succeed and the checks on it would
  // mislead.
  ASSERT_EQ(Request("POST", mode, R"({"busy": true})").status, 200);
  const auto busy =
      store::ossutil::UpLoadByRestful(Env("BO_UPLOAD"), {"x", false, "detail", Name("busy")});
  // Switched back before any check, so no failing assertion can leave the mode on for later tests.
  Request("POST", mode, R"({"busy": false})");
  EXPECT_FALSE(busy.ok());
  EXPECT_FALSE(busy.answered());
  EXPECT_EQ(busy.Error_code, -1);
  EXPECT_EQ(busy.Error_msg, "busy");

  // A refusal with a JSON body: the body is the error text, and its code is not taken.
  const auto refused =
      store::ossutil::UpLoadByRestful(Env("BO_UPLOAD"), {"x", false, "nosuchbucket", Name("bad")});
  EXPECT_FALSE(refused.ok());
  EXPECT_EQ(refused.Error_code, -1);
  const auto body = common::ParseJson(refused.Error_msg);
  ASSERT_TRUE(body) << refused.Error_msg;
  // The service's own code, 1, is found only in the text, while Error_code stays at -1 as for a
  // failure without any answer.
  EXPECT_EQ((*body)["error_code"], Value(1.0));

  const auto down = store::ossutil::UpLoadByRestful("http://" + storetest::ClosedLoopbackAddr(),
                                                    {"x", false, "detail", Name("down")});
  EXPECT_FALSE(down.ok());
  EXPECT_EQ(down.Error_code, -1);
  EXPECT_TRUE(down.Error_msg.starts_with("Post \"http://127.0.0.1:")) << down.Error_msg;

  CaptureStderr();
  // The blank in the host makes the URL unusable, so the failure arises while the request is being
  // made and is logged to stderr, unlike the refused connection above.
  const auto unusable =
      store::ossutil::UpLoadByRestful("http://bad host", {"x", false, "detail", "n"});
  const std::string log = GetCapturedStderr();
  EXPECT_FALSE(unusable.ok());
  EXPECT_EQ(unusable.Error_code, -1);
  EXPECT_FALSE(unusable.Error_msg.empty());
  EXPECT_NE(log.find("Error creating request: "), std::string::npos) << log;
}

}  // namespace

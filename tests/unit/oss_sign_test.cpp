/*
 * Pins down the helpers behind object storage and search requests by comparing their output with
 * exact text. The signing cases follow the order in which a request is put together: the string to
 * sign, the signature over it, then the authorization value that carries both key id and
 * signature. The two name checks return a problem, so no value means accepted, while the endpoint
 * parser returns the endpoint, so no value means refused. The upload case builds a form body and
 * compares it byte for byte.
 */
#include <gtest/gtest.h>

#include "store/elastic_client.hpp"
#include "store/oss_client.hpp"
#include "store/oss_sign.hpp"
#include "store/oss_upload.hpp"

namespace {

// The worked example of the service's signature documentation.
TEST(OssSign, PublishedExample) {
  // The headers go in unsorted and in mixed case on purpose. Host must not reach the signed text,
  // since it lacks the x-oss- prefix.
  const std::string to_sign =
      store::OssStringToSign("PUT", "ODBGOERFMDMzQTczRUY3NUE3NzA5QzdFNUYzMDQxNEM=", "text/html",
                             "Thu, 17 Nov 2005 18:49:58 GMT",
                             {{"X-OSS-Meta-Author", "foo@bar.com"},
                              {"X-OSS-Magic", "abracadabra"},
                              {"Host", "oss-example.oss-cn-hangzhou.aliyuncs.com"}},
                             "/oss-example/nelson");
  // Headers come out in lower case and sorted by name, so x-oss-magic precedes x-oss-meta-author.
  // The resource ends the text without a line feed; one extra byte would change the signature.
  EXPECT_EQ(to_sign,
            "PUT\nODBGOERFMDMzQTczRUY3NUE3NzA5QzdFNUYzMDQxNEM=\ntext/html\n"
            "Thu, 17 Nov 2005 18:49:58 GMT\nx-oss-magic:abracadabra\n"
            "x-oss-meta-author:foo@bar.com\n/oss-example/nelson");
  // The 28 Base64 characters stand for a 20-byte digest, the length of HMAC-SHA1.
  EXPECT_EQ(store::OssSignature("OtxrzxIsfpFjA7SwPzILwy8Bw21TLhquhboDYROV", to_sign),
            "26NBxoKdsyly4EDv6inkoDft/yA=");
  // This takes the string to sign, not a finished signature, and computes the signature itself.
  EXPECT_EQ(store::OssAuthorization("44CF9590006BF252F707",
                                    "OtxrzxIsfpFjA7SwPzILwy8Bw21TLhquhboDYROV", to_sign),
            "OSS 44CF9590006BF252F707:26NBxoKdsyly4EDv6inkoDft/yA=");
}

// An absent digest and type still take up a line each, giving three line feeds in a row after GET.
// Blanks around header names and values are trimmed before signing.
TEST(OssSign, EmptyPartsKeepTheirLines) {
  EXPECT_EQ(store::OssStringToSign("GET", "", "", "D", {{" x-oss-date ", " v "}}, "/b/o"),
            "GET\n\n\nD\nx-oss-date:v\n/b/o");
}

TEST(OssSign, BucketNames) {
  const struct {
    const char* name;
    bool ok;
  } cases[] = {
      {"vt-datafile", true},  {"abc", true},      {"a1-2b", true},    {"ab", false},
      {"Vt-DataFile", false}, {"vt_data", false}, {"-vtdata", false}, {"vtdata-", false},
      {"vt.data", false},     {"", false},        {"a b", false},
  };
  // The check returns a problem or nothing, hence the negation: "abc" gives no value and so counts
  // as ok.
  for (const auto& c : cases) {
    EXPECT_EQ(!store::CheckBucketName(c.name).has_value(), c.ok) << c.name;
  }
  // 63 characters is the longest accepted name and 64 the first refused; "ab" and "abc" in the
  // table mark the lower end.
  EXPECT_FALSE(store::CheckBucketName(std::string(63, 'a')).has_value());
  EXPECT_TRUE(store::CheckBucketName(std::string(64, 'a')).has_value());
}

TEST(OssSign, ObjectNames) {
  EXPECT_FALSE(store::CheckObjectName("a/b.txt").has_value());
  EXPECT_FALSE(store::CheckObjectName(std::string(1023, 'x')).has_value());
  // The longest accepted object name has 1023 bytes. Neither a slash nor a backslash may lead.
  for (const std::string& bad :
       {std::string(), std::string(1024, 'x'), std::string("/a"), std::string("\\a")}) {
    // The message is cut to 8 characters so that a failure does not print 1024 of them.
    EXPECT_TRUE(store::CheckObjectName(bad).has_value()) << bad.substr(0, 8);
  }
}

TEST(OssSign, EndpointsAndObjectUrls) {
  const struct {
    const char* endpoint;
    // An IP address keeps the bucket in the path, while a host name, even localhost, gets it as a
    // subdomain. A missing scheme becomes http, a final slash is dropped, and slashes inside the
    // object name stay unescaped.
    const char* url;  // of object "a b/c.txt" in bucket "bk"
  } cases[] = {
      {"127.0.0.1:19010", "http://127.0.0.1:19010/bk/a%20b/c.txt"},
      {"http://127.0.0.1", "http://127.0.0.1/bk/a%20b/c.txt"},
      {"https://[::1]:443/", "https://[::1]:443/bk/a%20b/c.txt"},
      {"oss-cn-beijing.aliyuncs.com", "http://bk.oss-cn-beijing.aliyuncs.com/a%20b/c.txt"},
      {"https://localhost:9000", "https://bk.localhost:9000/a%20b/c.txt"},
  };
  for (const auto& c : cases) {
    std::string error;
    const auto ep = store::ParseOssEndpoint(c.endpoint, error);
    // Must be an ASSERT: the endpoint is dereferenced on the next line.
    ASSERT_TRUE(ep) << c.endpoint << ": " << error;
    EXPECT_EQ(store::OssObjectUrl(*ep, "bk", "a b/c.txt"), c.url);
  }
  for (const char* bad : {"ftp://host", "host:port", "host:99999", "ho st", "u:p@host", "[::1"}) {
    std::string error;
    EXPECT_FALSE(store::ParseOssEndpoint(bad, error)) << bad;
    EXPECT_FALSE(error.empty()) << bad;
  }
}

TEST(OssSign, InitOssRefusesOnlyAnUnusableEndpoint) {
  const auto config = [](const char* endpoint) {
    return common::Value(common::Document{{"oss_endpoint", common::Value(endpoint)},
                                          {"oss_accesskeyid", common::Value("id")},
                                          {"oss_accesskeysecret", common::Value("secret")}});
  };
  EXPECT_EQ(store::InitOss(config("127.0.0.1:19010")), "");
  EXPECT_NE(store::InitOss(config("http://bad host")), "");
  // Read after both calls, so it pins the state a refused endpoint leaves: no client, although a
  // usable endpoint was given just before.
  EXPECT_FALSE(store::ossclient.has_value());
}

TEST(OssSign, DatesTypesAndDigests) {
  EXPECT_EQ(store::OssHttpDate(1132253398), "Thu, 17 Nov 2005 18:49:58 GMT");
  EXPECT_EQ(store::OssContentType("x/y.TXT"), "text/plain");
  EXPECT_EQ(store::OssContentType("5f0c3a.docx"),
            "application/vnd.openxmlformats-officedocument.wordprocessingml.document");
  // The dot belongs to the folder, so the name has no extension and gets the general binary type.
  EXPECT_EQ(store::OssContentType("a.b/noext"), "application/octet-stream");
  // Base64 of the 16 raw digest bytes, not of their hex text, as the Content-MD5 header requires.
  EXPECT_EQ(store::OssContentMd5(""), "1B2M2Y8AsgTpgAmY7PhCfg==");
  EXPECT_EQ(store::GetHashKey("abc"),
            "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
}

TEST(OssUpload, MultipartBody) {
  store::ossutil::MultipartForm form;
  ASSERT_EQ(form.error(), "");
  const std::string type = form.ContentType();
  ASSERT_TRUE(type.starts_with("multipart/form-data; boundary="));
  // The first equals sign is the one after "boundary", as the prefix asserted above contains no
  // other.
  const std::string boundary = type.substr(type.find('=') + 1);
  EXPECT_EQ(boundary.size(), 60u);
  form.WriteField("gzip", "false");
  form.WriteFile("file", "a\"b.txt", "x\r\ny");
  form.Close();
  // A second Close must add nothing: the expected body ends in a single closing delimiter.
  form.Close();
  // The quote in the file name is escaped, or it would end the filename parameter early. The line
  // break inside the content passes through unchanged.
  EXPECT_EQ(form.body(), "--" + boundary +
                             "\r\nContent-Disposition: form-data; name=\"gzip\"\r\n\r\nfalse\r\n"
                             "--" +
                             boundary +
                             "\r\nContent-Disposition: form-data; name=\"file\"; "
                             "filename=\"a\\\"b.txt\"\r\nContent-Type: application/octet-stream"
                             "\r\n\r\nx\r\ny\r\n--" +
                             boundary + "--\r\n");
  // A fresh form has its own boundary, so its content type differs.
  EXPECT_NE(store::ossutil::MultipartForm().ContentType(), type);
}

TEST(EsHelpers, PathsErrorsAndRedaction) {
  // Comma and star stay, because they list and match several indexes in a search path; a slash
  // would start a new segment and is escaped.
  EXPECT_EQ(store::EsPathSegment("bidding,oprd*"), "bidding,oprd*");
  EXPECT_EQ(store::EsPathSegment("a/b c"), "a%2Fb%20c");
  // Only the user part before the host goes. The later @ belongs to the path, so cutting at the
  // last one would lose the host.
  EXPECT_EQ(store::RedactUrl("http://user:pw@es:9200/x@y"), "http://es:9200/x@y");
  EXPECT_EQ(store::RedactUrl("http://es:9200"), "http://es:9200");
  EXPECT_EQ(store::EsStatusError(
                400, R"({"error":{"type":"parsing_exception","reason":"bad"},"status":400})"),
            "elastic: Error 400 (Bad Request): bad [type=parsing_exception]");
  // Without an error object in the body only the status and its standard text remain.
  EXPECT_EQ(store::EsStatusError(404, R"({"_id":"x","result":"not_found"})"),
            "elastic: Error 404 (Not Found)");
}

}  // namespace

// The stall limit of object-store and upload transfers (store::TransferLimits), through the upload
// service's POST against a local server: silence after the request ends the transfer at the
// reply limit, a reply that keeps trickling is not cut however long it takes.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "common/unique_fd.hpp"
#include "store/oss_upload.hpp"
#include "store/timeouts.hpp"

namespace {

using namespace std::chrono_literals;

// One connection at a time on 127.0.0.1: reads the request, then either never answers or
// answers "abcdef" a byte at a time, `gap` apart.
class SlowServer {
 public:
  explicit SlowServer(std::chrono::milliseconds gap) : gap_(gap) {
    listener_.reset(::socket(AF_INET, SOCK_STREAM, 0));
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    EXPECT_EQ(::bind(listener_.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    EXPECT_EQ(::listen(listener_.get(), 8), 0);
    socklen_t len = sizeof addr;
    ::getsockname(listener_.get(), reinterpret_cast<sockaddr*>(&addr), &len);
    port_ = ntohs(addr.sin_port);
    thread_ = std::thread([this] { Serve(); });
  }
  ~SlowServer() {
    stop_ = true;
    ::shutdown(listener_.get(), SHUT_RDWR);
    thread_.join();
  }
  std::string Url() const { return "http://127.0.0.1:" + std::to_string(port_) + "/upload"; }

 private:
  void Serve() {
    while (!stop_) {
      common::UniqueFd conn(::accept(listener_.get(), nullptr, nullptr));
      if (!conn) return;
      std::string request;
      char buf[4096];
      while (request.find("--\r\n", request.find("\r\n\r\n")) == std::string::npos) {
        const ssize_t n = ::recv(conn.get(), buf, sizeof buf, 0);
        if (n <= 0) break;
        request.append(buf, static_cast<std::size_t>(n));
      }
      if (gap_.count() == 0) {
        while (!stop_) std::this_thread::sleep_for(20ms);
        continue;
      }
      const std::string head = "HTTP/1.1 200 OK\r\nContent-Length: 6\r\nConnection: close\r\n\r\n";
      (void)::send(conn.get(), head.data(), head.size(), MSG_NOSIGNAL);
      for (char c : std::string("abcdef")) {
        std::this_thread::sleep_for(gap_);
        (void)::send(conn.get(), &c, 1, MSG_NOSIGNAL);
      }
    }
  }

  std::chrono::milliseconds gap_;
  common::UniqueFd listener_;
  int port_ = 0;
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

class TransferLimits : public testing::Test {
 protected:
  void SetUp() override { store::SetTimeouts({500ms, 1000ms}); }
  void TearDown() override { store::SetTimeouts(saved_); }

  static store::ossutil::PostReply PostTo(const std::string& url) {
    store::ossutil::MultipartForm form;
    form.WriteField("bucket_id", "detail");
    form.WriteFile("file", "a.txt", "body");
    return store::ossutil::Post(url, form);
  }

 private:
  store::StoreTimeouts saved_ = store::Timeouts();
};

TEST_F(TransferLimits, SilenceAfterTheRequestEndsTheTransferAtTheReplyLimit) {
  const SlowServer silent(0ms);
  const auto began = std::chrono::steady_clock::now();
  const auto reply = PostTo(silent.Url());
  const auto took = std::chrono::steady_clock::now() - began;
  EXPECT_FALSE(reply.ok);
  EXPECT_NE(reply.error.find("nothing moved for 1000 ms"), std::string::npos) << reply.error;
  // Checked about once a second while nothing moves; curl's own low-speed limit took five
  // seconds more.
  EXPECT_GE(took, 1000ms);
  EXPECT_LT(took, 3500ms);
}

TEST_F(TransferLimits, AReplyThatKeepsMovingIsNotCut) {
  const SlowServer trickle(400ms);  // 2.4 s in all, never 1 s without a byte
  const auto reply = PostTo(trickle.Url());
  EXPECT_TRUE(reply.ok) << reply.error;
  EXPECT_EQ(reply.body, "abcdef");
}

}  // namespace

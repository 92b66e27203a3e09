// One search-index client: a reusable HTTP connection to the nodes of one cluster.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/value.hpp"

namespace store {

// What one index request gave back.
struct EsResponse {
  long status = 0;         // HTTP status; 0 when no reply arrived
  std::string body;        // the reply body as sent by the node
  std::string error;       // why the request failed; empty on success (status 2xx)
  bool timed_out = false;  // no reply within the limits
  bool ok() const { return error.empty(); }
};

struct EsClientOptions {
  std::vector<std::string> urls;  // node base URLs; requests go round them in turn
  std::string username;           // basic authentication, only when either part is set
  std::string password;
  int retries = 0;  // extra attempts after a transport failure, each on the next node
  std::chrono::milliseconds retry_wait{100};
  // Bounds the health check made when the client is made, and every connection attempt.
  std::chrono::milliseconds connect_timeout{2000};
  // Bounds each reply after connecting; a request that gets none is not tried again.
  std::chrono::milliseconds reply_timeout{5000};
};

// Used by one operation at a time; the pool hands it from one operation to the next.
class EsClient {
 public:
  // Makes a client and checks that one of its nodes answers, as a client that could not reach
  // its cluster is of no use. Gives no client and the reason when making fails.
  static std::pair<std::unique_ptr<EsClient>, std::string> Make(EsClientOptions options);

  ~EsClient();
  EsClient(const EsClient&) = delete;
  EsClient& operator=(const EsClient&) = delete;

  bool IsRunning() const;
  // Closes the connection; every later request fails.
  void Stop();

  // One request; target is the path with its query string, e.g. "/bidding/_search".
  EsResponse Perform(std::string_view method, std::string_view target, std::string_view body = {});

  // Writes of single entries (typeless endpoints), with an immediate refresh when asked.
  EsResponse UpdateDoc(std::string_view index, std::string_view id, const common::Value& partial,
                       bool refresh);
  EsResponse DeleteDoc(std::string_view index, std::string_view id, bool refresh);

 private:
  explicit EsClient(EsClientOptions options);
  EsResponse PerformOnce(const std::string& node, std::string_view method, std::string_view target,
                         std::string_view body, std::chrono::milliseconds total_limit);

  const EsClientOptions options_;
  mutable std::mutex mu_;  // guards the handle against a Stop from another thread
  void* curl_ = nullptr;   // CURL*, kept to reuse its connection
  bool running_ = true;
  std::size_t next_node_ = 0;
};

using EsClientPtr = std::unique_ptr<EsClient>;

// Percent-encodes one path segment; "," and "*" stay, so that index lists and patterns work.
std::string EsPathSegment(std::string_view s);
// A node URL without any "user:password@" part, for error texts.
std::string RedactUrl(std::string_view url);
// The error text of a failed reply: "elastic: Error 400 (Bad Request): <reason> [type=<type>]".
std::string EsStatusError(long status, std::string_view body);

}  // namespace store

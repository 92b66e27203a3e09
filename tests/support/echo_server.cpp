// A small server on the graceful-restart listener for the black-box tests of
// tests/integration/test_listener.py. Its settings come from the environment, which a restart
// hands on unchanged (positional arguments would end the option parsing of the next process):
//   ECHO_ADDR (default "127.0.0.1:8080"), ECHO_WORKERS, ECHO_QUEUE, ECHO_MAX_CONNS,
//   ECHO_IO_THREADS, ECHO_BODY_LIMIT, ECHO_IDLE_MS, ECHO_READ_MS.
// Routes: /fast, /slow?ms=N, /pid, /conn (the client's address as seen), /echo (the body back),
// /fault (a handler that throws). Logs "echo: slow handed over" once the handler pool took a
// /slow request, and "echo: slow start N" when it runs.
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <stdexcept>
#include <string>
#include <thread>

#include "common/log.hpp"
#include "web/endless.hpp"

namespace {

std::string Env(const char* name, const std::string& fallback) {
  const char* v = std::getenv(name);
  return v && *v ? v : fallback;
}

std::string QueryValue(std::string_view target, std::string_view key) {
  const auto q = target.find('?');
  if (q == std::string_view::npos) return {};
  std::string_view rest = target.substr(q + 1);
  while (!rest.empty()) {
    const auto amp = rest.find('&');
    const auto pair = rest.substr(0, amp);
    const auto eq = pair.find('=');
    if (pair.substr(0, eq) == key && eq != std::string_view::npos) {
      return std::string(pair.substr(eq + 1));
    }
    if (amp == std::string_view::npos) break;
    rest.remove_prefix(amp + 1);
  }
  return {};
}

void Handle(web::Exchange& ex) {
  const std::string_view target = ex.request.target();
  const std::string_view path = target.substr(0, target.find('?'));
  auto& res = ex.response;
  res.set(web::http::field::content_type, "text/plain; charset=utf-8");
  if (path == "/fast") {
    res.body() = "ok";
  } else if (path == "/slow") {
    const int ms = std::atoi(QueryValue(target, "ms").c_str());
    common::Logf("echo: slow start {}", ms);
    std::this_thread::sleep_for(std::chrono::milliseconds(ms));
    res.body() = "slow " + std::to_string(ms);
  } else if (path == "/pid") {
    res.body() = std::to_string(::getpid());
  } else if (path == "/conn") {
    res.body() = ex.remote;
  } else if (path == "/echo") {
    res.body() = ex.request.body().Text();
  } else if (path == "/fault") {
    throw std::runtime_error("echo: fault on purpose");
  } else {
    res.result(web::http::status::not_found);
    res.body() = "404 page not found";
  }
}

// Every route runs on the handler pool, as a handler that waits on a store would.
bool Serve(web::Exchange& ex) {
  // Read before the hand-over: a worker may finish the exchange at once.
  const bool slow = ex.request.target().starts_with("/slow");
  const bool queued = ex.offload->Submit([&ex] {
    if (!common::Catch([&] { Handle(ex); })) {
      ex.response =
          web::HttpResponse{web::http::status::internal_server_error, ex.request.version()};
      ex.response.set(web::http::field::content_type, "text/plain; charset=utf-8");
      ex.response.body() = "Server Error";
    }
    ex.finish();
  });
  if (!queued) {
    ex.response.result(web::http::status::service_unavailable);
    ex.response.set(web::http::field::retry_after, "1");
  } else if (slow) {
    // Tests wait for this line to know that the request holds a worker or a queue place.
    common::LogLine("echo: slow handed over");
  }
  return !queued;
}

}  // namespace

int main(int argc, char** argv) {
  web::endless::SetCommandLine(argc, argv);
  web::endless::ParseCommandLine();
  auto& options = web::endless::DefaultServerOptions;
  options.workers = std::stoul(Env("ECHO_WORKERS", "64"));
  options.queue = std::stoul(Env("ECHO_QUEUE", "1024"));
  options.max_conns = std::stoul(Env("ECHO_MAX_CONNS", "10000"));
  options.io_threads = std::stoul(Env("ECHO_IO_THREADS", "1"));
  options.body_limit = std::stoull(Env("ECHO_BODY_LIMIT", std::to_string(64ull << 20)));
  options.idle_timeout = std::chrono::milliseconds(
      std::stoll(Env("ECHO_IDLE_MS", std::to_string(options.idle_timeout.count()))));
  options.read_timeout = std::chrono::milliseconds(
      std::stoll(Env("ECHO_READ_MS", std::to_string(options.read_timeout.count()))));

  const std::string error =
      web::endless::ListenAndServe(Env("ECHO_ADDR", "127.0.0.1:8080"), Serve, [] {});
  common::LogLine(std::to_string(::getpid()) + " echo: serving ended: " + error);
  return 0;
}

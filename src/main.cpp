// The Back office: start-up sequence and run.
//
// Routes are declared beside their handlers, one registration function per action type:
//   Front       src/accounts/front.cpp        /, /front/...
//   RepairRule  src/records/repair_rule.cpp   /service/vt/...
//   OprdData    src/consoles/oprd_data.cpp    /service/oprd/...
//   VtData      src/consoles/vt_data.cpp      /service/vt/find..., /service/vt/site
//   App         src/consoles/app_monitor.cpp  /service/app/monitor/...
//   Lua         src/crawler/lua.cpp           /lua/...
//   OutboxPage  src/consoles/outbox_page.cpp  /service/outbox... (super user only)
//   FailPoints  src/consoles/fail_points.cpp  /debug/failpoints... (test builds only)
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "accounts/access.hpp"
#include "accounts/front.hpp"
#include "accounts/password.hpp"
#include "common/background.hpp"
#include "common/config.hpp"
#include "common/log.hpp"
#include "common/memory_trim.hpp"
#include "consoles/app_monitor.hpp"
#include "consoles/fail_points.hpp"
#include "consoles/health.hpp"
#include "consoles/oprd_data.hpp"
#include "consoles/outbox_page.hpp"
#include "consoles/vt_data.hpp"
#include "crawler/lua.hpp"
#include "notify/time_task.hpp"
#include "notify/udp_task.hpp"
#include "records/attachments.hpp"
#include "records/bulk_tools.hpp"
#include "records/outbox.hpp"
#include "records/record_colls.hpp"
#include "records/repair_rule.hpp"
#include "store/cache_startup.hpp"
#include "store/dictionaries.hpp"
#include "store/elastic_config.hpp"
#include "store/mongo_handles.hpp"
#include "store/oss_client.hpp"
#include "store/timeouts.hpp"
#include "web/app.hpp"
#include "web/client_address.hpp"
#include "web/descriptor_limit.hpp"
#include "web/endless.hpp"
#include "web/frame_log.hpp"
#include "web/gate.hpp"
#include "web/render.hpp"

namespace {

[[noreturn]] void Refuse(const std::string& why) {
  common::LogLine("cannot start: " + why);
  std::exit(1);
}

// A positive number from the configuration replaces the built-in bound.
template <class T>
void SetIfPositive(std::string_view key, T& bound) {
  if (const auto n = common::ConfigNumber(key); n > 0) bound = static_cast<T>(n);
}
void SetIfPositive(std::string_view key, std::chrono::milliseconds& bound) {
  if (const auto n = common::ConfigNumber(key); n > 0) bound = std::chrono::milliseconds(n);
}
void SetIfPositive(std::string_view key, std::chrono::seconds& bound) {
  if (const auto n = common::ConfigNumber(key); n > 0) bound = std::chrono::seconds(n);
}

// "host:port" to listen on; an empty host is every interface, an IPv6 literal gets brackets.
std::string ListenAddress(const std::string& host, const std::string& port) {
  const bool v6 = host.find(':') != std::string::npos && !host.starts_with('[');
  return (v6 ? "[" + host + "]" : host) + ":" + port;
}

// "trusted_proxies": a JSON array of addresses. Anything else there refuses the start: a
// balancer that is not believed would put every client behind it under one address.
std::vector<std::string> TrustedProxies() {
  const common::Value& setting = common::Sysconfig["trusted_proxies"];
  if (setting.is_null()) return {};
  const common::List* list = setting.list();
  if (!list) Refuse("trusted_proxies: not a list of addresses");
  std::vector<std::string> out;
  for (const auto& item : *list) {
    const std::string* text = item.text();
    if (!text || !web::CanonicalAddress(*text)) {
      Refuse("trusted_proxies: not an address: " + common::FormatV(item));
    }
    out.push_back(*text);
  }
  return out;
}

}  // namespace

int main(int argc, char* argv[]) {
  // A peer that closed its socket must fail the write, not end the process.
  std::signal(SIGPIPE, SIG_IGN);
  // Static preparation: the listener's options, the root application and its gate.
  web::endless::SetCommandLine(argc, argv);
  web::endless::ParseCommandLine();
  web::App& app = web::RootApp();
  app.AddFilter(web::LoginGate);
  // Cross-site POSTs are refused; routes follow the operator's menu.
  accounts::InstallAccessRules(app);

  // 1. Configuration and the Article id scramblers.
  common::ReadConfig(common::Sysconfig);
  if (const auto problem = common::CheckConfig(common::Sysconfig)) Refuse(*problem);
  // The allocator is tuned before any thread of ours allocates.
  common::MemoryOptions memory;
  SetIfPositive("malloc_arenas", memory.arenas);
  SetIfPositive("malloc_trim_slack", memory.trim_slack);
  common::TuneAllocator(memory);
  common::MakeScramblers(common::Sysconfig);

  // 2. The document stores. Every store call from here on has the configured time limits.
  store::SetTimeouts(store::ReadStoreTimeouts(common::Sysconfig));
  if (const auto problem = store::InitMgoPool(common::Sysconfig)) Refuse(*problem);

  // 3. The dictionaries, the search-index pools, the published-data stores.
  store::initCitys();
  store::initInfoType();
  store::initBuyerClass();
  store::initScopeClass();
  store::InitEs(common::Sysconfig);
  if (const auto problem = store::InitVTMgo(common::Sysconfig)) Refuse(*problem);
  // The collections that routes naming one may reach (README: record_colls).
  records::LoadRecordColls(common::Sysconfig);
  // The cache pools, then "qyxy_id" (after them: the first call replaces the whole table).
  if (const auto problem = store::InitVTRedis(common::Sysconfig)) Refuse(*problem);
  if (const auto problem = store::InitQyxyRedis(common::Sysconfig)) Refuse(*problem);

  // 4. The UDP endpoint of the node notifications.
  notify::InitUdp();

  // 5. The object-store client.
  if (const auto error = store::InitOss(common::Sysconfig); !error.empty()) {
    store::PrintError(error);
    std::exit(255);
  }

  // 6. Frame settings.
  app.config.recover_panic = true;
  app.config.profiler = true;
  app.config.template_dir = "web/templates";
  app.config.static_dir = "web/res";
  app.config.mode = 2;
  web::TemplateKey = common::ConfigText("tpl_con_key");

  // 7. The six action types, in this order.
  accounts::RegisterFront(app);
  accounts::RegisterAccountTools(app);
  records::RegisterRepairRule(app);
  records::RegisterRepairTools(app);
  records::RegisterBulkTools(app);
  consoles::RegisterOprdData(app);
  consoles::RegisterVtData(app);
  consoles::RegisterApp(app);
  consoles::RegisterAppTools(app);
  crawler::RegisterLua(app);
  // The health route of the load balancer, and its view in the diagnostics.
  consoles::RegisterHealth(app);
  // The super user's page of the side effects waiting to be tried again (README: outbox).
  consoles::RegisterOutboxPage(app);
  // Fail points for the tests, in a test build only (common/fail_point.hpp).
  consoles::RegisterFailPoints(app);

  // Behind TLS (a balancer that ends it, say) every cookie carries Secure.
  app.config.secure_cookies = common::Sysconfig["https"].boolean().value_or(false);

  // 8. Sessions live for an hour.
  app.config.session_timeout = std::chrono::hours(1);
  // 9. The frame log shows warnings and worse.
  web::SetFrameLogLevel(web::Level::Warn);

  // The bounds of the server, the sessions and the background work (README: configuration).
  auto& options = web::endless::DefaultServerOptions;
  SetIfPositive("http_workers", options.workers);
  SetIfPositive("http_queue", options.queue);
  SetIfPositive("http_io_threads", options.io_threads);
  SetIfPositive("http_max_conns", options.max_conns);
  options.max_conns = web::FitConnectionBound(options.max_conns);
  SetIfPositive("http_conns_per_addr", options.conns_per_addr);
  options.trusted_proxies = TrustedProxies();
  SetIfPositive("http_body_limit", options.body_limit);
  SetIfPositive("http_open_body_limit", options.open_body_limit);
  SetIfPositive("http_body_spill", options.body_spill);
  SetIfPositive("http_body_memory", options.body_memory);
  SetIfPositive("http_drain_limit", options.drain_limit);
  SetIfPositive("http_header_limit", options.header_limit);
  SetIfPositive("http_idle_timeout_ms", options.idle_timeout);
  SetIfPositive("http_head_timeout_ms", options.head_timeout);
  SetIfPositive("http_read_timeout_ms", options.read_timeout);
  SetIfPositive("http_write_timeout_ms", options.write_timeout);
  SetIfPositive("http_refusal_log_ms", options.refusal_log_interval);
  SetIfPositive("session_anon_limit", app.config.session_anon_limit);
  auto login_checks = accounts::DefaultPasswordGateBounds();
  SetIfPositive("login_checks", login_checks.slots);
  SetIfPositive("login_check_queue", login_checks.queue);
  SetIfPositive("login_check_wait_ms", login_checks.wait);
  accounts::SetPasswordGateBounds(login_checks);
  // Purges scan the whole cache: a few threads keep one slow scan from delaying the others.
  std::size_t background_threads = 4;
  std::size_t background_queue = 10'000;
  SetIfPositive("background_threads", background_threads);
  SetIfPositive("background_queue", background_queue);
  common::BackgroundTasks().Start(background_threads, background_queue);
  // Freed memory goes back to the system within a minute of a burst.
  std::size_t trim_interval = 10;
  SetIfPositive("malloc_trim_interval_s", trim_interval);
  common::BackgroundTasks().Every(std::chrono::seconds(trim_interval),
                                  [slack = memory.trim_slack] { common::TrimFreedMemory(slack); });

  // One attachment repair, every fetch and object-store write of it together.
  records::UpfileLimits upfile;
  SetIfPositive("upfile_request_timeout_s", upfile.request);
  records::SetUpfileLimits(upfile);

  // Store and node health, checked in the background for /healthz.
  std::size_t health_interval = 10;
  SetIfPositive("health_interval_s", health_interval);
  // A node is down when no notice could reach it: the setting, its address or port unusable, or
  // the UDP endpoint not bound.
  consoles::StartHealthChecks({{std::string(notify::kIndexNode),
                                [] { return notify::NodeUnusable(notify::kIndexNode).empty(); }},
                               {std::string(notify::kProjectNode),
                                [] { return notify::NodeUnusable(notify::kProjectNode).empty(); }}},
                              std::chrono::seconds(health_interval));

  // Side effects that failed with their change are tried again until done (README: outbox).
  records::outbox::Start(records::outbox::ReadSettings());

  // 10. The monitor task: one pass now, then every ten minutes.
  notify::TimeTask();
  // 11. The sweep over pending monitor probes.
  notify::MailWork(common::BackgroundTasks());

  const std::string port = common::ConfigText("port");
  common::LogLine("port:" + port);
  app.StartSessions();
  const std::string error = web::endless::ListenAndServe(
      ListenAddress(common::ConfigText("listen_addr"), port), app.AsHandler(), [] {});
  // The listener has logged a failure to listen; a stop ends with the closed listener's error.
  const bool never_served =
      error.rfind("net.Listen error", 0) == 0 || error.rfind("net.FileListener error", 0) == 0;
  // Our own threads stop here. A handler past the grace period (or a store client's thread) may
  // still run: leave without static destructors, which it could still be using.
  app.StopSessions();
  records::outbox::Stop();
  common::BackgroundTasks().Stop();
  std::fflush(nullptr);
  std::quick_exit(never_served ? 1 : 0);
}

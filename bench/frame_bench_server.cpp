// The frame and server under load: the real application with its login gate and one gated JSON
// route, served through the graceful listener. Writes the JSON reply and a logged-in session id
// to files so that the peer servers can serve the very same bytes to the same cookie.
//
// usage: frame_bench_server PORT STATIC_DIR OUT_DIR
#include <fstream>
#include <iostream>

#include "common/json.hpp"
#include "web/app.hpp"
#include "web/endless.hpp"
#include "web/frame_log.hpp"
#include "web/gate.hpp"

namespace {

// A typical list reply of the pages' scripts.
common::Value BenchReply() {
  common::List rows;
  for (int i = 0; i < 5; ++i) {
    rows.push_back(common::Value(common::Document{
        {"_id", common::Value("5f1a2b3c4d5e6f7a8b9c0d1" + std::to_string(i))},
        {"title", common::Value("某某市政府采购项目公告 <第" + std::to_string(i) + "包>")},
        {"area", common::Value("北京")},
        {"publishtime", common::Value::Int64(1765700000 + i)}}));
  }
  return common::Value(
      common::Document{{"rep", common::Value(true)}, {"data", common::Value(rows)}});
}

// As the personal menu does: the reply is encoded once and kept in memory.
const std::string& EncodedReply() {
  static const std::string reply = common::ToJson(BenchReply());
  return reply;
}

struct Bench : web::Action {
  using web::Action::Action;
  void Reply() {
    if (SessionUser()) ServeJsonText(EncodedReply());
  }
};

}  // namespace

int main(int argc, char* argv[]) {
  if (argc < 4) {
    std::cerr << "usage: frame_bench_server PORT STATIC_DIR OUT_DIR\n";
    return 2;
  }
  const char* args[] = {argv[0]};
  web::endless::SetCommandLine(1, args);
  web::App& app = web::RootApp();
  app.AddFilter(web::LoginGate);
  app.config.static_dir = argv[2];
  app.config.template_dir = argv[2];
  app.config.session_timeout = std::chrono::hours(1);
  // Like the personal menu: it reads only memory, so it runs on the socket thread.
  app.AddAction<Bench>("Bench", {{"/front/bench", WEB_HANDLER(Bench::Reply), {}, web::kInline}});
  web::SetFrameLogLevel(web::Level::Warn);
  app.StartSessions();

  const std::string session = app.sessions().NewId("bench");
  app.sessions().store().Set(session, "user",
                             common::Value(common::Document{{"name", common::Value("bench")}}));
  const std::string out = argv[3];
  std::ofstream(out + "/session") << session;
  std::ofstream(out + "/reply.json") << EncodedReply();

  const std::string error =
      web::endless::ListenAndServe(std::string("127.0.0.1:") + argv[1], app.AsHandler(), [] {});
  if (!error.empty()) std::cerr << error << "\n";
  return 0;
}

#include "consoles/app_monitor.hpp"

#include <re2/re2.h>

#include "common/convert.hpp"
#include "common/dates.hpp"
#include "common/log.hpp"
#include "consoles/list_reply.hpp"
#include "notify/monitor_state.hpp"
#include "notify/time_task.hpp"
#include "records/change_runner.hpp"
#include "records/operator_name.hpp"
#include "store/mongo_args.hpp"
#include "store/mongo_handles.hpp"
#include "web/list_page.hpp"

namespace consoles {

using common::Document;
using common::Value;

namespace {

// The menu page each route belongs to: access follows the operator's menu.
constexpr const char* kMonitorPage = "/service/app/monitor/list";  // the monitored applications

constexpr const char* kColl = "app_list";

Value Rep(bool ok) {
  return Value(Document{{"rep", Value(ok)}});
}

// The reply of a checked write: rep false with the reason when it reached no entry.
Value WriteReply(const store::WriteResult& write, std::string_view what) {
  if (write.reached()) return Rep(true);
  common::LogLine(std::string(what) +
                  " not written: " + (write.ok ? std::string("nothing matched") : write.error));
  return Value(Document{{"msg", Value(write.ok ? records::kNothingMatched : records::kWriteFailed)},
                        {"rep", Value(false)}});
}

// The application of the form field "data", read unfiltered and typed by name.
std::optional<AppFields> FormApp(const web::Action& action) {
  const Document form = action.GetPostForm();
  const auto it = form.find("data");
  return ReadAppFields(common::ObjToMap(it == form.end() ? Value() : it->second));
}

// port, stype and status are machine integers; only the time is a 64-bit count.
Document Written(const AppFields& app) {
  return Document{
      {"name", Value(app.name)},        {"ip", Value(app.ip)},
      {"port", Value::Int(app.port)},   {"leader", Value(app.leader)},
      {"mail", Value(app.mail)},        {"timing", Value(app.timing)},
      {"stype", Value::Int(app.stype)}, {"updatetime", Value::Int64(common::NowUnix())}};
}

std::string Text(const Value& v) {
  return common::ObjToString(v);
}

// A mail field with a piece that is no address: nothing is written, and the piece is named.
Value MailRefusal(std::string_view bad) {
  return Value(
      Document{{"msg", Value("通知邮箱格式不正确：" + std::string(bad))}, {"rep", Value(false)}});
}

}  // namespace

std::optional<AppFields> ReadAppFields(const Value& data) {
  AppFields app;
  app.name = Text(data["name"]);
  if (app.name.empty()) return std::nullopt;
  // Address and port joined by ":"; a third piece is ignored. Without a ":" there is no port
  // to probe, and the application is refused like one without a name.
  const std::string ip_port = Text(data["ip_port"]);
  const auto colon = ip_port.find(':');
  if (colon == std::string::npos) return std::nullopt;
  app.ip = ip_port.substr(0, colon);
  const auto next = ip_port.find(':', colon + 1);
  app.port = common::IntAll(Value(
      ip_port.substr(colon + 1, next == std::string::npos ? std::string::npos : next - colon - 1)));
  app.leader = Text(data["leader"]);
  app.mail = Text(data["mail"]);
  app.timing = Text(data["timing"]);
  app.stype = common::IntAll(data["stype"]);
  app.status = common::IntAll(data["status"]);
  return app;
}

std::string BadMailAddress(std::string_view field) {
  // One "@" with text on both sides and no blanks, as the user page checks a login email.
  static const RE2 kAddress(R"([^@\s,;<>"]+@[^@\s,;<>"]+)");
  std::size_t start = 0;
  while (start <= field.size()) {
    std::size_t end = field.find(',', start);
    if (end == std::string_view::npos) end = field.size();
    std::string_view piece = field.substr(start, end - start);
    while (!piece.empty() && (piece.front() == ' ' || piece.front() == '\t'))
      piece.remove_prefix(1);
    while (!piece.empty() && (piece.back() == ' ' || piece.back() == '\t')) piece.remove_suffix(1);
    if (!piece.empty() && !RE2::FullMatch(piece, kAddress)) return std::string(piece);
    start = end + 1;
  }
  return {};
}

// Creating, editing and deleting an entry take POST only.
void RegisterApp(web::App& app) {
  app.AddAction<App>(
      "App",
      {
          {"/service/app/monitor/list", WEB_HANDLER(App::AppList), kMonitorPage},
          {"/service/app/monitor/create", WEB_HANDLER(App::AppCreate), kMonitorPage,
           web::kPostOnly},
          {"/service/app/monitor/edit", WEB_HANDLER(App::AppEdit), kMonitorPage, web::kPostOnly},
          {"/service/app/monitor/del", WEB_HANDLER(App::AppDel), kMonitorPage, web::kPostOnly},
      });
}

void RegisterAppTools(web::App& app) {
  app.AddAction<App>("App", {
                                {"/service/app/monitor/check", WEB_HANDLER(App::AppCheck),
                                 kMonitorPage, web::kPostOnly},
                            });
}

void App::AppList() {
  if (!IsPost()) {
    Render("app/app_list.html");
    return;
  }
  const web::ListPage page = web::ReadListPage(*this);
  // The search text is the operator's pattern, handed to the store as a value.
  const Value query(Document{{"name", Value(Document{{"$regex", Value(GetString("identity"))}})},
                             {"del", Value(false)}});
  Value reply = ListReply(store::Mgo, kColl, query, Value(), page);
  // What the last probe of each listed application gave, as far as this process knows.
  Document* doc = reply.doc();
  const auto data = doc ? doc->find("data") : Document::iterator();
  if (doc && data != doc->end() && data->second.list()) {
    for (Value& app : *data->second.list()) {
      const auto state = notify::MonitorStates().Get(store::BsonIdToSId(app["_id"]));
      if (state) app.set("probe", Value(notify::ProbeStateName(*state)));
    }
  }
  ServeJson(reply);
}

void App::AppCreate() {
  if (!IsPost()) return;
  const auto app = FormApp(*this);
  if (!app) return ServeJson(Rep(false));
  if (const std::string bad = BadMailAddress(app->mail); !bad.empty()) {
    return ServeJson(MailRefusal(bad));
  }
  Document doc = Written(*app);
  doc.emplace("del", Value(false));
  doc.emplace("status", Value::Int(1));
  if (store::Mgo.Save(kColl, Value(std::move(doc))).empty()) {
    common::LogLine("monitored application " + app->name + " not registered");
    return ServeJson(Value(Document{{"msg", Value(records::kWriteFailed)}, {"rep", Value(false)}}));
  }
  ServeJson(Rep(true));
}

void App::AppEdit() {
  if (!IsPost()) return;
  const auto app = FormApp(*this);
  if (!app) return ServeJson(Rep(false));
  if (const std::string bad = BadMailAddress(app->mail); !bad.empty()) {
    return ServeJson(MailRefusal(bad));
  }
  Document set = Written(*app);
  set.emplace("status", Value::Int(app->status));
  // del and checktime stay as they are: the task alone stamps checktime.
  const std::string id = GetString("id");
  ServeJson(
      WriteReply(store::Mgo.UpdateById(kColl, Value(id), Value(Document{{"$set", Value(set)}})),
                 "monitored application " + id));
}

void App::AppDel() {
  if (!IsPost()) return;
  const Value set(Document{{"$set", Value(Document{{"del", Value(true)}})}});
  const std::string id = GetString("id");
  ServeJson(
      WriteReply(store::Mgo.UpdateById(kColl, Value(id), set), "monitored application " + id));
}

void App::AppCheck() {
  const std::string id = GetString("id");
  const auto found = store::Mgo.FindById(kColl, id, Value());
  if (found.failed()) {
    common::LogLine("monitored application " + id + " not checked: read failed: " + found.error);
    return ServeJson(
        Value(Document{{"msg", Value(records::kStoreUnavailable)}, {"rep", Value(false)}}));
  }
  // A removed application is checked no more, as by the passes.
  if (!found.found() || found.doc["del"] == Value(true)) {
    return ServeJson(
        Value(Document{{"msg", Value("该应用不存在或已删除")}, {"rep", Value(false)}}));
  }
  const notify::ProbeState state = notify::CheckNow(found.doc, common::NowUnix());
  common::LogLine("monitored application " + id + " checked by " + records::OperatorName(*this) +
                  ": " + std::string(notify::ProbeStateName(state)));
  ServeJson(Value(Document{{"probe", Value(notify::ProbeStateName(state))}, {"rep", Value(true)}}));
}

}  // namespace consoles

/*
 * Builds the JSON notices for two configured nodes, sends them through one UDP endpoint shared by
 * the process, and follows monitor probes until they are acknowledged or given up. Notices go
 * through SendToNode, which reads the node's setting anew on each call and returns the reason when
 * a send fails. Probes enter the shared pending map before they are sent; the receive handler
 * takes them out by key, and a periodic sweep resends or reports those still there. Handler and
 * sweep run concurrently and meet in that map, under its lock. InitUdp has to run first, because
 * an unbound endpoint fails every send.
 */
#include "notify/udp_task.hpp"

#include <chrono>
#include <thread>

#include <fmt/format.h>

#include "common/background.hpp"
#include "common/config.hpp"
#include "common/convert.hpp"
#include "common/dates.hpp"
#include "common/fail_point.hpp"
#include "common/json.hpp"
#include "common/log.hpp"
#include "notify/mail.hpp"
#include "notify/monitor_state.hpp"
#include "store/mongo_args.hpp"

namespace notify {

using common::Document;
using common::Value;

const std::vector<std::string> ElementsPro = {
    "projectname",   "projectcode", "buyer",      "agency",         "area",       "city",
    "publishtime",   "toptype",     "subtype",    "district",       "title",      "buyerperson",
    "buyertel",      "buyerclass",  "createtime", "review_experts", "purchasing", "href",
    "topscopeclass", "budget",      "bidamount",  "winner",         "s_winner"};

bool TouchesProject(const Document& marks) {
  for (const auto& name : ElementsPro) {
    const auto it = marks.find(name);
    if (it != marks.end() && !it->second.is_null()) return true;
  }
  return false;
}

UdpClient& Udpclient() {
  // Never destroyed: the reader and the sweep run until the process ends.
  static auto* client = new UdpClient;
  return *client;
}

TaskMap& UdpTaskMap() {
  // Left undestroyed like the endpoint, since the receive handler and the sweep may still use the
  // map while the process exits.
  static auto* map = new TaskMap;
  return *map;
}

void InitUdp() {
  auto& client = Udpclient();
  client.Local = common::ObjToString(common::Sysconfig["udpport"]);
  client.BufSize = 1024;
  common::LogLine("Udp服务监听 " + client.Local);
  // From here on processUdpMsg may run on other threads, even before InitUdp returns. It needs no
  // set-up, because the pending map is created on first use.
  client.Listen(processUdpMsg);
  // With port 0 the system chooses the port; this line names the one bound.
  if (const auto bound = client.Bound()) common::LogLine("udp listening on " + bound->Text());
}

std::optional<UdpAddr> NodeAddr(std::string_view setting) {
  const Value& node = common::Sysconfig[setting];
  // A missing addr and an addr that does not parse stay distinct: the first gives nullopt, the
  // second an address without an ip. SettingProblem words its reason by that difference.
  if (!node.is_doc() || !node["addr"].is_text()) return std::nullopt;
  return UdpAddr::FromText(node["addr"].str(), common::IntAll(node["port"]));
}

namespace {

// The reason a node setting gives no address to send to, "" when it gives one.
std::string SettingProblem(std::string_view setting, const std::optional<UdpAddr>& to) {
  const Value& node = common::Sysconfig[setting];
  if (!node.is_doc()) return fmt::format("no setting {}", setting);
  if (!to) return fmt::format("setting {} has no addr", setting);
  if (!to->ip) return fmt::format("the addr of setting {} is no IPv4 address", setting);
  // The ip is known to be present here, so what remains is the port, for example "setting
  // indexNode: port 0 is out of 1..65535".
  if (const std::string why = to->Unusable(); !why.empty()) {
    return fmt::format("setting {}: {}", setting, why);
  }
  return {};
}

}  // namespace

std::string NodeUnusable(std::string_view setting) {
  if (std::string why = SettingProblem(setting, NodeAddr(setting)); !why.empty()) return why;
  if (!Udpclient().Bound()) return "the UDP endpoint is not bound";
  return {};
}

namespace {

std::string Encode(const Document& payload) {
  return common::ToJson(Value(payload), common::JsonStyle::Compact);
}

}  // namespace

std::string IndexNotice(std::string_view id, std::string_view coll) {
  const common::ObjectId oid = store::StringTOBsonId(id);
  // Both ends of the range are the same id, so the query selects that single record. PayloadId
  // reads the $gte end to name the notice in log lines, so a change of this shape must be made
  // there too.
  Document range{{"$gte", Value(oid)}, {"$lte", Value(oid)}};
  Document query{{"_id", Value(std::move(range))}};
  // The stype of this notice comes from the node's setting, while the other notices carry a fixed
  // one.
  const Value& node = common::Sysconfig[kIndexNode];
  return Encode({{"coll", Value(coll)},
                 {"query", Value(std::move(query))},
                 {"stype", Value(common::ObjToString(node["stype"]))}});
}

std::string UpdateInfoNotice(std::string_view id, std::optional<std::string_view> coll) {
  Document payload{{"infoid", Value(id)}, {"stype", Value("updateInfo")}};
  if (coll) payload.emplace("coll", Value(*coll));
  return Encode(payload);
}

std::string DeleteInfoNotice(std::string_view id) {
  return Encode({{"infoid", Value(id)}, {"stype", Value("deleteInfo")}});
}

std::string UpdateProNotice(std::string_view pid, const Value& update_field) {
  return Encode(
      {{"pid", Value(pid)}, {"stype", Value("updatePro")}, {"updateField", update_field}});
}

// Counts bytes, not characters, and adds the header: with a BufSize of 1024, a payload of 1019
// bytes fits and one of 1020 does not.
bool FitsDatagram(std::string_view payload) {
  return payload.size() + kFrameHeader <= Udpclient().BufSize;
}

std::string PayloadId(std::string_view payload) {
  const auto parsed = common::ParseJson(payload);
  if (!parsed || !parsed->is_doc()) return "-";
  // The first of these names with a non-empty text wins. An index notice has none of them at its
  // top level and falls through to the id in its query.
  for (const char* name : {"infoid", "pid", "key"}) {
    if (const Value& v = (*parsed)[name]; v.is_text() && !v.str().empty()) {
      return std::string(v.str());
    }
  }
  if (const Value& v = (*parsed)["query"]["_id"]["$gte"]; v.is_text()) return std::string(v.str());
  return "-";
}

store::SendResult SendToNode(std::string_view setting, std::string_view payload) {
  const std::string about = fmt::format("{} (id {})", setting, PayloadId(payload));
  const auto to = NodeAddr(setting);
  std::string why = SettingProblem(setting, to);
  if (why.empty() && BO_FAIL_POINT("node.{}", setting)) why = "fail point";
  // Dereferencing the address is valid only because SettingProblem gives a reason for an empty
  // one, so an empty why implies an address.
  store::SendResult sent = why.empty() ? Udpclient().WriteUdp(payload, OP_TYPE_DATA, *to, about)
                                       : store::SendResult::Failed(std::move(why));
  // Also reached when the system refused the datagram and it waits for another attempt, so this
  // line alone does not mean the notice is lost.
  if (!sent.sent) common::LogLine(fmt::format("udp: notice to {} not sent: {}", about, sent.error));
  return sent;
}

store::SendResult BiddingIndexUdp(std::string_view id, std::string_view coll) {
  return SendToNode(kIndexNode, IndexNotice(id, coll));
}

store::SendResult ProjectSetUdp(std::string_view id, std::string_view coll) {
  return SendToNode(kProjectNode, UpdateInfoNotice(id, coll));
}

store::SendResult DeleteInfoUdp(std::string_view id) {
  return SendToNode(kProjectNode, DeleteInfoNotice(id));
}

void TaskMap::Store(std::string key, UdpNode node) {
  // The entry is built before the lock is taken, which keeps the allocation out of the locked
  // section. A pending entry of the same key is replaced by a new pointer, which RemoveIf can tell
  // from the old one.
  auto entry = std::make_shared<UdpNode>(std::move(node));
  std::lock_guard lock(mu_);
  entries_[std::move(key)] = std::move(entry);
}

bool TaskMap::StoreNew(std::string key, UdpNode node) {
  auto entry = std::make_shared<UdpNode>(std::move(node));
  std::lock_guard lock(mu_);
  // try_emplace leaves an existing entry untouched, and the node built above is then discarded.
  return entries_.try_emplace(std::move(key), std::move(entry)).second;
}

bool TaskMap::Remove(std::string_view key) {
  std::lock_guard lock(mu_);
  return entries_.erase(std::string(key)) > 0;
}

bool TaskMap::RemoveIf(std::string_view key, const std::shared_ptr<UdpNode>& node) {
  std::lock_guard lock(mu_);
  const auto it = entries_.find(std::string(key));
  // Compares pointers, not contents. The caller's shared_ptr keeps the old node alive, so a newer
  // node cannot have the same address and be mistaken for it.
  if (it == entries_.end() || it->second != node) return false;
  entries_.erase(it);
  return true;
}

std::vector<TaskMap::Entry> TaskMap::Snapshot() const {
  std::lock_guard lock(mu_);
  // Copies the keys and pointers but not the nodes: a retry counted through one snapshot is still
  // there in the next, and a node removed meanwhile stays valid for whoever holds the snapshot.
  return {entries_.begin(), entries_.end()};
}

std::size_t TaskMap::Size() const {
  std::lock_guard lock(mu_);
  return entries_.size();
}

void processUdpMsg(std::uint8_t type, std::string payload, UdpAddr /*from*/) {
  // Remove succeeds once per stored entry, so a repeated or late acknowledgement does not reach
  // MonitorStates.
  if (type == OP_NOOP && !payload.empty() && UdpTaskMap().Remove(payload)) {
    MonitorStates().Acknowledged(payload);
  }
}

namespace {

void SendProbe(std::string_view name, std::string_view key, std::string_view payload,
               const UdpAddr& addr) {
  const std::string about = fmt::format("the monitor probe of {} (id {})", name, key);
  const store::SendResult sent = Udpclient().WriteUdp(payload, OP_TYPE_DATA, addr, about);
  if (!sent.sent) common::LogLine(fmt::format("udp: {} not sent: {}", about, sent.error));
}

}  // namespace

std::string ProbeKey(std::string_view id, std::int64_t now) {
  // Id "7" at 1700000000 gives "1700000000-7-monitor".
  return fmt::format("{}-{}-{}", now, id, "monitor");
}

std::string udpNode(std::string_view ip, std::string_view id, std::string_view name,
                    std::string_view to, std::int64_t port, std::int64_t now) {
  const UdpAddr addr = UdpAddr::FromText(ip, port);
  std::string key = ProbeKey(id, now);
  std::string payload = Encode({{"key", Value(key)}, {"stype", Value("monitor")}});
  // Stored before the send: a quick acknowledgement would otherwise find no entry to remove, and
  // the answered probe would later be reported as unanswered.
  UdpTaskMap().Store(key, UdpNode{payload, addr, now, 0, std::string(to), std::string(name)});
  SendProbe(name, key, payload, addr);
  return key;
}

std::string udpCheck(std::string_view ip, std::string_view id, std::string_view name,
                     std::int64_t port, std::int64_t now) {
  const UdpAddr addr = UdpAddr::FromText(ip, port);
  std::string key = ProbeKey(id, now);
  std::string payload = Encode({{"key", Value(key)}, {"stype", Value("monitor")}});
  // A pending probe of this key answers for the check; replacing it would drop its alert.
  if (UdpTaskMap().StoreNew(key, UdpNode{payload, addr, now, 0, {}, std::string(name), false})) {
    SendProbe(name, key, payload, addr);
  }
  return key;
}

void SweepPending(std::int64_t now, std::string_view api) {
  for (const auto& [key, node] : UdpTaskMap().Snapshot()) {
    const std::int64_t elapsed = now - node->timestamp;
    // The timestamp is not renewed by a resend. With passes every 60 seconds, a probe sent at
    // second 0 is only logged at 60 and 120, sent again at 180 (retry 1), and removed and reported
    // at 240 (retry 2).
    if (elapsed > 120) {
      ++node->retry;
      if (node->retry > 1) {
        // An acknowledgement that arrived meanwhile took the entry: no alert then.
        if (!UdpTaskMap().RemoveIf(key, node)) continue;
        // Runs for operator's checks too; only the mail below depends on alert.
        MonitorStates().Reported(key);
        if (!node->alert) {
          common::LogLine(
              fmt::format("monitor: the check of {} (id {}) was not answered", node->name, key));
          continue;
        }
        MailAlert(api, node->name, node->to,
                  UnansweredProbeAlert(node->name, node->addr.Text(), node->timestamp));
      } else {
        common::Debug("udp重发", key);
        SendProbe(node->name, key, node->data, node->addr);
      }
    } else if (elapsed > 10) {
      common::LogLine("[INFO] udp任务超时中.. " + key);
    }
  }
}

void MailWork(common::Background& tasks) {
  common::Debug("mailWork...");
  const Value& jkmail = common::Sysconfig["jkmail"];
  const std::string api = common::ObjToString(jkmail["api"]);
  // The task outlives this call, so it holds its own copy of api. The address is read once here,
  // and a later change of the setting does not reach the sweep.
  tasks.Every(std::chrono::seconds(60), [api] { SweepPending(common::NowUnix(), api); });
}

}  // namespace notify

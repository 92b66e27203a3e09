// Node notifications: the process-wide UDP endpoint, the payloads told to the index node and the
// project node, and the monitor probes that wait for their acknowledgement.
//
// A send says whether its datagram left (store::SendResult; no node answers a notice). A notice
// or probe that did not leave is logged with the node (or application) and the payload's id, and
// so is every datagram the resend queue drops; nothing is lost without a line.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "common/value.hpp"
#include "notify/udp_client.hpp"
#include "store/result.hpp"

namespace common {
class Background;
}

namespace notify {

// The record fields whose change concerns the project node.
extern const std::vector<std::string> ElementsPro;

// True when the marks hold a name of ElementsPro with a value other than null.
bool TouchesProject(const common::Document& marks);

// The one endpoint of the process.
UdpClient& Udpclient();

// Binds the endpoint to the setting "udpport" and starts receiving. Start-up refuses a missing
// "udpport" before this runs.
void InitUdp();

// Settings of the two nodes.
inline constexpr std::string_view kIndexNode = "indexNode";
inline constexpr std::string_view kProjectNode = "vt_pro_node";

// The address of a node setting: nothing when the setting is not an object or its "addr" is not
// text. An addr that is no IPv4 literal, or a port out of 1..65535, gives an address every send
// to fails (NodeUnusable tells).
std::optional<UdpAddr> NodeAddr(std::string_view setting);

// Why no notice can reach a node, "" when one can: the setting missing or no object, its addr
// not text or no IPv4 literal, its port out of 1..65535, or the endpoint not bound. Names the
// setting, never its address.
std::string NodeUnusable(std::string_view setting);

// Payloads, compact JSON with sorted keys. A record id that is no object id is written as the
// all-zero id in the index notice.
std::string IndexNotice(std::string_view id, std::string_view coll);
// coll is left out when not given (bulk modify).
std::string UpdateInfoNotice(std::string_view id, std::optional<std::string_view> coll);
std::string DeleteInfoNotice(std::string_view id);
// The correction of a project's fields: updateField carries the field marks as the page sent them
// (JSON text as a text value).
std::string UpdateProNotice(std::string_view pid, const common::Value& update_field);

// True when the payload fits one datagram of the endpoint; a longer one would reach the node cut
// off, as invalid JSON.
bool FitsDatagram(std::string_view payload);

// Sends a payload to a node. Sent: the datagram left (the node does not answer). Failed, with
// the reason, when the node setting is unusable (NodeUnusable, nothing sent) or the system
// refused the datagram (it is tried again in the background, see UdpClient::WriteUdp). A failure
// is logged with the node and the payload's id; so is a datagram the background gives up on.
[[nodiscard]] store::SendResult SendToNode(std::string_view setting, std::string_view payload);

// The id a payload is about, for log lines: its infoid, pid or key, or the record id of an index
// notice's query; "-" when it has none.
std::string PayloadId(std::string_view payload);

// The index notice for a record; the updateInfo and deleteInfo notices to the project node.
[[nodiscard]] store::SendResult BiddingIndexUdp(std::string_view id, std::string_view coll);
[[nodiscard]] store::SendResult ProjectSetUdp(std::string_view id, std::string_view coll);
[[nodiscard]] store::SendResult DeleteInfoUdp(std::string_view id);

// One monitor probe waiting for its acknowledgement. Only the sweep changes retry.
struct UdpNode {
  std::string data;  // the payload, kept for the resend
  UdpAddr addr;
  std::int64_t timestamp = 0;  // Unix seconds of the first send
  int retry = 0;
  std::string to;     // mail recipients
  std::string name;   // the application's name
  bool alert = true;  // false for an operator's check: unanswered, it is logged, not mailed
};

// The pending probes. Visits work on a snapshot, so acknowledgements never wait for a sweep.
class TaskMap {
 public:
  using Entry = std::pair<std::string, std::shared_ptr<UdpNode>>;

  void Store(std::string key, UdpNode node);
  // Stores the node unless the key is pending already; false then.
  bool StoreNew(std::string key, UdpNode node);
  bool Remove(std::string_view key);
  // Removes the entry only while it is still that node (a newer probe may have replaced it).
  bool RemoveIf(std::string_view key, const std::shared_ptr<UdpNode>& node);
  std::vector<Entry> Snapshot() const;
  std::size_t Size() const;

 private:
  mutable std::mutex mu_;
  std::unordered_map<std::string, std::shared_ptr<UdpNode>> entries_;
};

TaskMap& UdpTaskMap();

// The receive handler: an acknowledgement (type 0) clears the pending probe it names.
void processUdpMsg(std::uint8_t type, std::string payload, UdpAddr from);

// The key of the probe sent to the application of registry id `id` at `now`, echoed in its
// acknowledgement. By id, not by name: names may repeat, and two applications of one name
// probed in the same second would answer for each other.
std::string ProbeKey(std::string_view id, std::int64_t now);

// Sends a monitor probe to the application of registry id `id` and enters it as pending;
// returns its key. A probe that does not leave is logged and stays pending: unanswered, it
// raises the alert.
std::string udpNode(std::string_view ip, std::string_view id, std::string_view name,
                    std::string_view to, std::int64_t port, std::int64_t now);

// An operator's check: a probe like udpNode's whose silence is logged and never mailed. When a
// probe of the same key (the same application and second) is pending already, none is sent.
std::string udpCheck(std::string_view ip, std::string_view id, std::string_view name,
                     std::int64_t port, std::int64_t now);

// One pass over the pending probes at time now: an entry older than 120 seconds is sent again
// once, and at the next such pass removed and reported by mail to api (a mail that does not go
// out, also for want of an api, is logged).
void SweepPending(std::int64_t now, std::string_view api);

// The sweep every 60 seconds on the background executor until it stops, the first pass at once.
void MailWork(common::Background& tasks);

}  // namespace notify

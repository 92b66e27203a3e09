// What the last check of each monitored application gave, for the registry page. Held in
// memory only, like the pending probes: a restart forgets it.
#pragma once

#include <cstddef>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>

namespace notify {

enum class ProbeState {
  Pending,     // a probe is out and not yet acknowledged
  Answered,    // the probe was acknowledged, or the connection opened
  Unanswered,  // the probe was reported by mail, or the connection failed three times
};

std::string_view ProbeStateName(ProbeState state);  // "pending", "answered", "unanswered"

class ProbeStates {
 public:
  // At most this many applications are followed; further ones are not shown.
  static constexpr std::size_t kMaxApps = 10'000;

  // A probe with this key went out to application id.
  void Probed(const std::string& id, const std::string& key);
  // The probe of this key was acknowledged, or reported unanswered.
  void Acknowledged(std::string_view key);
  void Reported(std::string_view key);
  // A connection check of application id gave ok.
  void Checked(const std::string& id, bool ok);

  std::optional<ProbeState> Get(std::string_view id) const;

  // Keeps the states of the applications `ids` only: a pass over the registry drops those of
  // applications it no longer checks (removed or paused), which would otherwise stay for the
  // life of the process.
  void Keep(const std::unordered_set<std::string>& ids);

 private:
  struct Entry {
    ProbeState state = ProbeState::Pending;
    std::string key;  // the key of the last probe; empty for connection checks
  };
  void Settle(std::string_view key, ProbeState state);
  bool Room(const std::string& id) const;

  mutable std::mutex mu_;
  std::unordered_map<std::string, Entry> by_id_;
  std::unordered_map<std::string, std::string> id_of_key_;  // last probe key -> id
};

ProbeStates& MonitorStates();

}  // namespace notify

/*
 * Keeps the latest check result per application in two maps under one mutex: id to entry, and
 * probe key back to id. Probed and Checked replace an entry by id, while an acknowledgement or
 * report knows just the key and goes through Settle.
 */
#include "notify/monitor_state.hpp"

namespace notify {

std::string_view ProbeStateName(ProbeState state) {
  switch (state) {
    case ProbeState::Pending:
      return "pending";
    case ProbeState::Answered:
      return "answered";
    case ProbeState::Unanswered:
      return "unanswered";
  }
  return "";
}

// The caller must hold mu_. When the table is full, known ids are still updated and new ones are
// turned away until Keep makes room.
bool ProbeStates::Room(const std::string& id) const {
  return by_id_.contains(id) || by_id_.size() < kMaxApps;
}

void ProbeStates::Probed(const std::string& id, const std::string& key) {
  std::lock_guard lock(mu_);
  if (!Room(id)) return;
  Entry& entry = by_id_[id];
  // The old key goes before the new one is entered: a late answer to an earlier probe then finds
  // nothing, and a key used twice is not erased right after its insert.
  if (!entry.key.empty()) id_of_key_.erase(entry.key);
  entry = Entry{ProbeState::Pending, key};
  id_of_key_[key] = id;
}

void ProbeStates::Settle(std::string_view key, ProbeState state) {
  std::lock_guard lock(mu_);
  const auto it = id_of_key_.find(std::string(key));
  if (it == id_of_key_.end()) return;
  const auto entry = by_id_.find(it->second);
  if (entry != by_id_.end()) entry->second.state = state;
}

void ProbeStates::Acknowledged(std::string_view key) {
  Settle(key, ProbeState::Answered);
}

void ProbeStates::Reported(std::string_view key) {
  Settle(key, ProbeState::Unanswered);
}

void ProbeStates::Checked(const std::string& id, bool ok) {
  std::lock_guard lock(mu_);
  if (!Room(id)) return;
  Entry& entry = by_id_[id];
  if (!entry.key.empty()) id_of_key_.erase(entry.key);
  entry = Entry{ok ? ProbeState::Answered : ProbeState::Unanswered, {}};
}

std::optional<ProbeState> ProbeStates::Get(std::string_view id) const {
  std::lock_guard lock(mu_);
  const auto it = by_id_.find(std::string(id));
  if (it == by_id_.end()) return std::nullopt;
  return it->second.state;
}

void ProbeStates::Keep(const std::unordered_set<std::string>& ids) {
  std::lock_guard lock(mu_);
  std::erase_if(by_id_, [&ids](const auto& entry) { return !ids.contains(entry.first); });
  // Both maps are cut by the same ids, so no key is left pointing at a dropped application.
  std::erase_if(id_of_key_, [&ids](const auto& entry) { return !ids.contains(entry.second); });
}

ProbeStates& MonitorStates() {
  // Never destroyed, so detached threads can still use it while the process exits.
  static auto* states = new ProbeStates;
  return *states;
}

}  // namespace notify

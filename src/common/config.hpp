// The configuration map: "./config.json" read once at start-up, read-only afterwards.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "common/value.hpp"

namespace common {

// Written only by the start-up thread, before any other thread exists.
extern Value Sysconfig;

// Reads a JSON file into target. A missing or unreadable file, or text that is not a JSON object,
// leaves target an empty document; nothing is reported.
void ReadConfig(Value& target, const std::string& path = "./config.json");

// Settings readers. Text: only JSON text counts, anything else is "". Number: a JSON number
// (fraction dropped) or text of decimal digits, anything else 0. Section: a JSON object, or text
// holding one with apostrophes for quotation marks; missing or unreadable gives an empty document.
std::string ConfigText(const Value& config, std::string_view key);
std::int64_t ConfigNumber(const Value& config, std::string_view key);
Document ConfigSection(const Value& config, std::string_view key);

inline std::string ConfigText(std::string_view key) {
  return ConfigText(Sysconfig, key);
}
inline std::int64_t ConfigNumber(std::string_view key) {
  return ConfigNumber(Sysconfig, key);
}
inline Document ConfigSection(std::string_view key) {
  return ConfigSection(Sysconfig, key);
}

// The settings without which the process cannot serve. Returns a message naming the first
// unusable setting, or nothing when the configuration can be used.
std::optional<std::string> CheckConfig(const Value& config);

// Makes the six Article id scramblers from their key settings.
void MakeScramblers(const Value& config);

}  // namespace common

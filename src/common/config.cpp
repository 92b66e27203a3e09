/*
 * Loads the JSON settings, reads single values from them with lenient defaults, and checks and
 * applies those the process depends on. ReadConfig fails silently, so it is CheckConfig that turns
 * a missing file or bad setting into a message. MakeScramblers belongs after that check, because a
 * scrambler's key must not be empty.
 */
#include "common/config.hpp"

#include <fstream>
#include <iterator>

#include "common/article.hpp"
#include "common/convert.hpp"
#include "common/json.hpp"

namespace common {

Value Sysconfig = Value::NewDoc();

void ReadConfig(Value& target, const std::string& path) {
  // Cleared first, so a failed read leaves an empty document instead of the earlier settings.
  target = Value::NewDoc();
  std::ifstream in(path, std::ios::binary);
  if (!in) return;
  const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  auto parsed = ParseJson(text);
  if (parsed && parsed->is(Kind::Doc)) target = std::move(*parsed);
}

std::string ConfigText(const Value& config, std::string_view key) {
  return ObjToString(config[key]);
}

std::int64_t ConfigNumber(const Value& config, std::string_view key) {
  const Value& v = config[key];
  if (v.is_number()) return IntAll(v);
  if (v.is_text()) {
    const std::string_view s = v.str();
    // IntAll would accept a sign in text; this test does not, so "8080" gives 8080 while "-1" and
    // "+80" give 0.
    if (s.empty() || s.find_first_not_of("0123456789") != std::string_view::npos) return 0;
    return IntAll(v);
  }
  return 0;
}

Document ConfigSection(const Value& config, std::string_view key) {
  const Value section = ObjToMap(config[key]);
  if (const Document* d = section.doc()) return *d;
  return {};
}

namespace {

// Settings whose key material must be present: an empty key cannot scramble anything.
constexpr std::string_view kKeySettings[] = {"se_key",  "se2_key",  "bse_key",    "bse2_key",
                                             "ese_key", "ese2_key", "tpl_con_key"};

}  // namespace

std::optional<std::string> CheckConfig(const Value& config) {
  const Document* d = config.doc();
  if (!d || d->empty()) {
    return "config.json is missing, unreadable or not a JSON object";
  }
  if (!config["udpport"].is_text()) {
    return "setting \"udpport\" is missing or not text (the local UDP address, e.g. \":9010\")";
  }
  const Document vtredis = ConfigSection(config, "vtredis");
  const auto it = vtredis.find("redis_vt");
  const std::string redis_vt = it == vtredis.end() ? "" : ObjToString(it->second);
  // An absent section or entry reads as "" and so fails here too; beyond the "=", the form of the
  // address is not checked.
  if (redis_vt.find('=') == std::string::npos) {
    return "setting \"vtredis.redis_vt\" holds no \"=\" (expected name=host:port)";
  }
  // A key that MakeScramblers reads must stay listed in kKeySettings, or an empty one would pass
  // this check.
  for (const auto key : kKeySettings) {
    if (ConfigText(config, key).empty()) {
      return "setting \"" + std::string(key) + "\" is missing or empty (a key of the public site)";
    }
  }
  return std::nullopt;
}

void MakeScramblers(const Value& config) {
  Scramblers.SE = SimpleEncrypt(ConfigText(config, "se_key"));
  Scramblers.SE2 = SimpleEncrypt(ConfigText(config, "se2_key"));
  Scramblers.BSE = SimpleEncrypt(ConfigText(config, "bse_key"));
  Scramblers.BSE2 = SimpleEncrypt(ConfigText(config, "bse2_key"));
  Scramblers.ESE = SimpleEncrypt(ConfigText(config, "ese_key"));
  Scramblers.ESE2 = SimpleEncrypt(ConfigText(config, "ese2_key"));
}

}  // namespace common

/*
 * Gathers the usable collection names into one set and answers membership by exact match.
 * LoadRecordColls replaces that set without a lock, so it must finish before other threads call
 * IsRecordColl.
 */
#include "records/record_colls.hpp"

#include "common/config.hpp"
#include "common/log.hpp"

namespace records {

namespace {

// Written only by the start-up thread, read-only afterwards.
CollSet loaded;

bool UsableName(std::string_view name) {
  // The explicit length 2 keeps the NUL among the searched characters; a plain literal would end
  // before it.
  return !name.empty() && name.find_first_of(std::string_view("$\0", 2)) == std::string::npos &&
         !name.starts_with("system.");
}

}  // namespace

CollSet RecordCollections(const common::Value& config) {
  CollSet colls{"bidding", "bidding_back"};
  const common::Value vtmgo(common::ConfigSection(config, "vtmgo"));
  for (const char* key : {"vtcollname1", "vtcollname2"}) {
    if (std::string name = common::ConfigText(vtmgo, key); UsableName(name)) {
      colls.insert(std::move(name));
    }
  }
  const common::Value& more = config["record_colls"];
  // Null just means no extra names, so it passes without the log line that a value of another type
  // gets.
  if (more.is_null()) return colls;
  const common::List* list = more.list();
  if (!list) {
    common::LogLine("record_colls: not a list of collection names, ignored");
    return colls;
  }
  for (const common::Value& name : *list) {
    if (name.is_text() && UsableName(name.str())) {
      colls.emplace(name.str());
    } else {
      common::LogLine("record_colls: an entry that is no collection name, ignored");
    }
  }
  return colls;
}

void LoadRecordColls(const common::Value& config) {
  loaded = RecordCollections(config);
}

bool IsRecordColl(std::string_view coll) {
  return loaded.contains(coll);
}

}  // namespace records

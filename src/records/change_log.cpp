/*
 * Builds the stored form of a change-log entry from a ChangeLog, stamping the time itself so that
 * a caller cannot choose it.
 */
#include "records/change_log.hpp"

#include "common/dates.hpp"

namespace records {

using common::Value;

common::Document ChangeLogDocument(const ChangeLog& entry) {
  common::Document doc{
      {"s_modifyuser", Value(entry.user)},
      {"s_type", Value(entry.type)},
      {"i_modifytime", Value::Int64(common::NowUnix())},
      {"s_modifyreason", Value(entry.reason)},
      {"s_backupid", Value(entry.id)},
  };
  // A given but empty document still writes its key: RepairNewSave passes {} and so stores an
  // empty o_oldinfo.
  if (entry.oldinfo) doc.emplace("o_oldinfo", *entry.oldinfo);
  if (entry.newinfo) doc.emplace("o_newinfo", *entry.newinfo);
  if (entry.modifyinfo) doc.emplace("modifyinfo", *entry.modifyinfo);
  if (!entry.coll.empty()) doc.emplace("s_coll", Value(entry.coll));
  if (!entry.batchid.empty()) doc.emplace("s_batchid", Value(entry.batchid));
  return doc;
}

}  // namespace records

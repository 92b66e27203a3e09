// Change-log entries: one document per change of a record, with who, when, why, the record
// before and the values written.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "common/value.hpp"

namespace records {

// Kinds of change (s_type).
inline constexpr int kCreated = 1;
inline constexpr int kModified = 2;
inline constexpr int kDeleted = 3;
inline constexpr int kProjectChanged = 4;

struct ChangeLog {
  std::string user;  // s_modifyuser: the acting operator's name
  int type = kModified;
  std::string reason;                       // s_modifyreason
  std::string id;                           // s_backupid
  std::optional<common::Value> oldinfo;     // o_oldinfo; left out when not given
  std::optional<common::Value> newinfo;     // o_newinfo
  std::optional<common::Value> modifyinfo;  // the marks, or a fixed text
  std::string coll;                         // s_coll: the record's collection; left out when empty
  std::string batchid;  // s_batchid: the bulk run the change belongs to; left out when empty
};

// The document written for an entry; i_modifytime is now.
common::Document ChangeLogDocument(const ChangeLog& entry);

}  // namespace records

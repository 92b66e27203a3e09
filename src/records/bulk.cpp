// Spreadsheet bulk modify and delete, and the publishing import.
#include "records/repair_rule.hpp"

namespace records {

void RepairRule::RepairBulk() {
  NotImplemented();
}
void RepairRule::RepairImport() {
  NotImplemented();
}
void RepairRule::RepairImport1() {
  NotImplemented();
}
void RepairRule::RepairModify() {
  NotImplemented();
}
void RepairRule::RepairDel() {
  NotImplemented();
}
void RepairRule::RepairRecord() {
  NotImplemented();
}
void RepairRule::RepairBulkAddImp() {
  NotImplemented();
}
void RepairRule::RepairBulkAdd() {
  NotImplemented();
}

}  // namespace records

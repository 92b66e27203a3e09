// Project repair.
#include "records/repair_rule.hpp"

namespace records {

void RepairRule::RepairPro() {
  NotImplemented();
}
void RepairRule::RepairFindPro() {
  NotImplemented();
}
void RepairRule::RepairPid() {
  NotImplemented();
}
void RepairRule::RepairProSave() {
  NotImplemented();
}
void RepairRule::RepairProRecord() {
  NotImplemented();
}

}  // namespace records

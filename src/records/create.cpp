// Manual creation, publishing and the duplicate flag.
#include "records/repair_rule.hpp"

namespace records {

void RepairRule::RepairEdit1() {
  NotImplemented();
}
void RepairRule::RepairEdit2() {
  NotImplemented();
}
void RepairRule::RepairCreate() {
  NotImplemented();
}
void RepairRule::RepairNewSave() {
  NotImplemented();
}
void RepairRule::RepairNewAdd() {
  NotImplemented();
}
void RepairRule::RepairPub() {
  NotImplemented();
}

}  // namespace records

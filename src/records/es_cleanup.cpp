// Search-index cleanup by field.
#include "records/repair_rule.hpp"

namespace records {

void RepairRule::EsDel() {
  NotImplemented();
}
void RepairRule::EsDelRecord() {
  NotImplemented();
}
void RepairRule::EsCount() {
  NotImplemented();
}
void RepairRule::EsDelBy() {
  NotImplemented();
}

}  // namespace records

// Attachment repair.
#include "records/repair_rule.hpp"

namespace records {

void RepairRule::UpFile() {
  NotImplemented();
}
void RepairRule::UpFileRecord() {
  NotImplemented();
}

}  // namespace records

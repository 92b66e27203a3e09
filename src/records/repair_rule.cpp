#include "records/repair_rule.hpp"

namespace records {

void RegisterRepairRule(web::App& app) {
  app.AddAction<RepairRule>(
      "RepairRule",
      {
          {"/service/vt/repair", "RepairList", &RepairRule::RepairList},
          {"/service/vt/searchID", "SearchID", &RepairRule::SearchID},
          {"/service/vt/searchVturl", "SearchVturl", &RepairRule::SearchVturl},
          {"/service/vt/searchSha", "SearchSha", &RepairRule::SearchSha},
          {"/service/vt/edit", "RepairEdit", &RepairRule::RepairEdit},
          {"/service/vt/editRepeat", "RepairEdit1", &RepairRule::RepairEdit1},
          {"/service/vt/editRepeat/save", "RepairEdit2", &RepairRule::RepairEdit2},
          {"/service/vt/delete", "RepairDelete", &RepairRule::RepairDelete},
          {"/service/vt/save", "RepairSave", &RepairRule::RepairSave},
          {"/service/vt/create", "RepairCreate", &RepairRule::RepairCreate},
          {"/service/vt/newSave", "RepairNewSave", &RepairRule::RepairNewSave},
          {"/service/vt/bulk_repair", "RepairBulk", &RepairRule::RepairBulk},
          {"/service/vt/importData", "RepairImport", &RepairRule::RepairImport},
          {"/service/vt/importData1", "RepairImport1", &RepairRule::RepairImport1},
          {"/service/vt/modifySave", "RepairModify", &RepairRule::RepairModify},
          {"/service/vt/delSave", "RepairDel", &RepairRule::RepairDel},
          {"/service/vt/modifyRecord", "RepairRecord", &RepairRule::RepairRecord},
          {"/service/vt/repair/pro", "RepairPro", &RepairRule::RepairPro},
          {"/service/vt/repair/queryPro", "RepairFindPro", &RepairRule::RepairFindPro},
          {"/service/vt/repair/queryPid", "RepairPid", &RepairRule::RepairPid},
          {"/service/vt/repair/pro/save", "RepairProSave", &RepairRule::RepairProSave},
          {"/service/vt/repair/pro/record", "RepairProRecord", &RepairRule::RepairProRecord},
          {"/service/vt/repair/newAdd", "RepairNewAdd", &RepairRule::RepairNewAdd},
          {"/service/vt/repair/pubSave", "RepairPub", &RepairRule::RepairPub},
          {"/service/vt/repair/bulkAdd/imp", "RepairBulkAddImp", &RepairRule::RepairBulkAddImp},
          {"/service/vt/repair/bulkAdd", "RepairBulkAdd", &RepairRule::RepairBulkAdd},
          {"/service/vt/repair/redis", "RedisRepair", &RepairRule::RedisRepair},
          {"/service/vt/repair/upfile", "UpFile", &RepairRule::UpFile},
          {"/service/vt/repair/upfile/record", "UpFileRecord", &RepairRule::UpFileRecord},
          {"/service/vt/repair/es/del", "EsDel", &RepairRule::EsDel},
          {"/service/vt/repair/es/del/record", "EsDelRecord", &RepairRule::EsDelRecord},
          {"/service/vt/repair/es/count/byField", "EsCount", &RepairRule::EsCount},
          {"/service/vt/repair/es/del/byField", "EsDelBy", &RepairRule::EsDelBy},
      });
}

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
void RepairRule::RepairNewAdd() {
  NotImplemented();
}
void RepairRule::RepairPub() {
  NotImplemented();
}
void RepairRule::RepairBulkAddImp() {
  NotImplemented();
}
void RepairRule::RepairBulkAdd() {
  NotImplemented();
}
void RepairRule::UpFile() {
  NotImplemented();
}
void RepairRule::UpFileRecord() {
  NotImplemented();
}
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

#include "records/repair_rule.hpp"

namespace records {

namespace {

// The menu page each route belongs to: access follows the operator's menu.
constexpr const char* kLookupPage =
    "/service/vt/repair";  // the lookup page and the record edit, delete and duplicate-flag actions
                           // it opens
constexpr const char* kCreatePage = "/service/vt/create";       // the simple creation form
constexpr const char* kBulkPage = "/service/vt/bulk_repair";    // spreadsheet modify and delete
constexpr const char* kProjectPage = "/service/vt/repair/pro";  // project repair
constexpr const char* kPublishPage =
    "/service/vt/repair/newAdd";  // the publishing form and its spreadsheet import
constexpr const char* kCachePage = "/service/vt/repair/redis";          // cache repair
constexpr const char* kAttachmentPage = "/service/vt/repair/upfile";    // attachment repair
constexpr const char* kIndexCleanupPage = "/service/vt/repair/es/del";  // search-index cleanup

}  // namespace

void RegisterRepairRule(web::App& app) {
  app.AddAction<RepairRule>(
      "RepairRule",
      {
          {"/service/vt/repair", "RepairList", &RepairRule::RepairList, kLookupPage},
          {"/service/vt/searchID", "SearchID", &RepairRule::SearchID, kLookupPage},
          {"/service/vt/searchVturl", "SearchVturl", &RepairRule::SearchVturl, kLookupPage},
          {"/service/vt/searchSha", "SearchSha", &RepairRule::SearchSha, kLookupPage},
          {"/service/vt/edit", "RepairEdit", &RepairRule::RepairEdit, kLookupPage},
          {"/service/vt/editRepeat", "RepairEdit1", &RepairRule::RepairEdit1, kLookupPage},
          {"/service/vt/editRepeat/save", "RepairEdit2", &RepairRule::RepairEdit2, kLookupPage},
          {"/service/vt/delete", "RepairDelete", &RepairRule::RepairDelete, kLookupPage},
          {"/service/vt/save", "RepairSave", &RepairRule::RepairSave, kLookupPage},
          {"/service/vt/create", "RepairCreate", &RepairRule::RepairCreate, kCreatePage},
          {"/service/vt/newSave", "RepairNewSave", &RepairRule::RepairNewSave, kCreatePage},
          {"/service/vt/bulk_repair", "RepairBulk", &RepairRule::RepairBulk, kBulkPage},
          {"/service/vt/importData", "RepairImport", &RepairRule::RepairImport, kBulkPage},
          {"/service/vt/importData1", "RepairImport1", &RepairRule::RepairImport1, kBulkPage},
          {"/service/vt/modifySave", "RepairModify", &RepairRule::RepairModify, kBulkPage},
          {"/service/vt/delSave", "RepairDel", &RepairRule::RepairDel, kBulkPage},
          {"/service/vt/modifyRecord", "RepairRecord", &RepairRule::RepairRecord, kBulkPage},
          {"/service/vt/repair/pro", "RepairPro", &RepairRule::RepairPro, kProjectPage},
          {"/service/vt/repair/queryPro", "RepairFindPro", &RepairRule::RepairFindPro,
           kProjectPage},
          {"/service/vt/repair/queryPid", "RepairPid", &RepairRule::RepairPid, kProjectPage},
          {"/service/vt/repair/pro/save", "RepairProSave", &RepairRule::RepairProSave,
           kProjectPage},
          {"/service/vt/repair/pro/record", "RepairProRecord", &RepairRule::RepairProRecord,
           kProjectPage},
          {"/service/vt/repair/newAdd", "RepairNewAdd", &RepairRule::RepairNewAdd, kPublishPage},
          {"/service/vt/repair/pubSave", "RepairPub", &RepairRule::RepairPub, kPublishPage},
          {"/service/vt/repair/bulkAdd/imp", "RepairBulkAddImp", &RepairRule::RepairBulkAddImp,
           kPublishPage},
          {"/service/vt/repair/bulkAdd", "RepairBulkAdd", &RepairRule::RepairBulkAdd, kPublishPage},
          {"/service/vt/repair/redis", "RedisRepair", &RepairRule::RedisRepair, kCachePage},
          {"/service/vt/repair/upfile", "UpFile", &RepairRule::UpFile, kAttachmentPage},
          {"/service/vt/repair/upfile/record", "UpFileRecord", &RepairRule::UpFileRecord,
           kAttachmentPage},
          {"/service/vt/repair/es/del", "EsDel", &RepairRule::EsDel, kIndexCleanupPage},
          {"/service/vt/repair/es/del/record", "EsDelRecord", &RepairRule::EsDelRecord,
           kIndexCleanupPage},
          {"/service/vt/repair/es/count/byField", "EsCount", &RepairRule::EsCount,
           kIndexCleanupPage},
          {"/service/vt/repair/es/del/byField", "EsDelBy", &RepairRule::EsDelBy, kIndexCleanupPage},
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

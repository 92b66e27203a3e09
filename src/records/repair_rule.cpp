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

// Routes run on the handler pool unless they only render their page (inline). Routes that change
// data take POST only; the attachment repair renders its page on GET and changes nothing then.
void RegisterRepairRule(web::App& app) {
  using web::kPostOnly;
  app.AddAction<RepairRule>(
      "RepairRule",
      {
          {"/service/vt/repair", WEB_HANDLER(RepairRule::RepairList), kLookupPage, web::kInline},
          {"/service/vt/searchID", WEB_HANDLER(RepairRule::SearchID), kLookupPage},
          {"/service/vt/searchVturl", WEB_HANDLER(RepairRule::SearchVturl), kLookupPage},
          {"/service/vt/searchSha", WEB_HANDLER(RepairRule::SearchSha), kLookupPage},
          {"/service/vt/edit", WEB_HANDLER(RepairRule::RepairEdit), kLookupPage},
          {"/service/vt/editRepeat", WEB_HANDLER(RepairRule::RepairEdit1), kLookupPage},
          {"/service/vt/editRepeat/save", WEB_HANDLER(RepairRule::RepairEdit2), kLookupPage,
           kPostOnly},
          {"/service/vt/delete", WEB_HANDLER(RepairRule::RepairDelete), kLookupPage, kPostOnly},
          {"/service/vt/save", WEB_HANDLER(RepairRule::RepairSave), kLookupPage, kPostOnly},
          {"/service/vt/create", WEB_HANDLER(RepairRule::RepairCreate), kCreatePage, web::kInline},
          {"/service/vt/newSave", WEB_HANDLER(RepairRule::RepairNewSave), kCreatePage, kPostOnly},
          {"/service/vt/bulk_repair", WEB_HANDLER(RepairRule::RepairBulk), kBulkPage},
          {"/service/vt/importData", WEB_HANDLER(RepairRule::RepairImport), kBulkPage},
          {"/service/vt/importData1", WEB_HANDLER(RepairRule::RepairImport1), kBulkPage},
          {"/service/vt/modifySave", WEB_HANDLER(RepairRule::RepairModify), kBulkPage, kPostOnly},
          {"/service/vt/delSave", WEB_HANDLER(RepairRule::RepairDel), kBulkPage, kPostOnly},
          {"/service/vt/modifyRecord", WEB_HANDLER(RepairRule::RepairRecord), kBulkPage},
          {"/service/vt/repair/pro", WEB_HANDLER(RepairRule::RepairPro), kProjectPage,
           web::kInline},
          {"/service/vt/repair/queryPro", WEB_HANDLER(RepairRule::RepairFindPro), kProjectPage},
          {"/service/vt/repair/queryPid", WEB_HANDLER(RepairRule::RepairPid), kProjectPage},
          {"/service/vt/repair/pro/save", WEB_HANDLER(RepairRule::RepairProSave), kProjectPage,
           kPostOnly},
          {"/service/vt/repair/pro/record", WEB_HANDLER(RepairRule::RepairProRecord), kProjectPage},
          {"/service/vt/repair/newAdd", WEB_HANDLER(RepairRule::RepairNewAdd), kPublishPage,
           web::kInline},
          {"/service/vt/repair/pubSave", WEB_HANDLER(RepairRule::RepairPub), kPublishPage,
           kPostOnly},
          {"/service/vt/repair/bulkAdd/imp", WEB_HANDLER(RepairRule::RepairBulkAddImp),
           kPublishPage},
          {"/service/vt/repair/bulkAdd", WEB_HANDLER(RepairRule::RepairBulkAdd), kPublishPage},
          {"/service/vt/repair/redis", WEB_HANDLER(RepairRule::RedisRepair), kCachePage,
           web::kInline},
          {"/service/vt/repair/upfile", WEB_HANDLER(RepairRule::UpFile), kAttachmentPage},
          {"/service/vt/repair/upfile/record", WEB_HANDLER(RepairRule::UpFileRecord),
           kAttachmentPage},
          {"/service/vt/repair/es/del", WEB_HANDLER(RepairRule::EsDel), kIndexCleanupPage,
           web::kInline},
          {"/service/vt/repair/es/del/record", WEB_HANDLER(RepairRule::EsDelRecord),
           kIndexCleanupPage},
          {"/service/vt/repair/es/count/byField", WEB_HANDLER(RepairRule::EsCount),
           kIndexCleanupPage},
          {"/service/vt/repair/es/del/byField", WEB_HANDLER(RepairRule::EsDelBy), kIndexCleanupPage,
           kPostOnly},
      });
}

// Routes of ours beside the table: the cleaning preview of the simple creation form, and the
// cache repair page's purge (POST id: the save's purges of the record, run now; replies "pages"
// and "keys" deleted, "pending" and "waits" when the pages' purge waits in the outbox).
void RegisterRepairTools(web::App& app) {
  app.AddAction<RepairRule>(
      "RepairRule",
      {
          {"/service/vt/create/preview", WEB_HANDLER(RepairRule::RepairCleanPreview), kCreatePage},
          {"/service/vt/repair/redis/purge", WEB_HANDLER(RepairRule::CachePurgeNow), kCachePage,
           web::kPostOnly},
      });
}

}  // namespace records

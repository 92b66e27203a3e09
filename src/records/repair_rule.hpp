// Action type RepairRule: bidding record maintenance.
#pragma once

#include <string>
#include <vector>

#include "web/app.hpp"

namespace records {

class RepairRule : public web::Action {
 public:
  using web::Action::Action;

  void RepairList();
  void SearchID();
  void SearchVturl();
  void SearchSha();
  void RepairEdit();
  void RepairEdit1();
  void RepairEdit2();
  void RepairDelete();
  void RepairSave();
  void RepairCreate();
  void RepairNewSave();
  void RepairCleanPreview();
  void RepairBulk();
  void RepairImport();
  void RepairImport1();
  void RepairModify();
  void RepairDel();
  void RepairRecord();
  void RepairPro();
  void RepairFindPro();
  void RepairPid();
  void RepairProSave();
  void RepairProRecord();
  void RepairNewAdd();
  void RepairPub();
  void RepairBulkAddImp();
  void RepairBulkAdd();
  void RedisRepair();
  void CachePurgeNow();
  void UpFile();
  void UpFileRecord();
  void EsDel();
  void EsDelRecord();
  void EsCount();
  void EsDelBy();
};

// Registers the routes of RepairRule with the application, in table order.
void RegisterRepairRule(web::App& app);
// Registers the routes of ours that serve the pages of RepairRule (previews) beside the table.
void RegisterRepairTools(web::App& app);

}  // namespace records

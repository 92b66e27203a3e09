// The bulk page's own routes beside the save routes: the workbook's rows with its column order,
// the preview of a save, the progress of the operator's running save and the sheet of failed
// rows. None of them writes a record.
#pragma once

#include <string>

#include "common/value.hpp"
#include "web/app.hpp"

namespace records {

class BulkTools : public web::Action {
 public:
  using web::Action::Action;

  void Import();
  void Preview();
  void Progress();
  void FailedSheet();
};

void RegisterBulkTools(web::App& app);

// What each row of a save would do, read from the stores but never written: the preview route's
// reply for "modify" or "delete" rows. A modification row of a found record names in "dropsMarks"
// the stored field marks that the save will drop (it replaces them). A row holding a spreadsheet
// error value ("#N/A",
// "#DIV/0!"…) as a field's text names those fields in "sheetErrors".
common::Value PreviewRows(const std::string& kind, const std::string& data);

// An XLSX workbook of the rows with their error text in a last column "错误原因", columns in the
// given order (then any others); "" when it cannot be written.
std::string FailedRowsWorkbook(const common::List& rows, const common::List& columns);

}  // namespace records

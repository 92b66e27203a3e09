// Reading the first sheet of an XLSX workbook into row documents, streamed: the sheet is parsed
// as it inflates and handed over row by row, so memory follows the widest row and the shared
// strings, never the sheet's length.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "common/value.hpp"

namespace records {

// What one workbook may cost. Archive entries are measured while they inflate: the sizes an
// entry's header declares are never trusted.
struct XlsxLimits {
  std::uint64_t max_entry_bytes = 512ull << 20;  // inflated bytes of one archive entry
  // Inflated bytes per compressed byte; spreadsheet XML stays far below it, deflate bombs near
  // 1000. Entries smaller than ratio_floor are not held to it (tiny entries compress oddly).
  std::uint64_t max_ratio = 250;
  std::uint64_t ratio_floor = 4ull << 20;
  std::uint64_t max_shared_bytes = 128ull << 20;  // text of the shared strings, held whole
  std::size_t max_cell_bytes = 1u << 20;          // one cell's text
  std::size_t max_row_bytes = 16u << 20;          // the text of one row's cells together
};

// One non-empty cell of a row: its column (0 for A) and its stored text.
struct SheetCell {
  std::uint32_t col = 0;
  std::string_view text;
};

// Receives each row that has a non-empty cell: its number (1 for the first row) and its cells in
// column order. Returning false stops the reading without an error.
using SheetRowSink = std::function<bool(std::uint32_t row, std::span<const SheetCell> cells)>;

// A workbook in a file, read piece by piece instead of whole.
struct XlsxFile {
  std::string path;
};

// Streams the first sheet of the workbook (found through the workbook's relationships). Cell
// text is as stored: shared and inline strings with their rich-text runs joined and phonetic
// runs left out, numbers as their digits, booleans "1"/"0", error values as their text ("#N/A"),
// formulas as their cached value, "_xHHHH_" escapes untouched. Part names are found without
// case, and "\" in entry names is taken as "/". Returns "" or the reason the workbook was refused.
std::string ReadFirstSheet(std::string_view xlsx, const SheetRowSink& sink,
                           const XlsxLimits& limits = {});
std::string ReadFirstSheet(const XlsxFile& xlsx, const SheetRowSink& sink,
                           const XlsxLimits& limits = {});

// The row documents of the bulk pages: the first row names the columns (a repeated name: the
// later column wins), every later row with a non-empty cell is one document. infoformat becomes
// an integer (0 when not a number), detail is also stored as contenthtml, all else stays text.
// A non-empty cell right of the last named column refuses the workbook: it has no field name.
// The sink returns false to stop.
std::string ForEachVtRow(std::string_view xlsx, const std::function<bool(common::Document&&)>& sink,
                         const XlsxLimits& limits = {});
std::string ForEachVtRow(const XlsxFile& xlsx, const std::function<bool(common::Document&&)>& sink,
                         const XlsxLimits& limits = {});

// At most this many row documents are read for one request; the reply carries all of them.
inline constexpr std::size_t kMaxVtRows = 100000;

struct VtRows {
  common::List rows;
  std::vector<std::string> columns;  // the header's names in column order, each once
  std::string error;                 // empty on success
};

// Every row document of the workbook, in sheet order.
VtRows ParsVtData(std::string_view xlsx);
VtRows ParsVtData(const XlsxFile& xlsx);

}  // namespace records

// The spreadsheet reader over arbitrary archive bytes: it must refuse or read, never crash, and
// its bounds must hold for small limits as for the defaults. The seeds store their entries
// uncompressed, so mutations reach the XML itself.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "records/xlsx_reader.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view bytes(reinterpret_cast<const char*>(data), size);
  const records::VtRows rows = records::ParsVtData(bytes);
  if (!rows.error.empty() && !rows.rows.empty()) __builtin_trap();
  for (const auto& row : rows.rows) {
    if (!row.doc() || row.doc()->empty()) __builtin_trap();
  }

  records::XlsxLimits small;
  small.max_entry_bytes = 1u << 16;
  small.ratio_floor = 1u << 10;
  small.max_ratio = 20;
  small.max_shared_bytes = 1u << 12;
  small.max_cell_bytes = 64;
  small.max_row_bytes = 256;
  std::size_t seen = 0;
  records::ReadFirstSheet(
      bytes,
      [&](std::uint32_t, std::span<const records::SheetCell> cells) {
        std::uint32_t last = 0;
        for (const auto& c : cells) {
          if (c.text.empty() || c.text.size() > small.max_cell_bytes) __builtin_trap();
          if (&c != cells.data() && c.col < last) __builtin_trap();
          last = c.col;
        }
        return ++seen < 1000;
      },
      small);
  return 0;
}

#include "records/xlsx_reader.hpp"

#include <minizip/zip.h>
#include <unistd.h>
#include <xlsxwriter.h>

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "common/json.hpp"

using common::Document;
using common::Value;

namespace {

std::string TempPath(const char* suffix) {
  static int n = 0;
  return (std::filesystem::temp_directory_path() /
          ("xlsx_reader_test_" + std::to_string(::getpid()) + "_" + std::to_string(++n) + suffix))
      .string();
}

std::string Slurp(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  std::filesystem::remove(path);
  return ss.str();
}

using Entries = std::vector<std::pair<std::string, std::string>>;

// An archive of the given entries, deflated.
std::string Zip(const Entries& entries) {
  const std::string path = TempPath(".zip");
  zipFile z = zipOpen64(path.c_str(), 0);
  EXPECT_NE(z, nullptr);
  for (const auto& [name, body] : entries) {
    zip_fileinfo info{};
    EXPECT_EQ(zipOpenNewFileInZip64(z, name.c_str(), &info, nullptr, 0, nullptr, 0, nullptr,
                                    Z_DEFLATED, Z_BEST_COMPRESSION, 1),
              ZIP_OK);
    EXPECT_EQ(zipWriteInFileInZip(z, body.data(), static_cast<unsigned>(body.size())), ZIP_OK);
    zipCloseFileInZip(z);
  }
  zipClose(z, nullptr);
  return Slurp(path);
}

constexpr const char* kRootRels =
    R"(<?xml version="1.0" encoding="UTF-8"?>
<Relationships xmlns="http://schemas.openxmlformats.org/package/2006/relationships">
<Relationship Id="rId1" Type="http://schemas.openxmlformats.org/officeDocument/2006/relationships/officeDocument" Target="xl/workbook.xml"/>
</Relationships>)";

constexpr const char* kWorkbook =
    R"(<?xml version="1.0" encoding="UTF-8"?>
<workbook xmlns="http://schemas.openxmlformats.org/spreadsheetml/2006/main" xmlns:r="http://schemas.openxmlformats.org/officeDocument/2006/relationships">
<sheets><sheet name="First" sheetId="7" r:id="rId9"/><sheet name="Second" sheetId="1" r:id="rId1"/></sheets>
</workbook>)";

// The first sheet is sheet2.xml: the relationship decides, not the file name.
constexpr const char* kWorkbookRels =
    R"(<?xml version="1.0" encoding="UTF-8"?>
<Relationships xmlns="http://schemas.openxmlformats.org/package/2006/relationships">
<Relationship Id="rId1" Type="http://schemas.openxmlformats.org/officeDocument/2006/relationships/worksheet" Target="worksheets/sheet1.xml"/>
<Relationship Id="rId9" Type="http://schemas.openxmlformats.org/officeDocument/2006/relationships/worksheet" Target="/xl/worksheets/sheet2.xml"/>
<Relationship Id="rId3" Type="http://schemas.openxmlformats.org/officeDocument/2006/relationships/sharedStrings" Target="sharedStrings.xml"/>
</Relationships>)";

std::string Sheet(const std::string& rows) {
  return R"(<?xml version="1.0" encoding="UTF-8"?>
<worksheet xmlns="http://schemas.openxmlformats.org/spreadsheetml/2006/main"><sheetData>)" +
         rows + "</sheetData></worksheet>";
}

std::string Shared(const std::string& items) {
  return R"(<?xml version="1.0" encoding="UTF-8"?>
<sst xmlns="http://schemas.openxmlformats.org/spreadsheetml/2006/main">)" +
         items + "</sst>";
}

// The entries of a workbook whose first sheet has the given rows and whose shared strings are
// the given items.
Entries BookEntries(const std::string& rows, const std::string& shared = "") {
  return {{"[Content_Types].xml", "<Types/>"},
          {"_rels/.rels", kRootRels},
          {"xl/workbook.xml", kWorkbook},
          {"xl/_rels/workbook.xml.rels", kWorkbookRels},
          {"xl/sharedStrings.xml", Shared(shared)},
          {"xl/worksheets/sheet1.xml",
           Sheet(R"(<row r="1"><c r="A1" t="inlineStr"><is><t>wrong sheet</t></is></c></row>)")},
          {"xl/worksheets/sheet2.xml", Sheet(rows)}};
}

std::string Book(const std::string& rows, const std::string& shared = "") {
  return Zip(BookEntries(rows, shared));
}

std::string Inline(const char* ref, const std::string& inner) {
  return std::string(R"(<c r=")") + ref + R"(" t="inlineStr"><is>)" + inner + "</is></c>";
}

std::string Rows(const std::string& xlsx) {
  const records::VtRows got = records::ParsVtData(xlsx);
  if (!got.error.empty()) return "error: " + got.error;
  return common::ToJson(Value(got.rows), common::JsonStyle::Compact);
}

}  // namespace

TEST(XlsxReader, CellTextAsStored) {
  struct Case {
    const char* name;
    std::string cell;  // the B2 cell under the header "v"
    std::string shared;
    std::string want;  // the row as JSON
  };
  const std::string ph = R"(<si><t>_id</t></si><si><t>v</t></si>)";
  const Case cases[] = {
      {"shared rich text joined, phonetic run left out", R"(<c r="B2" t="s"><v>2</v></c>)",
       ph +
           R"(<si><r><t>东</t></r><r><rPr><b/></rPr><t xml:space="preserve">京 </t></r><rPh sb="0" eb="1"><t>トウ</t></rPh></si>)",
       R"([{"_id":"a","v":"东京 "}])"},
      {"inline rich text with a phonetic run",
       Inline("B2", "<r><t>a</t></r><r><t>b</t></r><rPh><t>x</t></rPh>"), ph,
       R"([{"_id":"a","v":"ab"}])"},
      {"number as its stored digits", R"(<c r="B2"><v>12.50</v></c>)", ph,
       R"([{"_id":"a","v":"12.50"}])"},
      {"exponent digits as stored", R"(<c r="B2" t="n"><v>1.7E+09</v></c>)", ph,
       R"([{"_id":"a","v":"1.7E+09"}])"},
      {"boolean", R"(<c r="B2" t="b"><v>0</v></c>)", ph, R"([{"_id":"a","v":"0"}])"},
      {"escape kept as stored", Inline("B2", "<t>a_x000D_b</t>"), ph,
       R"([{"_id":"a","v":"a_x000D_b"}])"},
      {"formula gives its cached value", R"(<c r="B2" t="str"><f>A2&amp;"x"</f><v>ax</v></c>)", ph,
       R"([{"_id":"a","v":"ax"}])"},
      {"error value as its text", R"(<c r="B2" t="e"><v>#N/A</v></c>)", ph,
       R"([{"_id":"a","v":"#N/A"}])"},
      {"formula error as its cached text", R"(<c r="B2" t="e"><f>1/0</f><v>#DIV/0!</v></c>)", ph,
       R"([{"_id":"a","v":"#DIV/0!"}])"},
      {"empty cell does not contribute", R"(<c r="B2" t="s"/>)", ph, R"([{"_id":"a"}])"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string rows =
        R"(<row r="1"><c r="A1" t="s"><v>0</v></c><c r="B1" t="s"><v>1</v></c></row>)"
        R"(<row r="2">)" +
        Inline("A2", "<t>a</t>") + c.cell + "</row>";
    EXPECT_EQ(Rows(Book(rows, c.shared)), c.want);
  }
}

TEST(XlsxReader, HeaderAndRowRules) {
  const std::string shared = R"(<si><t>_id</t></si><si><t>name</t></si><si><t>infoformat</t></si>)"
                             R"(<si><t>detail</t></si><si><t>x</t></si>)";
  const std::string rows =
      // header: _id, name, infoformat, detail, (empty E), name again in F
      R"(<row r="1"><c r="A1" t="s"><v>0</v></c><c r="B1" t="s"><v>1</v></c><c r="C1" t="s"><v>2</v></c>)"
      R"(<c r="D1" t="s"><v>3</v></c><c r="F1" t="s"><v>1</v></c></row>)"
      // infoformat text "2", detail copied, the later "name" column wins
      R"(<row r="2"><c r="A2" t="s"><v>4</v></c><c r="B2"><v>1</v></c><c r="C2"><v>2</v></c>)" +
      Inline("D2", "<t>d</t>") + R"(<c r="F2"><v>6</v></c></row>)" +
      // a row of empty cells is dropped
      R"(<row r="3"><c r="A3" t="s"/><c r="B3"><v></v></c></row>)" +
      // cells without references follow on; infoformat "x" gives 0; E has the empty name
      R"(<row r="5"><c><v>9</v></c><c/><c t="s"><v>4</v></c><c/><c><v>7</v></c></row>)";
  EXPECT_EQ(Rows(Book(rows, shared)),
            R"([{"_id":"x","contenthtml":"d","detail":"d","infoformat":2,"name":"6"},)"
            R"({"":"7","_id":"9","infoformat":0}])");
}

TEST(XlsxReader, PartNamesAsOtherProducersWriteThem) {
  struct Case {
    const char* name;
    std::function<std::string(std::string)> rename;  // an entry's name in the archive
  };
  const Case cases[] = {
      {"capitalised shared strings",
       [](std::string n) {
         if (std::string_view(n) == "xl/sharedStrings.xml") n = "xl/SharedStrings.xml";
         return n;
       }},
      {"every name upper case",
       [](std::string n) {
         for (char& c : n) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
         return n;
       }},
      {"backslashes between segments",
       [](std::string n) {
         std::replace(n.begin(), n.end(), '/', '\\');
         return n;
       }},
  };
  const std::string rows =
      R"(<row r="1"><c r="A1" t="s"><v>0</v></c><c r="B1" t="s"><v>1</v></c></row>)"
      R"(<row r="2"><c r="A2" t="s"><v>2</v></c><c r="B2"><v>5</v></c></row>)";
  const std::string shared = R"(<si><t>_id</t></si><si><t>v</t></si><si><t>甲</t></si>)";
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Entries entries = BookEntries(rows, shared);
    for (auto& [name, body] : entries) name = c.rename(name);
    EXPECT_EQ(Rows(Zip(entries)), R"([{"_id":"甲","v":"5"}])");
  }
}

TEST(XlsxReader, Refusals) {
  const std::string header =
      R"(<row r="1">)" + Inline("A1", "<t>_id</t>") + Inline("B1", "<t>a</t>") + "</row>";
  struct Case {
    const char* name;
    std::string bytes;
    std::string want_error;
  };
  const Case cases[] = {
      {"not an archive", "PK\3\4 certainly not a zip", "文件不是有效的xlsx工作簿"},
      {"an archive of something else", Zip({{"readme.txt", "hello"}}), "文件不是有效的xlsx工作簿"},
      {"no sheet listed",
       Zip({{"_rels/.rels", kRootRels}, {"xl/workbook.xml", "<workbook><sheets/></workbook>"}}),
       "工作簿中没有工作表"},
      {"listed sheet missing from the archive",
       Zip({{"_rels/.rels", kRootRels},
            {"xl/workbook.xml", kWorkbook},
            {"xl/_rels/workbook.xml.rels", kWorkbookRels}}),
       "工作簿中没有工作表"},
      {"data right of the last header cell",
       Book(header + R"(<row r="2">)" + Inline("A2", "<t>1</t>") + Inline("D2", "<t>z</t>") +
            "</row>"),
       "第2行第4列的数据在表头最后一列的右侧，没有字段名"},
      {"no header row at all", Book(R"(<row r="2">)" + Inline("A2", "<t>1</t>") + "</row>"),
       "第2行第1列的数据在表头最后一列的右侧，没有字段名"},
      {"shared string out of range",
       Book(header + R"(<row r="2"><c r="A2" t="s"><v>5</v></c></row>)"), "工作表内容无法读取"},
      {"broken sheet XML", Book(header + "<row><c><v>1</c></row>"), "工作表内容无法读取"},
      {"document type declared",
       Zip({{"_rels/.rels", std::string("<!DOCTYPE x [<!ENTITY a \"b\">]>") + kRootRels}}),
       "文件不是有效的xlsx工作簿"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const records::VtRows got = records::ParsVtData(c.bytes);
    EXPECT_EQ(got.error, c.want_error);
    EXPECT_TRUE(got.rows.empty());
    EXPECT_TRUE(got.columns.empty());
  }
}

TEST(XlsxReader, ColumnsKeepTheHeaderOrder) {
  // The documents sort their keys; the columns are as the header has them, a repeated name once.
  const std::string header = R"(<row r="1">)" + Inline("A1", "<t>title</t>") +
                             Inline("B1", "<t>_id</t>") + Inline("D1", "<t>buyer</t>") +
                             Inline("E1", "<t>title</t>") + Inline("F1", "<t>detail</t>") +
                             "</row>";
  const records::VtRows got = records::ParsVtData(Book(
      header + R"(<row r="2">)" + Inline("A2", "<t>t</t>") + Inline("F2", "<t>d</t>") + "</row>"));
  ASSERT_EQ(got.error, "");
  EXPECT_EQ(got.columns, (std::vector<std::string>{"title", "_id", "buyer", "detail"}));
  ASSERT_EQ(got.rows.size(), 1u);
}

TEST(XlsxReader, InflationBombsAreRefusedWhileInflating) {
  // 32 MB of blanks between two rows: valid XML, deflated a thousand times smaller.
  const std::string header = R"(<row r="1">)" + Inline("A1", "<t>_id</t>") + "</row>";
  const std::string bomb = Book(header + std::string(32u << 20, ' ') + R"(<row r="2">)" +
                                Inline("A2", "<t>1</t>") + "</row>");
  ASSERT_LT(bomb.size(), 200u << 10);
  EXPECT_EQ(records::ParsVtData(bomb).error, "文件解压后过大，已拒绝");

  // The same entry under a plain size bound and no ratio bound.
  records::XlsxLimits limits;
  limits.max_ratio = 1u << 30;
  limits.max_entry_bytes = 16u << 20;
  std::size_t rows = 0;
  EXPECT_EQ(records::ForEachVtRow(
                bomb, [&](Document&&) { return ++rows, true; }, limits),
            "文件解压后过大，已拒绝");
  limits.max_entry_bytes = 64u << 20;
  EXPECT_EQ(records::ForEachVtRow(
                bomb, [&](Document&&) { return ++rows, true; }, limits),
            "");
  EXPECT_EQ(rows, 1u);
}

TEST(XlsxReader, ReadsWhatXlsxwriterWrites) {
  const std::string path = TempPath(".xlsx");
  lxw_workbook* wb = workbook_new(path.c_str());
  lxw_worksheet* ws = workbook_add_worksheet(wb, nullptr);
  const char* header[] = {"_id", "title", "budget", "publishtime", "flag"};
  for (lxw_col_t c = 0; c < 5; ++c) worksheet_write_string(ws, 0, c, header[c], nullptr);
  worksheet_write_string(ws, 1, 0, "5f0c1e2d3a4b5c6d7e8f9a0b", nullptr);
  worksheet_write_string(ws, 1, 1, "标题", nullptr);
  worksheet_write_number(ws, 1, 3, 1700000000, nullptr);
  worksheet_write_boolean(ws, 1, 4, 1, nullptr);
  worksheet_write_string(ws, 2, 1, "", nullptr);  // an empty row in between
  worksheet_write_string(ws, 3, 0, "5f0c1e2d3a4b5c6d7e8f9a0c", nullptr);
  worksheet_write_number(ws, 3, 2, 12.5, nullptr);
  ASSERT_EQ(workbook_close(wb), LXW_NO_ERROR);
  // Read from the file piece by piece, the rows are the same as from memory.
  const records::VtRows from_file = records::ParsVtData(records::XlsxFile{path});
  EXPECT_EQ(from_file.error, "");
  const std::string bytes = Slurp(path);
  EXPECT_EQ(common::ToJson(Value(from_file.rows)),
            common::ToJson(Value(records::ParsVtData(bytes).rows)));
  EXPECT_EQ(records::ParsVtData(records::XlsxFile{path}).error, "文件不是有效的xlsx工作簿");
  EXPECT_EQ(Rows(bytes),
            R"([{"_id":"5f0c1e2d3a4b5c6d7e8f9a0b","flag":"1","publishtime":"1700000000",)"
            R"("title":"标题"},{"_id":"5f0c1e2d3a4b5c6d7e8f9a0c","budget":"12.5"}])");
}

/*
 * Streams the first worksheet of a zipped workbook to a row callback, and builds on that to turn
 * rows under a header row into documents keyed by heading. An archive, in memory or on disk, is
 * inflated in pieces that go straight into expat, whose handlers collect the text. The order is
 * fixed: package relationships, workbook, its relationships, shared strings, then the sheet, since
 * each step names or feeds a later one. Errors travel as strings, empty meaning success. A
 * callback that returns false ends the read without an error, so callers that stop early keep
 * their own reason.
 */
#include "records/xlsx_reader.hpp"

#include <expat.h>
#include <minizip/unzip.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <filesystem>
#include <memory>
#include <optional>
#include <vector>

#include "common/convert.hpp"

namespace records {

using common::Document;
using common::Value;

namespace {

// The messages an operator sees when a workbook is refused.
constexpr const char* kNotWorkbook = "文件不是有效的xlsx工作簿";
// Also the answer when the first sheet is listed but its relationship or its part cannot be found.
constexpr const char* kNoSheet = "工作簿中没有工作表";
// Covers the limits on inflated entries as well as those on the text of a cell, a row and the
// shared strings.
constexpr const char* kTooLarge = "文件解压后过大，已拒绝";
constexpr const char* kBadSheet = "工作表内容无法读取";

// ---- The archive, read from memory -------------------------------------------------------

struct MemoryFile {
  // A view, not a copy: the caller's buffer has to outlive the archive that reads it.
  std::string_view bytes;
  std::uint64_t pos = 0;
};

// The opaque pointer is already the MemoryFile, so it serves as the stream itself; the name is
// ignored and nothing is allocated.
voidpf ZCALLBACK MemOpen(voidpf opaque, const void*, int) {
  return opaque;
}
// A read past the end is cut short rather than refused: with 10 bytes and pos at 8, a request for
// 4 copies 2, returns 2 and leaves pos at 10.
uLong ZCALLBACK MemRead(voidpf, voidpf stream, void* buf, uLong size) {
  auto* f = static_cast<MemoryFile*>(stream);
  const std::uint64_t left = f->pos < f->bytes.size() ? f->bytes.size() - f->pos : 0;
  const uLong n = static_cast<uLong>(std::min<std::uint64_t>(size, left));
  if (n) std::memcpy(buf, f->bytes.data() + f->pos, n);
  f->pos += n;
  return n;
}
uLong ZCALLBACK MemWrite(voidpf, voidpf, const void*, uLong) {
  return 0;
}
ZPOS64_T ZCALLBACK MemTell(voidpf, voidpf stream) {
  return static_cast<MemoryFile*>(stream)->pos;
}
// The offset is compared with the size first, so the subtraction after it cannot wrap, and base +
// offset is never formed when it would pass the end. With 100 bytes, seeking 0 from the end gives
// position 100, while 1 from the end is refused because 100 > 99.
long ZCALLBACK MemSeek(voidpf, voidpf stream, ZPOS64_T offset, int origin) {
  auto* f = static_cast<MemoryFile*>(stream);
  std::uint64_t base = 0;
  if (origin == ZLIB_FILEFUNC_SEEK_CUR) base = f->pos;
  if (origin == ZLIB_FILEFUNC_SEEK_END) base = f->bytes.size();
  if (offset > f->bytes.size() || base > f->bytes.size() - offset) return -1;
  f->pos = base + offset;
  return 0;
}
// The stream belongs to the Archive, so there is nothing to release.
int ZCALLBACK MemClose(voidpf, voidpf) {
  return 0;
}
int ZCALLBACK MemError(voidpf, voidpf) {
  return 0;
}

// A part name in the one spelling names are compared in: ASCII lower case, "/" between segments.
std::string PartKey(std::string_view name) {
  std::string key(name);
  for (char& c : key) {
    if (c == '\\') {
      c = '/';
    } else if (c >= 'A' && c <= 'Z') {
      c = static_cast<char>(c - 'A' + 'a');
    }
  }
  return key;
}

struct UnzCloser {
  void operator()(void* z) const { unzClose(z); }
};

// One minizip handle over either source. The handle has a single current entry, which Has and
// Stream both move, so no lookup may be made from inside a Stream callback.
class Archive {
 public:
  Archive(std::string_view bytes, const XlsxLimits& limits)
      : file_{bytes, 0}, size_(bytes.size()), limits_(limits) {
    zlib_filefunc64_def io{};
    io.zopen64_file = MemOpen;
    io.zread_file = MemRead;
    io.zwrite_file = MemWrite;
    io.ztell64_file = MemTell;
    io.zseek64_file = MemSeek;
    io.zclose_file = MemClose;
    io.zerror_file = MemError;
    // minizip keeps this address for later reads, so an Archive over memory must stay where it was
    // constructed.
    io.opaque = &file_;
    zip_.reset(unzOpen2_64("", &io));
  }
  // An archive read from a file as it is needed: only the entries' pieces are in memory.
  Archive(const XlsxFile& file, const XlsxLimits& limits) : limits_(limits) {
    // The error_code form keeps an unreadable path from throwing; zip_ then stays null and ok()
    // reports it.
    std::error_code ec;
    size_ = std::filesystem::file_size(file.path, ec);
    if (ec) return;
    zip_.reset(unzOpen64(file.path.c_str()));
  }
  bool ok() const { return zip_ != nullptr; }
  bool Has(const std::string& name) const { return Locate(name); }

  // Inflates the entry piece by piece into consume (false from it stops without an error).
  // Returns "" or why the entry was refused.
  template <class Consume>
  std::string Stream(const std::string& name, Consume&& consume) {
    // The entry is located afresh, so the result does not depend on an earlier call of Has.
    if (!Locate(name)) return kNotWorkbook;
    unz_file_info64 info{};
    if (unzGetCurrentFileInfo64(zip_.get(), &info, nullptr, 0, nullptr, 0, nullptr, 0) != UNZ_OK) {
      return kNotWorkbook;
    }
    if (unzOpenCurrentFile(zip_.get()) != UNZ_OK) return kNotWorkbook;
    // Never more compressed bytes than the archive holds, whatever the header says.
    const std::uint64_t packed =
        std::max<std::uint64_t>(1, std::min<std::uint64_t>(info.compressed_size, size_));
    // Memory for inflating is this one buffer, whatever size the entry grows to.
    std::array<char, 64 * 1024> buf;
    std::uint64_t total = 0;
    std::string error;
    for (;;) {
      const int n = unzReadCurrentFile(zip_.get(), buf.data(), buf.size());
      if (n < 0) {
        error = kNotWorkbook;
        break;
      }
      if (n == 0) break;
      total += static_cast<std::uint64_t>(n);
      // Checked before the piece is handed on, against bytes really inflated and not the size the
      // header declares. The ratio is a whole-number division that counts only above ratio_floor:
      // with packed 1000 and max_ratio 100, a total of 100999 gives 100 and passes, 101000 gives
      // 101 and is refused.
      if (total > limits_.max_entry_bytes ||
          (total > limits_.ratio_floor && total / packed > limits_.max_ratio)) {
        error = kTooLarge;
        break;
      }
      // The consumer may set error before returning false; if it leaves it empty, Stream ends as a
      // success.
      if (!consume(std::string_view(buf.data(), static_cast<std::size_t>(n)), error)) break;
    }
    // All the breaks of the loop lead here, so the entry is closed before another one is made
    // current.
    unzCloseCurrentFile(zip_.get());
    return error;
  }

 private:
  // Makes the entry of the part current. Part names are case-insensitive, and some producers
  // write entry names with "\" for "/": both are compared in one spelling.
  bool Locate(const std::string& name) const {
    // A linear scan of the directory; when two entries have the same key, the first one wins.
    const std::string want = PartKey(name);
    std::array<char, 1024> entry;  // longer names are no part this reader looks for
    for (int rc = unzGoToFirstFile(zip_.get()); rc == UNZ_OK; rc = unzGoToNextFile(zip_.get())) {
      unz_file_info64 info{};
      if (unzGetCurrentFileInfo64(zip_.get(), &info, entry.data(), entry.size(), nullptr, 0,
                                  nullptr, 0) != UNZ_OK) {
        return false;
      }
      // The buffer would hold only part of such a name, and the view built below would run past
      // its end.
      if (info.size_filename >= entry.size()) continue;
      if (PartKey(std::string_view(entry.data(), info.size_filename)) == want) return true;
    }
    return false;
  }

  MemoryFile file_;
  std::uint64_t size_ = 0;
  // Held by reference: the limits must live as long as the archive. A temporary passed down
  // through the call, as AllVtRows does, lasts long enough.
  const XlsxLimits& limits_;
  // Declared after file_, so it is destroyed first, while the stream it reads from still exists.
  std::unique_ptr<void, UnzCloser> zip_;
};

// ---- XML over expat --------------------------------------------------------------------------

// The name without its namespace prefix.
std::string_view Local(const XML_Char* name) {
  // Prefixes are cut, not resolved: "x:row" and "row" both give "row", whatever namespace the
  // prefix is bound to.
  std::string_view s(name);
  const auto colon = s.rfind(':');
  return colon == std::string_view::npos ? s : s.substr(colon + 1);
}

// expat passes names and values in turn, ended by a null. A missing attribute and an empty one
// look the same to the caller. The view points into the parser's memory and is valid only during
// the callback, so handlers copy what they keep.
std::string_view Attr(const XML_Char** attrs, std::string_view local) {
  for (; attrs && attrs[0]; attrs += 2) {
    if (Local(attrs[0]) == local) return attrs[1];
  }
  return {};
}

// The callbacks of one XML part. A handler that meets a fault sets error and stops the parser.
class XmlHandler {
 public:
  virtual ~XmlHandler() = default;
  virtual void Start(std::string_view name, const XML_Char** attrs) = 0;
  virtual void End(std::string_view name) = 0;
  virtual void Text(std::string_view) {}

  std::string error;
  // Set by ParseEntry and not owned; it is usable only while that call runs, which is when Fail
  // and the row sink need it.
  XML_Parser parser = nullptr;

  // expat may still deliver some callbacks after a stop, so the first reason is kept. XML_FALSE
  // makes the stop final, and XML_Parse then reports an error to ParseEntry.
  void Fail(std::string why) {
    if (error.empty()) error = std::move(why);
    XML_StopParser(parser, XML_FALSE);
  }
};

void XMLCALL OnStart(void* data, const XML_Char* name, const XML_Char** attrs) {
  static_cast<XmlHandler*>(data)->Start(Local(name), attrs);
}
void XMLCALL OnEnd(void* data, const XML_Char* name) {
  static_cast<XmlHandler*>(data)->End(Local(name));
}
void XMLCALL OnText(void* data, const XML_Char* s, int len) {
  static_cast<XmlHandler*>(data)->Text(std::string_view(s, static_cast<std::size_t>(len)));
}
// Workbook parts never declare a document type; one that does is not ours to expand.
void XMLCALL OnDoctype(void* data, const XML_Char*, const XML_Char*, const XML_Char*, int) {
  // expat calls this at the start of the declaration, before it reads any entities declared
  // inside.
  static_cast<XmlHandler*>(data)->Fail(kBadSheet);
}

struct ParserFree {
  void operator()(XML_ParserStruct* p) const { XML_ParserFree(p); }
};

// Parses one archive entry with the handler as it inflates.
std::string ParseEntry(Archive& zip, const std::string& name, XmlHandler& handler,
                       const char* bad_xml) {
  // Naming the encoding here overrides the one the document declares, so the input is read as
  // UTF-8 in any case.
  std::unique_ptr<XML_ParserStruct, ParserFree> parser(XML_ParserCreate("UTF-8"));
  if (!parser) return bad_xml;
  handler.parser = parser.get();
  XML_SetUserData(parser.get(), &handler);
  XML_SetElementHandler(parser.get(), OnStart, OnEnd);
  XML_SetCharacterDataHandler(parser.get(), OnText);
  XML_SetStartDoctypeDeclHandler(parser.get(), OnDoctype);
  std::string error = zip.Stream(name, [&](std::string_view piece, std::string& err) {
    if (XML_Parse(parser.get(), piece.data(), static_cast<int>(piece.size()), XML_FALSE) !=
        XML_STATUS_OK) {
      // The handler's reason is more exact than the general message. A handler that stopped
      // without a reason also ends up with bad_xml; ReadSheetOf undoes that for a sink that had
      // enough.
      err = handler.error.empty() ? bad_xml : handler.error;
      return false;
    }
    return true;
  });
  if (!error.empty()) return error;
  // The empty final piece tells expat that the input is over; without it a document cut off in the
  // middle, or an empty entry, would pass as well-formed.
  if (XML_Parse(parser.get(), nullptr, 0, XML_TRUE) != XML_STATUS_OK) {
    return handler.error.empty() ? bad_xml : handler.error;
  }
  return handler.error;
}

// ---- Package parts ---------------------------------------------------------------------------

// The folder of a part name, with its final "/" ("xl/" for "xl/workbook.xml").
std::string Folder(std::string_view part) {
  const auto slash = part.rfind('/');
  return slash == std::string_view::npos ? std::string() : std::string(part.substr(0, slash + 1));
}

// A relationship target as a part name: absolute targets from the package root, relative ones
// from the source part's folder, "." and ".." segments resolved.
std::string ResolveTarget(std::string_view base_folder, std::string_view target) {
  // With base "xl/" and target "../xl/./worksheets/a.xml" the segments go: xl kept, ".." removes
  // it, xl kept, "." skipped, then the last two kept, giving "xl/worksheets/a.xml".
  std::string joined = target.starts_with('/') || target.starts_with('\\')
                           ? std::string(target.substr(1))
                           : std::string(base_folder) + std::string(target);
  std::replace(joined.begin(), joined.end(), '\\', '/');
  std::vector<std::string> parts;
  std::size_t start = 0;
  while (start <= joined.size()) {
    auto end = joined.find('/', start);
    if (end == std::string::npos) end = joined.size();
    const std::string seg = joined.substr(start, end - start);
    if (seg == "..") {
      // A ".." at the package root is dropped, so a target cannot climb above it.
      if (!parts.empty()) parts.pop_back();
    } else if (!seg.empty() && seg != ".") {
      parts.push_back(seg);
    }
    start = end + 1;
  }
  std::string out;
  for (const auto& p : parts) {
    if (!out.empty()) out += '/';
    out += p;
  }
  return out;
}

// The relationships part of a part ("xl/_rels/workbook.xml.rels" for "xl/workbook.xml").
std::string RelsOf(std::string_view part) {
  const std::string folder = Folder(part);
  return folder + "_rels/" + std::string(part.substr(folder.size())) + ".rels";
}

// Owned strings, because the attributes they come from are gone once the callback returns.
struct Relationship {
  std::string id, type, target;
};

class RelsHandler : public XmlHandler {
 public:
  std::vector<Relationship> rels;
  void Start(std::string_view name, const XML_Char** attrs) override {
    // Bounds the memory a long list can take; entries beyond the limit are ignored and not treated
    // as an error.
    if (name != "Relationship" || rels.size() >= 10000) return;
    // An external target lies outside the package and could not be looked up as a part name.
    if (Attr(attrs, "TargetMode") == "External") return;
    rels.push_back({std::string(Attr(attrs, "Id")), std::string(Attr(attrs, "Type")),
                    std::string(Attr(attrs, "Target"))});
  }
  void End(std::string_view) override {}
};

// Compares only the last segment of the type, so the same kind matches under different leading
// paths. The slash is part of the comparison, so a longer word that merely ends in `last` does not
// match.
bool TypeIs(std::string_view type, std::string_view last) {
  return type.ends_with(std::string("/") + std::string(last));
}

// The first sheet's relationship id, as workbook.xml lists its sheets.
class WorkbookHandler : public XmlHandler {
 public:
  // Empty means that no sheet was listed, which is reported differently from a sheet whose id
  // matches no relationship.
  std::optional<std::string> first_sheet;
  void Start(std::string_view name, const XML_Char** attrs) override {
    // The local name matches "r:id" but not "sheetId", which is a different name. First means
    // first in the document.
    if (name == "sheet" && !first_sheet) first_sheet = std::string(Attr(attrs, "id"));
  }
  void End(std::string_view) override {}
};

// Accumulates the text of <t> elements of a string item (<si> or <is>), skipping phonetic runs.
class StringItemText {
 public:
  // Only text inside <t> counts, and several <t> runs of one item are joined by the caller's
  // appends. The depth counter keeps a <t> inside a phonetic run from being collected.
  void Start(std::string_view name) {
    if (name == "rPh") ++phonetic_;
    if (name == "t" && phonetic_ == 0) in_t_ = true;
  }
  void End(std::string_view name) {
    if (name == "rPh" && phonetic_ > 0) --phonetic_;
    if (name == "t") in_t_ = false;
  }
  bool Collecting() const { return in_t_; }
  void Reset() { in_t_ = false, phonetic_ = 0; }

 private:
  bool in_t_ = false;
  int phonetic_ = 0;
};

// Shared strings, held in one arena with their end offsets.
class SharedStrings : public XmlHandler {
 public:
  explicit SharedStrings(const XlsxLimits& limits) : limits_(limits) {}

  // The index must be below size(). For the strings "ab", "" and "cde" the ends are 2, 2 and 5, so
  // At(1) is empty and At(2) starts at 2 with length 3. The view holds only while the arena does
  // not grow, which is why the sheet is parsed after this part is complete.
  std::string_view At(std::size_t i) const {
    const std::size_t begin = i == 0 ? 0 : ends_[i - 1];
    return std::string_view(arena_).substr(begin, ends_[i] - begin);
  }
  std::size_t size() const { return ends_.size(); }

  void Start(std::string_view name, const XML_Char**) override {
    if (name == "si") {
      in_si_ = true;
      item_.Reset();
    } else if (in_si_) {
      item_.Start(name);
    }
  }
  void End(std::string_view name) override {
    if (name == "si" && in_si_) {
      in_si_ = false;
      // Recorded for an empty item too; leaving one out would shift the index of the strings after
      // it.
      ends_.push_back(static_cast<std::uint32_t>(arena_.size()));
    } else if (in_si_) {
      item_.End(name);
    }
  }
  void Text(std::string_view s) override {
    if (!in_si_ || !item_.Collecting()) return;
    if (arena_.size() + s.size() > limits_.max_shared_bytes) return Fail(kTooLarge);
    arena_.append(s);
  }

 private:
  const XlsxLimits& limits_;
  std::string arena_;
  std::vector<std::uint32_t> ends_;  // max_shared_bytes stays far below 4 GiB
  bool in_si_ = false;
  StringItemText item_;
};

// Column of a cell reference ("C7" gives 2); nothing when it has no letters or lies beyond the
// last column a sheet may have (XFD).
std::optional<std::uint32_t> ColumnOf(std::string_view ref) {
  std::uint32_t col = 0;
  std::size_t i = 0;
  for (; i < ref.size() && ref[i] >= 'A' && ref[i] <= 'Z'; ++i) {
    // Letters are digits from 1 to 26: in "AB12", A gives 1 and B gives 1 * 26 + 2 = 28, returned
    // as index 27. Checking the limit at each letter also keeps a long run of letters from
    // overflowing. XFD gives exactly 16384 and is still accepted.
    col = col * 26 + static_cast<std::uint32_t>(ref[i] - 'A' + 1);
    if (col > 16384) return std::nullopt;
  }
  if (i == 0) return std::nullopt;
  return col - 1;
}

std::optional<std::uint32_t> Number(std::string_view s) {
  // Nine digits give at most 999999999, which fits in 32 bits, so the loop needs no overflow
  // check. Signs, blanks and decimals yield nothing.
  if (s.empty() || s.size() > 9) return std::nullopt;
  std::uint32_t n = 0;
  for (const char c : s) {
    if (c < '0' || c > '9') return std::nullopt;
    n = n * 10 + static_cast<std::uint32_t>(c - '0');
  }
  return n;
}

// The worksheet: rows are handed to the sink as each </row> arrives.
class SheetHandler : public XmlHandler {
 public:
  // Keeps references to all three, and the shared strings must already be loaded, as cells are
  // resolved while the sheet is parsed.
  SheetHandler(const SharedStrings& shared, const SheetRowSink& sink, const XlsxLimits& limits)
      : shared_(shared), sink_(sink), limits_(limits) {}

  // Tells a stop asked for by the sink from a fault, since expat reports both as a parse error.
  bool stopped = false;

  void Start(std::string_view name, const XML_Char** attrs) override {
    if (name == "sheetData") {
      in_data_ = true;
    } else if (!in_data_) {
      return;
    } else if (name == "row") {
      const auto r = Number(Attr(attrs, "r"));
      // A row without a usable number follows the one before it: after row 5 it is row 6, and at
      // the start of the sheet it is row 1.
      row_ = r ? *r : row_ + 1;
      next_col_ = 0;
      arena_.clear();
      spans_.clear();
    } else if (name == "c") {
      const std::string_view ref = Attr(attrs, "r");
      // A cell without a reference takes the column after the previous cell: after C, index 2, it
      // becomes D, index 3.
      std::optional<std::uint32_t> col = ref.empty() ? std::optional(next_col_) : ColumnOf(ref);
      // ColumnOf already limits written references; the second test catches an unreferenced cell
      // that follows the last column.
      if (!col || *col >= 16384) return Fail(kBadSheet);
      col_ = *col;
      next_col_ = col_ + 1;
      type_ = Attr(attrs, "t");
      in_cell_ = true;
      in_v_ = in_is_ = false;
      text_.clear();
      item_.Reset();
    } else if (in_cell_ && name == "v") {
      in_v_ = true;
    } else if (in_cell_ && name == "is") {
      in_is_ = true;
    } else if (in_is_) {
      item_.Start(name);
    }
  }

  void End(std::string_view name) override {
    if (!in_data_) return;
    if (name == "sheetData") {
      in_data_ = false;
    } else if (name == "row") {
      EndRow();
    } else if (name == "c" && in_cell_) {
      EndCell();
    } else if (name == "v") {
      in_v_ = false;
    } else if (name == "is") {
      in_is_ = false;
    } else if (in_is_) {
      item_.End(name);
    }
  }

  void Text(std::string_view s) override {
    if (!in_cell_) return;
    const bool inline_text = in_is_ && item_.Collecting() && type_ == "inlineStr";
    if (!in_v_ && !inline_text) return;
    // The value of an inline string is its <is>; a stray <v> beside it does not count.
    if (in_v_ && type_ == "inlineStr") return;
    // expat may deliver one value in several pieces, so the limit applies to what has accumulated
    // and not to the piece alone.
    if (text_.size() + s.size() > limits_.max_cell_bytes) return Fail(kTooLarge);
    text_.append(s);
  }

 private:
  void EndCell() {
    in_cell_ = false;
    std::string_view value = text_;
    if (type_ == "s") {
      // For type "s" the text is an index, so "7" stands for At(7). An index that is no number or
      // lies past the table refuses the sheet, while a cell with no value at all counts as empty.
      const auto index = Number(text_);
      if (!text_.empty()) {
        if (!index || *index >= shared_.size()) return Fail(kBadSheet);
        value = shared_.At(*index);
      }
    }
    // Empty cells are left out, so the sink gets a sparse row and must go by col, not by position.
    if (value.empty()) return;
    if (arena_.size() + value.size() > limits_.max_row_bytes) return Fail(kTooLarge);
    // Offsets rather than views, because appending to the arena may move its storage.
    spans_.push_back({col_, arena_.size(), value.size()});
    arena_.append(value);
  }

  void EndRow() {
    // Rows without any text are not passed on, so the row numbers a sink sees may have gaps.
    if (spans_.empty()) return;
    // Cells may be written out of order, and the sink is promised ascending columns. The stable
    // sort keeps cells of the same column in document order.
    std::stable_sort(spans_.begin(), spans_.end(),
                     [](const Span& a, const Span& b) { return a.col < b.col; });
    cells_.clear();
    for (const Span& s : spans_) {
      // The arena no longer changes for this row, so views can be made now. They last until the
      // next row clears it, so a sink has to copy the text it keeps.
      cells_.push_back({s.col, std::string_view(arena_).substr(s.begin, s.size)});
    }
    if (!sink_(row_, cells_)) {
      stopped = true;
      XML_StopParser(parser, XML_FALSE);
    }
  }

  struct Span {
    std::uint32_t col;
    std::size_t begin, size;
  };

  const SharedStrings& shared_;
  const SheetRowSink& sink_;
  const XlsxLimits& limits_;
  bool in_data_ = false, in_cell_ = false, in_v_ = false, in_is_ = false;
  std::uint32_t row_ = 0, col_ = 0, next_col_ = 0;
  std::string type_;
  std::string text_;
  StringItemText item_;
  std::string arena_;
  std::vector<Span> spans_;
  std::vector<SheetCell> cells_;
};

}  // namespace

namespace {

std::string ReadSheetOf(Archive& zip, const SheetRowSink& sink, const XlsxLimits& limits) {
  if (!zip.ok()) return kNotWorkbook;

  // The package's main part, then its relationships: the sheet and the shared strings.
  RelsHandler root;
  // Whatever goes wrong in this part, the operator is told only that the file is no workbook.
  if (!zip.Has("_rels/.rels") || !ParseEntry(zip, "_rels/.rels", root, kNotWorkbook).empty()) {
    return kNotWorkbook;
  }
  std::string workbook;
  for (const auto& rel : root.rels) {
    if (TypeIs(rel.type, "officeDocument")) {
      workbook = ResolveTarget("", rel.target);
      break;
    }
  }
  if (workbook.empty() || !zip.Has(workbook)) return kNotWorkbook;

  WorkbookHandler book;
  if (!ParseEntry(zip, workbook, book, kNotWorkbook).empty()) return kNotWorkbook;
  if (!book.first_sheet) return kNoSheet;

  RelsHandler book_rels;
  const std::string rels_name = RelsOf(workbook);
  // A missing relationships part is no error at this point: the sheet then stays unresolved, and
  // the check below answers that there is none.
  if (zip.Has(rels_name)) {
    if (const auto err = ParseEntry(zip, rels_name, book_rels, kNotWorkbook); !err.empty()) {
      return err;
    }
  }
  std::string sheet, strings;
  for (const auto& rel : book_rels.rels) {
    if (rel.id == *book.first_sheet && TypeIs(rel.type, "worksheet")) {
      sheet = ResolveTarget(Folder(workbook), rel.target);
    } else if (TypeIs(rel.type, "sharedStrings") && strings.empty()) {
      strings = ResolveTarget(Folder(workbook), rel.target);
    }
  }
  if (sheet.empty() || !zip.Has(sheet)) return kNoSheet;

  SharedStrings shared(limits);
  // A workbook may do without shared strings; the table is then empty, and a cell that refers to
  // it with an index is refused.
  if (!strings.empty() && zip.Has(strings)) {
    if (const auto err = ParseEntry(zip, strings, shared, kBadSheet); !err.empty()) return err;
  }
  SheetHandler rows(shared, sink, limits);
  const std::string err = ParseEntry(zip, sheet, rows, kBadSheet);
  // Stopping on the sink's request makes ParseEntry return the bad-sheet message, which is dropped
  // here unless the handler recorded a fault of its own.
  return rows.stopped && rows.error.empty() ? std::string() : err;
}

// The row documents lose the sheet's column order (a document keeps its keys sorted):
// `header_names`, when given, receives the header's names in column order, each once.
template <class Source>
std::string VtRowsOf(const Source& xlsx, const std::function<bool(Document&&)>& sink,
                     const XlsxLimits& limits, std::vector<std::string>* header_names = nullptr) {
  std::vector<std::string> names;  // by column
  // The rightmost column of the header; unset until a header has been read.
  std::optional<std::uint32_t> last_named;
  bool first = true;
  std::string refusal;
  const std::string err = ReadFirstSheet(
      xlsx,
      [&](std::uint32_t row, std::span<const SheetCell> cells) {
        // The header must be the first row with text and must be numbered 1. If the first such row
        // is number 3, there is no header, and its first cell is refused below.
        const bool header = first && row == 1;
        first = false;
        if (header) {
          for (const SheetCell& c : cells) {
            if (names.size() <= c.col) names.resize(c.col + 1);
            names[c.col] = std::string(c.text);
            // Cells arrive in column order, so the last assignment leaves the rightmost column.
            last_named = c.col;
            if (header_names && std::find(header_names->begin(), header_names->end(), c.text) ==
                                    header_names->end()) {
              header_names->emplace_back(c.text);
            }
          }
          return true;
        }
        Document doc;
        for (const SheetCell& c : cells) {
          // With headings in A to C, last_named is 2; a value in D5 has index 3 and is refused,
          // reported as row 5, column 4.
          if (!last_named || c.col > *last_named) {
            refusal = "第" + std::to_string(row) + "行第" + std::to_string(c.col + 1) +
                      "列的数据在表头最后一列的右侧，没有字段名";
            return false;
          }
          const std::string& name = c.col < names.size() ? names[c.col] : std::string();
          if (name == "infoformat") {
            doc.insert_or_assign(name, Value::Int(common::IntAllDef(Value(c.text), 1)));
          } else if (name == "detail") {
            // The text is stored under both keys. As with the other assignments, a later column of
            // the same heading replaces the earlier value.
            doc.insert_or_assign("contenthtml", Value(c.text));
            doc.insert_or_assign(name, Value(c.text));
          } else {
            doc.insert_or_assign(name, Value(c.text));
          }
        }
        return sink(std::move(doc));
      },
      limits);
  // When a row was refused the reader returns no error, because the callback itself ended the
  // read, so the refusal is put first.
  return refusal.empty() ? err : refusal;
}

template <class Source>
VtRows AllVtRows(const Source& xlsx) {
  VtRows out;
  bool too_many = false;
  out.error = VtRowsOf(
      xlsx,
      [&](Document&& row) {
        // Tested before adding: exactly kMaxVtRows rows are accepted, and one more row ends the
        // read.
        if (out.rows.size() >= kMaxVtRows) {
          too_many = true;
          return false;
        }
        out.rows.emplace_back(std::move(row));
        return true;
      },
      XlsxLimits{}, &out.columns);
  if (too_many) out.error = "行数超过" + std::to_string(kMaxVtRows) + "行，请分批导入";
  // All or nothing: after an error the caller gets neither the rows read so far nor the column
  // names.
  if (!out.error.empty()) {
    out.rows.clear();
    out.columns.clear();
  }
  return out;
}

}  // namespace

// The archive lives only for this call, so the bytes need to stay valid no longer than that.
std::string ReadFirstSheet(std::string_view xlsx, const SheetRowSink& sink,
                           const XlsxLimits& limits) {
  Archive zip(xlsx, limits);
  return ReadSheetOf(zip, sink, limits);
}
std::string ReadFirstSheet(const XlsxFile& xlsx, const SheetRowSink& sink,
                           const XlsxLimits& limits) {
  Archive zip(xlsx, limits);
  return ReadSheetOf(zip, sink, limits);
}
// Rows go to the sink as they are read, so those delivered before an error are not taken back; a
// caller that needs all or nothing has to collect them first.
std::string ForEachVtRow(std::string_view xlsx, const std::function<bool(Document&&)>& sink,
                         const XlsxLimits& limits) {
  return VtRowsOf(xlsx, sink, limits);
}
std::string ForEachVtRow(const XlsxFile& xlsx, const std::function<bool(Document&&)>& sink,
                         const XlsxLimits& limits) {
  return VtRowsOf(xlsx, sink, limits);
}
// Applies the default XlsxLimits and holds all the rows in memory, unlike ForEachVtRow.
VtRows ParsVtData(std::string_view xlsx) {
  return AllVtRows(xlsx);
}
VtRows ParsVtData(const XlsxFile& xlsx) {
  return AllVtRows(xlsx);
}

}  // namespace records

// A record's attachment list (projectinfo.attachments): the entry of one stored file and the
// numbering of the list's keys.
#pragma once

#include <string>
#include <string_view>

#include "common/value.hpp"

namespace records {

// The extension of a file name with its dot: from the last dot of the last path element ("" when
// there is none). "archive.tar.gz" gives ".gz".
std::string FileExtension(std::string_view name);

// The entry of one stored file: org_url (empty for an upload), filename, ftype (the extension
// without its dot), fid (the object name: the contents' hash and the extension), url "oss" and
// size as ConvertFileSize writes it.
common::Document AttachmentEntry(std::string_view org_url, std::string_view filename,
                                 std::string_view contents);

// The object name of the contents: their SHA-256 in hexadecimal followed by the extension.
std::string AttachmentKey(std::string_view filename, std::string_view contents);

// The entries keyed "1", "2", ... in order.
common::Document NumberAttachments(const common::List& entries);

// Adds the entries after the largest numeric key of the list (keys that are no number count as
// 0, and numbering never starts below "1").
void AppendAttachments(common::Document& attachments, const common::List& entries);

// The collection of a record by its id: the older records, up to the last id moved there, live in
// "bidding_back".
std::string_view AttachmentCollection(std::string_view id);

}  // namespace records

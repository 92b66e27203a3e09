// A record's attachment list (projectinfo.attachments): the entry of one stored file and the
// numbering of the list's keys.
#pragma once

#include <chrono>
#include <cstddef>
#include <string>
#include <string_view>

#include "common/value.hpp"

namespace records {

// The bounds of one attachment repair (README: configuration).
struct UpfileLimits {
  // The whole repair, every fetch and object-store write together: a request may name 100
  // files of minutes each, and a handler thread must not be held for hours
  // (upfile_request_timeout_s).
  std::chrono::seconds request{600};
};
// Set once at start-up.
UpfileLimits GetUpfileLimits();
void SetUpfileLimits(UpfileLimits limits);

// The extension of a file name with its dot: from the last dot of the last path element ("" when
// there is none). "archive.tar.gz" gives ".gz".
std::string FileExtension(std::string_view name);

// The entry of one stored file of `size` bytes whose SHA-256 in hexadecimal is `hash`: org_url
// (empty for an upload), filename, ftype (the extension without its dot), fid (the object name),
// url "oss" and size as ConvertFileSize writes it.
common::Document AttachmentEntry(std::string_view org_url, std::string_view filename,
                                 std::string_view hash, std::size_t size);

// The object name of a file: the SHA-256 of its contents in hexadecimal (`hash`) followed by
// the extension.
std::string AttachmentKey(std::string_view filename, std::string_view hash);

// The entries keyed "1", "2", ... in order.
common::Document NumberAttachments(const common::List& entries);

// Adds the entries after the largest numeric key of the list (keys that are no number count as
// 0, and numbering never starts below "1").
void AppendAttachments(common::Document& attachments, const common::List& entries);
// The keys and entries AppendAttachments would add to the list, alone.
common::Document NewAttachmentKeys(const common::Document& attachments,
                                   const common::List& entries);

// The collection of a record by its id: the older records, up to the last id moved there, live in
// "bidding_back".
std::string_view AttachmentCollection(std::string_view id);

}  // namespace records

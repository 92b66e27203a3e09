/*
 * Builds the entries of a record's attachment list, numbers their keys, and holds the process-wide
 * time limit of a repair. NewAttachmentKeys alone decides the numbering; appending and numbering
 * from scratch both go through it, so they agree on the keys.
 */
#include "records/attachments.hpp"

#include <algorithm>
#include <atomic>
#include <cstdint>

#include "common/convert.hpp"

namespace records {

using common::Document;
using common::Value;

namespace {

// Kept as a plain count of seconds so that it can be atomic and read without a lock; it starts at
// the default of UpfileLimits.
std::atomic<std::int64_t> request_seconds{UpfileLimits{}.request.count()};

}  // namespace

UpfileLimits GetUpfileLimits() {
  return UpfileLimits{std::chrono::seconds(request_seconds.load())};
}

void SetUpfileLimits(UpfileLimits limits) {
  request_seconds = limits.request.count();
}

std::string FileExtension(std::string_view name) {
  const auto slash = name.rfind('/');
  const std::string_view last = slash == std::string_view::npos ? name : name.substr(slash + 1);
  const auto dot = last.rfind('.');
  // Dots in directories do not count: "a.b/c" gives "", while ".profile" gives the whole name.
  return dot == std::string_view::npos ? std::string() : std::string(last.substr(dot));
}

std::string AttachmentKey(std::string_view filename, std::string_view hash) {
  return std::string(hash) + FileExtension(filename);
}

Document AttachmentEntry(std::string_view org_url, std::string_view filename, std::string_view hash,
                         std::size_t size) {
  const std::string ext = FileExtension(filename);
  return Document{
      {"org_url", Value(org_url)},
      {"filename", Value(filename)},
      {"ftype", Value(ext.empty() ? std::string() : ext.substr(1))},
      {"fid", Value(AttachmentKey(filename, hash))},
      {"url", Value("oss")},
      {"size", Value(common::ConvertFileSize(static_cast<std::int64_t>(size)))},
  };
}

Document NumberAttachments(const common::List& entries) {
  Document numbered;
  AppendAttachments(numbered, entries);
  return numbered;
}

Document NewAttachmentKeys(const Document& attachments, const common::List& entries) {
  std::int64_t last = 0;
  for (const auto& [key, value] : attachments) {
    // Keys are text, and "10" sorts before "2", so the maximum is sought over all of them. Keys
    // "1", "3" and "x" with two new entries give "4" and "5"; gaps are not filled.
    last = std::max(last, common::IntAllDef(Value(key), 0));
  }
  Document added;
  for (const auto& entry : entries) {
    if (last < INT64_MAX) ++last;  // keys of absurd size: the last one is written again
    added.insert_or_assign(std::to_string(last), entry);
  }
  return added;
}

void AppendAttachments(Document& attachments, const common::List& entries) {
  for (auto& [key, entry] : NewAttachmentKeys(attachments, entries)) {
    attachments.insert_or_assign(key, std::move(entry));
  }
}

std::string_view AttachmentCollection(std::string_view id) {
  // Compares text, which matches id order for lowercase hexadecimal of equal length. The boundary
  // id itself belongs to "bidding_back".
  return id <= std::string_view("5a862e7040d2d9bbe88e3b1f") ? "bidding_back" : "bidding";
}

}  // namespace records

// Attachment repair: files uploaded by the operator or fetched from URLs are stored under the hash
// of their contents and replace or extend the record's attachment list. Each file passes through
// a temporary file on its way to the object store, and the whole repair has one time limit.
// Each file has its own result: appended, the files stored join the list even when others
// failed; a replacement is all or nothing.
#include <fcntl.h>

#include <chrono>
#include <map>
#include <optional>
#include <vector>

#include <fmt/format.h>

#include "common/article.hpp"
#include "common/codec.hpp"
#include "common/config.hpp"
#include "common/convert.hpp"
#include "common/dates.hpp"
#include "common/json.hpp"
#include "common/log.hpp"
#include "common/unique_fd.hpp"
#include "records/attachments.hpp"
#include "records/change_runner.hpp"
#include "records/log_list.hpp"
#include "records/lookup.hpp"
#include "records/operator_name.hpp"
#include "records/redis_repair.hpp"
#include "records/repair_rule.hpp"
#include "store/body_file.hpp"
#include "store/mongo_args.hpp"
#include "store/mongo_handles.hpp"
#include "store/oss_client.hpp"
#include "store/url_fetch.hpp"
#include "web/action.hpp"

namespace records {

using common::Document;
using common::List;
using common::Value;

namespace {

using Clock = std::chrono::steady_clock;
using Parts = std::map<std::string, web::UploadedFile, std::less<>>;

constexpr std::string_view kUpfileLog = "vt_upfile_log";
// One repair names at most this many files: each may be a fetch of minutes.
constexpr std::size_t kMostFiles = 100;

Value Failure(std::string msg) {
  return Value(Document{{"msg", Value(std::move(msg))}, {"rep", Value(false)}});
}

void EraseAll(std::string& s, std::string_view what) {
  if (what.empty()) return;
  for (auto pos = s.find(what); pos != std::string::npos; pos = s.find(what, pos)) {
    s.erase(pos, what.size());
  }
}

// The record id of an identity: 24 characters are the id itself; anything else is read as a
// public article URL of the page kind content. "" when no id can be read.
std::string IdOfIdentity(const std::string& identity) {
  if (identity.size() == 24) return identity;
  const UrlPatterns& p = Patterns();
  std::string u = common::QueryUnescape(identity).value_or("");
  if (u.find("page_workDesktop/work-bench") != std::string::npos) RE2::Replace(&u, p.rpreUrl, "");
  EraseAll(u, p.rpre);
  RE2::Replace(&u, p.rsuf, "");
  const auto ids = common::CommonDecodeArticle("content", u);
  return ids && !ids->empty() ? ids->front() : std::string();
}

// The files list of the form: a JSON list of documents (JSON null is an empty list).
std::optional<List> ParseFiles(std::string_view json, std::string& error) {
  const auto parsed = common::ParseJson(json);
  if (!parsed) {
    error = "not JSON";
    return std::nullopt;
  }
  if (parsed->is_null()) return List{};
  const List* list = parsed->list();
  if (!list) {
    error = "not a list";
    return std::nullopt;
  }
  List entries;
  for (const auto& item : *list) {
    if (item.is_null()) {
      entries.emplace_back(Document{});
    } else if (item.is_doc()) {
      entries.push_back(item);
    } else {
      error = "an element is not a document";
      return std::nullopt;
    }
  }
  return entries;
}

std::string TextOf(const Value& v) {
  return v.is_text() ? std::string(v.str()) : std::string();
}

// An uploaded part into the file: from memory, or from the temporary file it was spilled to.
bool CopyPart(const web::UploadedFile& part, store::BodyFile& file) {
  if (part.in_memory()) return file.Append(part.Read());
  const common::UniqueFd in(::open(part.spill_path().c_str(), O_RDONLY | O_CLOEXEC));
  return in && file.AppendFrom(in.get());
}

// What became of one file of the repair.
struct Stored {
  enum class Kind { kDone, kOutOfTime, kFailed };
  Kind kind = Kind::kFailed;
  std::string msg;   // the reply's text, when failed
  Value attachment;  // the attachment entry, when done
};

// Why a fetch failed, in the operator's words.
std::string FetchReason(const store::FetchResult& fetched, const store::FetchLimits& limits) {
  using store::FetchFailure;
  switch (fetched.why) {
    case FetchFailure::kBadUrl:
      return "链接无效";
    case FetchFailure::kRefused:
      return "地址不允许访问";
    case FetchFailure::kStatus:
      return fmt::format("对方返回 HTTP {}", fetched.status);
    case FetchFailure::kTooLarge:
      return fmt::format("文件过大（超过 {} MB）", limits.max_bytes / (1024 * 1024));
    case FetchFailure::kTimeLimit:
      return "下载超时";
    case FetchFailure::kRedirects:
      return "跳转次数过多";
    case FetchFailure::kNetwork:
      return "无法连接";
    case FetchFailure::kLocal:
      return "附件暂存失败";
    case FetchFailure::kNone:
      break;
  }
  return "未知原因";
}

// Fetches or copies one file into a temporary file and stores it in the object store, all
// before the deadline. A step that fails once the deadline has passed failed for lack of time.
// The entry is as the page sent it: its name finds the uploaded part of that name and its
// address is fetched as typed; the attachment entry holds both filtered, as every text a
// request brings is stored.
Stored StoreFile(const Value& entry, const Parts& parts, const store::FetchAllow& allow,
                 Clock::time_point deadline) {
  using Kind = Stored::Kind;
  const auto out_of_time = [deadline] { return Clock::now() >= deadline; };
  if (out_of_time()) return {Kind::kOutOfTime, {}, {}};
  const std::string url = TextOf(entry["org_url"]);
  const std::string sent_name = TextOf(entry["filename"]);
  const std::string name = web::FilterXSS(sent_name);
  std::string error;
  auto file = store::BodyFile::Make(error);
  if (!file) {
    common::Debug("File spool error ---", error);
    return {Kind::kFailed, "附件暂存失败", {}};
  }
  if (!url.empty()) {
    store::FetchLimits limits;
    limits.deadline = deadline;
    const auto fetched = store::FetchUrl(url, allow, *file, limits);
    if (!fetched.ok) {
      if (out_of_time()) return {Kind::kOutOfTime, {}, {}};
      common::Debug("Download url error ---", url, fetched.error);
      return {Kind::kFailed, "文件下载失败：" + FetchReason(fetched, limits), {}};
    }
  } else {
    const auto part = parts.find(sent_name);
    if (part == parts.end()) {
      common::Debug("File find error ---" + sent_name);
      return {Kind::kFailed, "未找到文件", {}};
    }
    if (!CopyPart(part->second, *file)) {
      common::Debug("File spool error ---", name, file->error());
      return {Kind::kFailed, "附件暂存失败", {}};
    }
  }
  const std::string hash = file->Sha256Hex();
  if (hash.empty()) {
    common::Debug("File spool error ---", name, "no digest");
    return {Kind::kFailed, "附件暂存失败", {}};
  }
  const auto put =
      store::OssPutObject(store::OssBucketNameFile, AttachmentKey(name, hash), *file, deadline);
  if (!put.ok) {
    if (out_of_time()) return {Kind::kOutOfTime, {}, {}};
    common::Debug("File upload error ---", put.error);
    return {Kind::kFailed, "文件上传oss失败", {}};
  }
  return {Kind::kDone, {}, Value(AttachmentEntry(web::FilterXSS(url), name, hash, file->size()))};
}

// A write of the attachment list: the update, and the query that finds the record to write.
struct ListWrite {
  Value query;
  Value update;
  bool keyed = false;  // each new key on a path of its own, while none of them is taken
};

// The write that adds `added` to the attachments of `record` (its projectinfo as read): the
// new keys are numbered after the largest the record holds and written one path each, and
// only while none of them is taken, since another repair may have added files meanwhile. A
// projectinfo or attachment list of another shape than a document is replaced, as it cannot be
// written below.
ListWrite AppendWrite(std::string_view id, const Document& record, const List& added) {
  Document query{{"_id", Value(store::StringTOBsonId(id))}};
  Document set;
  const auto info = record.find("projectinfo");
  const Document* projectinfo = info == record.end() ? nullptr : info->second.doc();
  if (info != record.end() && !projectinfo) {
    set.emplace("projectinfo", Document{{"attachments", Value(NumberAttachments(added))}});
    set.emplace("isValidFile", Value(true));
    return {Value(std::move(query)), Value(Document{{"$set", Value(std::move(set))}}), false};
  }
  const Document none;
  const Document* attachments = &none;
  if (projectinfo) {
    if (const auto list = projectinfo->find("attachments"); list != projectinfo->end()) {
      attachments = list->second.doc();
    }
  }
  if (!attachments || added.empty()) {
    // With nothing to add the list is written as read: an empty $set is refused by older
    // servers, and no fetch ran since the read.
    set.emplace("projectinfo.attachments",
                attachments ? Value(*attachments) : Value(NumberAttachments(added)));
    if (!projectinfo) set.emplace("isValidFile", Value(true));
    return {Value(std::move(query)), Value(Document{{"$set", Value(std::move(set))}}), false};
  }
  for (auto& [key, entry] : NewAttachmentKeys(*attachments, added)) {
    std::string path = "projectinfo.attachments." + key;
    query.emplace(path, Value(Document{{"$exists", Value(false)}}));
    set.emplace(std::move(path), std::move(entry));
  }
  if (!projectinfo) set.emplace("isValidFile", Value(true));
  return {Value(std::move(query)), Value(Document{{"$set", Value(std::move(set))}}), true};
}

// Tries of a keyed write whose keys another repair took meanwhile.
constexpr int kListWriteTries = 10;

std::string JoinNames(const List& names) {
  std::string out;
  for (const auto& name : names) {
    if (!out.empty()) out += "、";
    out += name.str();
  }
  return out;
}

}  // namespace

void RepairRule::UpFile() {
  if (!IsPost()) {
    Render("repair/vt_file_upload.html");
    return;
  }
  const std::string id = IdOfIdentity(GetString("identity"));
  common::Debug("download --- url/id ---", id);
  const bool cover = GetBool("isCover");

  Parts parts;
  for (auto& part : GetFiles()) parts.emplace(part.filename, std::move(part));

  std::string error;
  // As sent: a filtered name would not find the part of that name, and a filtered address is
  // another address. StoreFile filters what it stores.
  auto entries = ParseFiles(GetStringComm("files"), error);
  if (entries && entries->size() > kMostFiles) {
    error = "more than " + std::to_string(kMostFiles) + " files";
    entries.reset();
  }
  if (!entries) {
    common::Debug("UserInfo Unmarshal Failed：", error);
    return ServeJson(Failure("用户信息解析失败"));
  }

  // Nothing is fetched or stored for a record that is not there, or that could not be read.
  ChangeRunner run("附件修复 " + id);
  const std::string coll(AttachmentCollection(id));
  const Value fields(Document{{"projectinfo", Value(1)}});
  const store::DocResult read = store::VTMgo.FindById(coll, id, fields);
  if (!run.ReadOutcome(read.state, read.error)) return ServeJson(run.Reply());
  if (!read.found()) return ServeJson(Failure("id查询失败, " + id));
  const Value& found = read.doc;

  const auto allow = store::FetchAllow::FromConfig(common::Sysconfig);
  const std::chrono::seconds limit = GetUpfileLimits().request;
  const auto deadline = Clock::now() + limit;
  // Each file has its own outcome: one that fails does not stop the others.
  List added;
  std::vector<Stored> outcomes;
  std::vector<std::string> names;  // as stored and told
  for (const Value& entry : *entries) {
    outcomes.push_back(StoreFile(entry, parts, allow, deadline));
    if (outcomes.back().kind == Stored::Kind::kDone) added.push_back(outcomes.back().attachment);
    names.push_back(web::FilterXSS(TextOf(entry["filename"])));
  }
  // The files not stored: failed, or left undone by the time limit.
  List failed;
  List late;
  std::vector<std::string> reasons;  // "name（why）" of each failed one
  std::string first_failure;
  for (std::size_t i = 0; i < outcomes.size(); ++i) {
    const Stored& outcome = outcomes[i];
    if (outcome.kind == Stored::Kind::kDone) continue;
    if (outcome.kind == Stored::Kind::kOutOfTime) {
      late.emplace_back(names[i]);
    } else {
      if (first_failure.empty()) first_failure = outcome.msg;
      reasons.push_back(fmt::format("{}（{}）", names[i], outcome.msg));
    }
    failed.emplace_back(names[i]);
  }
  std::string reasons_text;
  for (const std::string& reason : reasons) {
    if (!reasons_text.empty()) reasons_text += "、";
    reasons_text += reason;
  }
  if (!late.empty()) common::Debug("Upfile time limit reached ---", id, JoinNames(late));

  // The files stored are kept when they extend the list; a replacement is all or nothing.
  const bool saving = failed.empty() || (!cover && !added.empty());
  // One result per file, in the order sent: saved, or why not.
  const auto results = [&] {
    List files;
    for (std::size_t i = 0; i < outcomes.size(); ++i) {
      const Stored& outcome = outcomes[i];
      Document result{{"filename", Value(names[i])}};
      const bool saved = saving && outcome.kind == Stored::Kind::kDone;
      result.emplace("saved", Value(saved));
      if (!saved) {
        result.emplace("msg", Value(outcome.kind == Stored::Kind::kFailed ? outcome.msg
                                    : outcome.kind == Stored::Kind::kOutOfTime
                                        ? std::string("超过处理时限")
                                        : std::string("其他附件未成功，未做替换")));
      }
      files.emplace_back(std::move(result));
    }
    return files;
  };
  if (!saving) {
    // The first failure's own text, as a repair of one file has always answered.
    Value reply = Failure(!first_failure.empty()
                              ? first_failure
                              : fmt::format("超过处理时限（{} 秒），信息未修改；未保存：{}",
                                            limit.count(), JoinNames(late)));
    reply.doc()->emplace("saved", Value(0));
    reply.doc()->emplace("failed", Value(std::move(failed)));
    reply.doc()->emplace("files", Value(results()));
    return ServeJson(reply);
  }

  // The repair log holds the repair before the record changes; a write that fails takes the
  // entry back out.
  std::string done_text = "上传附件";
  if (!reasons.empty()) {
    done_text = fmt::format("上传附件 {} 个，未保存：{}", added.size(), JoinNames(failed));
  } else if (!late.empty()) {
    done_text = fmt::format("上传附件 {} 个，超时未保存：{}", added.size(), JoinNames(late));
  }
  if (!run.LogTo(kUpfileLog, Document{{"infoid", Value(id)},
                                      {"value", Value(done_text)},
                                      {"createtime", Value::Int64(common::NowUnix())},
                                      {"modifyuser", Value(OperatorName(*this))},
                                      {"s_coll", Value(coll)}})) {
    return ServeJson(run.Reply());
  }
  store::WriteResult write;
  if (cover) {
    // A replacement is one write of the whole list.
    const Value update(Document{
        {"$set", Value(Document{{"projectinfo",
                                 Document{{"attachments", Value(NumberAttachments(added))}}}})}});
    write = store::VTMgo.UpdateById(coll, Value(id), update);
  } else {
    Document record = found.doc() ? *found.doc() : Document{};
    for (int tries = 1;; ++tries) {
      const ListWrite list = AppendWrite(id, record, added);
      write = store::VTMgo.Update(coll, list.query, list.update, false, false);
      if (!write.ok || write.reached() || !list.keyed) break;
      if (tries == kListWriteTries) {
        write = store::WriteResult::Failed("the attachment keys were taken at each try");
        break;
      }
      // Another repair took a key meanwhile, or the record is gone: read again, and number
      // after what the record holds now.
      const store::DocResult again = store::VTMgo.FindById(coll, id, fields);
      if (again.failed()) {
        write = store::WriteResult::Failed("read again: " + again.error);
        break;
      }
      if (!again.found() || !again.doc.doc()) break;
      record = *again.doc.doc();
    }
  }
  if (!run.Wrote(write)) {
    return ServeJson(write.ok ? run.Reply() : Failure("附件保存失败"));
  }

  run.Side(kPendingCache, StartDelDetailRedis(id), "the background queue took no purge");
  if (!failed.empty()) {
    // Saved in part: not the success the page shows for a whole repair.
    std::string msg = reasons.empty()
                          ? fmt::format("超过处理时限（{} 秒）：已保存 {} 个附件，未保存：{}",
                                        limit.count(), added.size(), JoinNames(late))
                          : fmt::format("已保存 {} 个附件，未保存：{}", added.size(), reasons_text);
    if (!reasons.empty() && !late.empty()) {
      msg += fmt::format("；超过处理时限（{} 秒）未处理：{}", limit.count(), JoinNames(late));
    }
    return ServeJson(run.Reply({
        {"rep", Value(false)},
        {"msg", Value(std::move(msg))},
        {"saved", Value(static_cast<int>(added.size()))},
        {"failed", Value(std::move(failed))},
        {"files", Value(results())},
    }));
  }
  ServeJson(run.Reply());
}

void RepairRule::UpFileRecord() {
  if (!IsPost()) return;
  const Value query = ContainsText({"infoid", "modifyuser"}, SearchText(*this));
  ServeLogPage(*this, store::Mgo, kUpfileLog, query, "createtime");
}

}  // namespace records

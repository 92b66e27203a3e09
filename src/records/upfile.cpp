// Attachment repair: files uploaded by the operator or fetched from URLs are stored under the hash
// of their contents and replace or extend the record's attachment list.
#include <map>
#include <optional>

#include "common/article.hpp"
#include "common/codec.hpp"
#include "common/config.hpp"
#include "common/convert.hpp"
#include "common/dates.hpp"
#include "common/json.hpp"
#include "common/log.hpp"
#include "records/attachments.hpp"
#include "records/log_list.hpp"
#include "records/lookup.hpp"
#include "records/operator_name.hpp"
#include "records/redis_repair.hpp"
#include "records/repair_rule.hpp"
#include "store/mongo_handles.hpp"
#include "store/oss_client.hpp"
#include "store/url_fetch.hpp"

namespace records {

using common::Document;
using common::List;
using common::Value;

namespace {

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

}  // namespace

void RepairRule::UpFile() {
  if (!IsPost()) {
    Render("repair/vt_file_upload.html");
    return;
  }
  const std::string id = IdOfIdentity(GetString("identity"));
  common::Debug("download --- url/id ---", id);
  const bool cover = GetBool("isCover");

  std::map<std::string, web::UploadedFile, std::less<>> parts;
  for (auto& part : GetFiles()) parts.emplace(part.filename, std::move(part));

  std::string error;
  auto entries = ParseFiles(GetString("files"), error);
  if (entries && entries->size() > kMostFiles) {
    error = "more than " + std::to_string(kMostFiles) + " files";
    entries.reset();
  }
  if (!entries) {
    common::Debug("UserInfo Unmarshal Failed：", error);
    return ServeJson(Failure("用户信息解析失败"));
  }

  // Nothing is fetched or stored for a record that is not there.
  const std::string coll(AttachmentCollection(id));
  const Value fields(Document{{"projectinfo", Value(1)}});
  const Value found = store::VTMgo.FindById(coll, id, fields).doc;
  if (!found.is_doc() || found.doc()->empty()) return ServeJson(Failure("id查询失败, " + id));

  const auto allow = store::FetchAllow::FromConfig(common::Sysconfig);
  List added;
  for (const auto& entry : *entries) {
    const std::string url = TextOf(entry["org_url"]);
    const std::string name = TextOf(entry["filename"]);
    std::string contents;
    if (!url.empty()) {
      auto fetched = store::FetchUrl(url, allow);
      if (!fetched.ok) {
        common::Debug("Download url error ---", url, fetched.error);
        return ServeJson(Failure("文件下载失败"));
      }
      contents = std::move(fetched.body);
    } else {
      const auto part = parts.find(name);
      if (part == parts.end()) {
        common::Debug("File find error ---" + name);
        return ServeJson(Failure("未找到文件"));
      }
      contents = part->second.Read();
    }
    const auto put =
        store::OssPutObject(store::OssBucketNameFile, AttachmentKey(name, contents), contents);
    if (!put.ok) {
      common::Debug("File upload error ---", put.error);
      return ServeJson(Failure("文件上传oss失败"));
    }
    added.emplace_back(AttachmentEntry(url, name, contents));
  }

  Document set;
  const Value& info = found["projectinfo"];
  if (cover) {
    set.emplace("projectinfo", Document{{"attachments", Value(NumberAttachments(added))}});
  } else if (const Document* stored = info.doc()) {
    Document projectinfo = *stored;
    Document attachments;
    if (const auto old = projectinfo.find("attachments");
        old != projectinfo.end() && old->second.is_doc()) {
      attachments = *old->second.doc();
    }
    AppendAttachments(attachments, added);
    projectinfo.insert_or_assign("attachments", Value(std::move(attachments)));
    set.emplace("projectinfo", Value(std::move(projectinfo)));
  } else {
    set.emplace("projectinfo", Document{{"attachments", Value(NumberAttachments(added))}});
    set.emplace("isValidFile", Value(true));
  }
  const Value update(Document{{"$set", Value(std::move(set))}});
  if (!store::VTMgo.UpdateById(coll, Value(id), update)) {
    return ServeJson(Failure("附件保存失败"));
  }

  Value log(Document{{"infoid", Value(id)},
                     {"value", Value("上传附件")},
                     {"createtime", Value::Int64(common::NowUnix())},
                     {"modifyuser", Value(OperatorName(*this))}});
  store::Mgo.Save(kUpfileLog, log);
  StartDelDetailRedis(id);
  ServeJson(Value(Document{{"rep", Value(true)}}));
}

void RepairRule::UpFileRecord() {
  if (!IsPost()) return;
  const Value query = ContainsText({"infoid", "modifyuser"}, SearchText(*this));
  ServeLogPage(*this, store::Mgo, kUpfileLog, query, "createtime");
}

}  // namespace records

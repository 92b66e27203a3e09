// Search-index cleanup by field: count, then delete, the entries of the announcement index that
// hold one value in one field, in both clusters; the records themselves stay.
#include "common/dates.hpp"
#include "records/log_list.hpp"
#include "records/repair_rule.hpp"
#include "store/elastic_config.hpp"
#include "store/mongo_handles.hpp"
#include "store/result.hpp"

namespace records {

using common::Document;
using common::List;
using common::Value;

namespace {

constexpr std::string_view kEsDelLog = "vt_es_del_log";

// The entries whose field holds the value, compared unanalysed with the indexed terms. Built as a
// query object: field and value never become query text.
Value Selection(const std::string& field, const std::string& value) {
  Value term(Document{{"term", Value(Document{{field, Value(value)}})}});
  return Value(Document{{"bool", Value(Document{{"must", Value(List{std::move(term)})}})}});
}

}  // namespace

void RepairRule::EsDel() {
  Render("repair/vt_es_del.html");
}

void RepairRule::EsCount() {
  const std::string field = GetString("field");
  // No entry holds a field without a name (the index would refuse the query).
  const store::Read<std::int64_t> count =
      field.empty()
          ? store::Read<std::int64_t>::Found(0)
          : store::VtEs.Count(store::EsIndex, store::EsType, Selection(field, GetString("data")));
  // A count that failed is no "nothing to delete": the page must not offer it as one.
  if (!count.found()) {
    return ServeJson(Value(
        Document{{"msg", Value("索引暂时不可用，未能统计，请稍后再试")}, {"rep", Value(false)}}));
  }
  ServeJson(Value(Document{{"count", Value::Int64(count.value)}, {"rep", Value(true)}}));
}

void RepairRule::EsDelBy() {
  // A link or an image must not delete index entries.
  if (!IsPost()) return;
  const std::string field = GetString("field");
  const std::string data = GetString("data");
  const Value query = Selection(field, data);
  const bool deleted = store::VtEs.Del(store::EsIndex, store::EsType, query).ok;
  // The reply speaks for the main cluster; the second logs its failure and is not retried yet.
  (void)store::VtEs1.Del(store::EsIndex, store::EsType, query);
  Value log(Document{{"type", Value(field)},
                     {"value", Value(data)},
                     {"count", Value::Int64(GetInt("count"))},
                     {"createtime", Value::Int64(common::NowUnix())}});
  // Unchecked as before: the change runner is to check it.
  (void)store::Mgo.Save(kEsDelLog, log);
  ServeJson(Value(Document{{"rep", Value(deleted)}}));
}

void RepairRule::EsDelRecord() {
  if (!IsPost()) return;
  const Value query = ContainsText({"type", "value"}, SearchText(*this));
  ServeLogPage(*this, store::Mgo, kEsDelLog, query, "createtime");
}

}  // namespace records

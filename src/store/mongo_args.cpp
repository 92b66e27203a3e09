/*
 * Turns loosely typed arguments into documents the store layer can use, and converts between id
 * text and object ids. Both ObjToMQ forms go through Contained, where a refusal thrown further
 * down ends as an empty result, and Convert decides by the value's kind whether to parse, copy or
 * share. autoUpdateTime sends its `$set` down the same path.
 */
#include "store/mongo_args.hpp"

#include <algorithm>
#include <ctime>

#include "common/json.hpp"
#include "common/log.hpp"

namespace store {

using common::Document;
using common::Kind;
using common::Value;

namespace {

// Messages name kinds, never contents: queries and documents may carry passwords.
[[noreturn]] void Refuse(const std::string& why) {
  throw common::Fault("mgo: " + why);
}

void ConvertQueryId(Document& doc) {
  // Looks at the top-level `_id` alone; one nested inside an operator such as `$or` keeps its
  // text.
  const auto it = doc.find("_id");
  if (it == doc.end()) return;
  Value& id = it->second;
  if (const std::string* text = id.text()) {
    id = Value(StringTOBsonId(*text));
    return;
  }
  if (!id.is(Kind::Doc)) return;
  for (auto& [op, operand] : id.as_doc()) {
    const std::string* text = operand.text();
    if (!text) {
      Refuse("_id operator " + op + " holds a " + std::string(common::KindName(operand.kind())) +
             ", not text");
    }
    operand = Value(StringTOBsonId(*text));
  }
}

DocArg Parse(std::string_view text, bool is_query) {
  std::string json(text);
  std::replace(json.begin(), json.end(), '\'', '"');
  std::optional<Value> parsed = common::ParseJson(json);
  if (!parsed || !parsed->is(Kind::Doc)) Refuse("argument text is not a JSON object");
  Document doc = std::move(parsed->as_doc());
  // Applies to parsed text only: documents passed as such keep the `_id` they came with.
  if (is_query) ConvertQueryId(doc);
  return DocArg::Owned(std::move(doc));
}

// caller is the writable form of v, or null when the caller's document must not change.
DocArg Convert(Value* caller, const Value& v, bool is_query) {
  switch (v.kind()) {
    case Kind::Null:
      return DocArg::Owned({});
    case Kind::Text:
      return Parse(v.str(), is_query);
    case Kind::Doc:
      // Sharing needs the writable form; the const overload passes null for it and gets a copy
      // instead.
      if (caller) return DocArg::Shared(*caller->doc());
      return DocArg::Owned(*v.doc());
    case Kind::DocRef:
      if (!v.doc()) Refuse("argument refers to no document");
      // A reference shares its document by nature; writing through it is what the caller asked.
      return DocArg::Shared(*v.docref());
    default:
      Refuse("argument of kind " + std::string(common::KindName(v.kind())) + " is no document");
  }
}

std::optional<DocArg> Contained(Value* caller, const Value& v, bool is_query) {
  std::optional<DocArg> out;
  common::Catch([&] { out = Convert(caller, v, is_query); });
  return out;
}

}  // namespace

std::optional<DocArg> ObjToMQ(Value& v, bool is_query) {
  return Contained(&v, v, is_query);
}

std::optional<DocArg> ObjToMQ(const Value& v, bool is_query) {
  return Contained(nullptr, v, is_query);
}

std::string BsonIdToSId(const Value& v) {
  if (const std::string* text = v.text()) return *text;
  if (const common::ObjectId* id = v.oid()) return id->Hex();
  return {};
}

common::ObjectId StringTOBsonId(std::string_view text) {
  return common::ObjectId::FromHex(text).value_or(common::ObjectId{});
}

bool autoUpdateTime(std::string_view /*database*/, std::string_view collection, Document& update) {
  if (collection != "user") return true;
  // An absent `$set` is created here as null, which ObjToMQ turns into an empty document.
  Value& set = update["$set"];
  std::optional<DocArg> arg = ObjToMQ(set, false);
  if (!arg) return false;
  arg->doc().insert_or_assign("auto_updatetime", Value::Int64(std::time(nullptr)));
  // A shared document was already changed in place; one made from text or null lives in arg and
  // must be stored back, or the time stamp would be lost.
  if (!arg->shared()) set = Value(std::move(arg->doc()));
  return true;
}

}  // namespace store

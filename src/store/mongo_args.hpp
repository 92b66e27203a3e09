// The loose argument forms of the document store: queries, documents, updates, sort orders and
// field lists given as a document, a reference to one, JSON text with apostrophes, or nothing.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "common/value.hpp"

namespace store {

// What a document argument stands for: the caller's own document, so that what the layer writes
// into it (the `_id` of Save, the time stamp of autoUpdateTime) is seen by the caller, or a
// document of its own made from JSON text or from nothing.
class DocArg {
 public:
  static DocArg Shared(common::Document& caller) { return DocArg(&caller, {}); }
  static DocArg Owned(common::Document doc) { return DocArg(nullptr, std::move(doc)); }

  common::Document& doc() { return shared_ ? *shared_ : own_; }
  const common::Document& doc() const { return shared_ ? *shared_ : own_; }
  bool shared() const { return shared_ != nullptr; }

 private:
  DocArg(common::Document* shared, common::Document own) : shared_(shared), own_(std::move(own)) {}
  common::Document* shared_;
  common::Document own_;
};

// The document an argument stands for:
//   a document or a non-null reference to one: that very document;
//   text: every apostrophe turned into a double quotation mark, then parsed; when is_query is
//     true and the text has `_id`, text there becomes the object id it converts to (the zero id
//     when it is not 24 hexadecimal digits), and each text value of an operator document there
//     (as {"$gt": "..."}) likewise;
//   null (nothing): the empty document.
// Nothing is given back, after writing the reason as a contained fault, when the argument could
// act on more than the caller meant: text that is not a JSON object (invalid, empty, a list, a
// number), a reference to no document, a value of any other kind, or an `_id` operator document
// holding a value that is not text (as {"$in": [...]}). The operation that asked then fails.
std::optional<DocArg> ObjToMQ(common::Value& v, bool is_query);
// The same for arguments the layer must not change: a document is copied.
std::optional<DocArg> ObjToMQ(const common::Value& v, bool is_query);

// Text unchanged; an object id as its 24 lower-case hexadecimal digits; anything else "".
std::string BsonIdToSId(const common::Value& v);

// The object id written by 24 hexadecimal digits; the zero id for "" and for any other text.
common::ObjectId StringTOBsonId(std::string_view text);

// Updates of the collection `user` (whatever the database) get `$set.auto_updatetime` = now, in
// whole seconds since 1970 as a 64-bit integer; a `$set` given as text is replaced by its
// document, an absent one is created. Updates of other collections are left as they are.
// Returns false, after a contained fault, when `$set` is no document argument.
bool autoUpdateTime(std::string_view database, std::string_view collection,
                    common::Document& update);

}  // namespace store

// Tracing an announcement through the bidding data, the search index and the crawler stores.
#pragma once

#include <string>
#include <string_view>

namespace store {
class MongodbSim;
}

namespace crawler {

// The largest number of bidding records a title search looks at: each costs one count in the
// search index.
inline constexpr long kMaxTitleHits = 200;
// Hits kept per further place, the newest first.
inline constexpr long kPlaceHits = 20;

// Where the document of a collection tag lies: the store (null when the tag names none) and the
// collection.
struct ViewPlace {
  const store::MongodbSim* store = nullptr;
  std::string coll;
};
ViewPlace PlaceOfTag(std::string_view tag);

}  // namespace crawler

// Fail points: named places in the calls to stores, indexes, caches, the object store, the upload
// service, the bloom filter and the nodes, where a test build makes a call fail as if its server
// had refused it, so that a test can walk every handler through a failure at every step and see
// that nothing is lost.
//
// They are compiled in only with the CMake option BO_FAIL_POINTS (the test run's sanitizer
// build). In any other build BO_FAIL_POINT(...) is the constant false and its arguments are not
// even formatted, and no route arms one.
//
// Names (the arguments of BO_FAIL_POINT are a fmt format and its arguments):
//   mongo.read.<collection>    a find, a lookup by id or a count
//   mongo.insert.<collection>  mongo.update.<collection>  mongo.delete.<collection>
//   redis.keys.<store>         a purge by pattern of a cache store (its key listing)
//   redis.scan  redis.del      the purge of a record's other keys (key scans and deletions)
//   redis.set.<store>          a fingerprint of a published record (href, content)
//   bloom.add                  es.read.<index>  es.update.<index>  es.delete.<index>
//   oss.put.<bucket>           upload.post      node.<setting>   (a notice to that node)
//
// Arming: ArmFailPoint("mongo.read.bidding", 1, 2) lets the next read of bidding pass, then fails
// the two after it. Every point reached is counted, armed or not, so that a test can prove that
// the call it meant to fail was made.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <string_view>

#include "build_options.hpp"

#if BO_FAIL_POINTS
#include <fmt/format.h>
#define BO_FAIL_POINT(...) ::common::FailPointHit(fmt::format(__VA_ARGS__))
#else
#define BO_FAIL_POINT(...) false
#endif

namespace common {

inline constexpr bool kFailPointsBuilt = BO_FAIL_POINTS;

struct FailPointCount {
  std::int64_t hits = 0;    // calls that reached the point
  std::int64_t failed = 0;  // of them, those it failed
};

// Of the point's next calls, the first `skip` pass and the `times` after them fail. Arming a point
// again replaces what was left of its earlier arming.
void ArmFailPoint(std::string name, std::int64_t skip, std::int64_t times);
// Disarms every point and forgets the counts.
void ClearFailPoints();
// The points reached since the last clear, with their counts.
std::map<std::string, FailPointCount> FailPointCounts();
// Counts a call at the point; true when the call is to fail.
bool FailPointHit(std::string_view name);

}  // namespace common

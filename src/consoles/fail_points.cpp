/*
 * Reports the process's fail points as JSON and lets a POST arm one of them or clear them all; the
 * points themselves are kept behind the common functions called here. Without BO_FAIL_POINTS the
 * handlers are not compiled and registration adds no route, so the caller can register in either
 * build.
 */
#include "consoles/fail_points.hpp"

#include "common/fail_point.hpp"
#include "common/log.hpp"

namespace consoles {

using common::Document;
using common::Value;

#if BO_FAIL_POINTS

void FailPoints::Counts() {
  Document points;
  for (const auto& [name, count] : common::FailPointCounts()) {
    points.emplace(
        name, Document{{"hits", Value::Int64(count.hits)}, {"failed", Value::Int64(count.failed)}});
  }
  ServeJson(Document{{"points", Value(std::move(points))}});
}

void FailPoints::Arm() {
  const std::string name = GetStringComm("name");
  if (name.empty()) return ServeJson(Document{{"rep", Value(false)}, {"msg", Value("name?")}});
  const std::string times = GetStringComm("times");
  // An absent "times" arms the point for one failure; reading it as text first tells it apart from
  // a typed 0, which is passed on as 0.
  common::ArmFailPoint(name, GetInteger("skip"), times.empty() ? 1 : GetInteger("times"));
  ServeJson(Document{{"rep", Value(true)}});
}

void FailPoints::Clear() {
  common::ClearFailPoints();
  ServeJson(Document{{"rep", Value(true)}});
}

void RegisterFailPoints(web::App& app) {
  common::LogLine("fail points are compiled in: a test build");
  const std::string page(web::kDiagnosticsPage);
  app.AddAction<FailPoints>(
      "FailPoints",
      {
          {"/debug/failpoints", WEB_HANDLER(FailPoints::Counts), page},
          {"/debug/failpoints/arm", WEB_HANDLER(FailPoints::Arm), page, web::kPostOnly},
          {"/debug/failpoints/clear", WEB_HANDLER(FailPoints::Clear), page, web::kPostOnly},
      });
}

#else

void RegisterFailPoints(web::App&) {}

#endif

}  // namespace consoles

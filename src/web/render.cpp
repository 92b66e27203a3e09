/*
 * Joins the frame to the template engine. RenderPage lends the engine callbacks into the action's
 * session and cookies, renders with the action's T as data, then compresses the result and writes
 * it to the response.
 */
#include "web/render.hpp"

#include <fmt/format.h>

#include "template/render.hpp"
#include "web/action.hpp"
#include "web/app.hpp"
#include "web/frame_log.hpp"
#include "web/page_writer.hpp"

namespace web {

std::string TemplateKey;

std::string RenderPage(Action& action, App& app, std::string_view name) {
  tpl::TemplateContext ctx;
  // The callbacks hold action by reference, so ctx must not outlive this call. An absent session
  // key reads as an empty Value.
  ctx.session = [&action](std::string_view key) {
    return action.GetSession(std::string(key)).value_or(common::Value());
  };
  ctx.cookie = [&action](std::string_view cookie) { return action.Cookie(cookie); };
  ctx.set_cookie = [&action](std::string_view cookie, std::string_view value) {
    action.SetCookie(std::string(cookie), std::string(value) + "; Path=/; SameSite=Lax");
  };
  ctx.log_error = [](std::string_view line) { FrameLog(Level::Error, line); };
  ctx.con_key = TemplateKey;

  const common::Value data(common::Document{{"T", common::Value(action.T)}});
  tpl::Rendered page = tpl::RenderTemplate(app.config.template_dir, name, data, ctx);
  // Returns before the response is touched, so on failure the caller gets the error text and no
  // page bytes or encoding header are written.
  if (!page.ok()) {
    // A missing template leaves the empty 200 page; other failures are worth a line.
    if (page.error.rfind("No template file", 0) != 0) {
      FrameLog(Level::Error, fmt::format("Render {}: {}", name, page.error));
    }
    return page.error;
  }
  HttpResponse& response = action.Response();
  const HttpRequest& request = action.Request();
  const auto header = request.find(http::field::accept_encoding);
  // An absent header is passed as nothing, which leaves the page uncompressed.
  EncodedPage encoded = EncodePage(
      std::move(page.body),
      header == request.end() ? std::nullopt : std::optional<std::string_view>(header->value()),
      app.config.enable_gzip);
  // The header must match the bytes written next; an empty name means they are plain.
  if (!encoded.content_encoding.empty()) {
    response.set(http::field::content_encoding, encoded.content_encoding);
  }
  action.Write(encoded.body);
  return "";
}

}  // namespace web

// The per-request action: what handlers read their parameters from and answer through.
#pragma once

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/value.hpp"
#include "web/form.hpp"
#include "web/http.hpp"

namespace web {

class Manager;
struct Route;

// FilterXSS of the text parameters: angle brackets (also percent-encoded, upper case) become
// character references, and the words expression and javascript are written in full-width.
std::string FilterXSS(std::string_view text);

// What a request may use of its application: the sessions, the page settings and the error
// page. Handlers reach nothing else of the frame.
class RequestEnv {
 public:
  virtual ~RequestEnv() = default;
  virtual Manager& Sessions() = 0;
  virtual const std::filesystem::path& TemplateDir() const = 0;
  virtual bool GzipPages() const = 0;
  // The site is served over HTTPS: every cookie it sets carries Secure.
  virtual bool SecureCookies() const = 0;
  // The error page (status, message).
  virtual void WriteError(HttpResponse& response, int status, std::string_view message) = 0;
};

// The stage of the frame that completed a reply (see App::Serve).
enum class Stage {
  None,
  Decode,
  Diagnostics,
  Static,
  Filters,
  Lookup,
  Method,
  Access,
  Queue,
  Call
};

// The state of one request, shared by the frame's stages and the handler's action object.
struct RequestState {
  RequestState(RequestEnv& e, Exchange& x) : env(e), exchange(x) {}

  RequestEnv& env;
  Exchange& exchange;
  std::string path;                       // the decoded request path
  std::string query;                      // the raw query text
  Form form;                              // parsed only for a matched route that passed its filters
  std::optional<std::string> session_id;  // bound on first use
  // The Session user ("user" of the session), read once per request: nullopt until read.
  std::optional<std::optional<common::Value>> user;
  const Route* route = nullptr;
  std::vector<std::string> args;  // the pattern route's groups
  Stage ended = Stage::None;
  int status_code = 0;  // what the frame logs; a redirect sets it
  std::chrono::steady_clock::time_point started = std::chrono::steady_clock::now();
  bool wrote = false;  // the handler has written a reply
};

class Action {
 public:
  explicit Action(RequestState& state) : state_(state) {}
  virtual ~Action() = default;
  Action(const Action&) = delete;
  Action& operator=(const Action&) = delete;

  // Parameters. GetString filters through FilterXSS; the others read the raw first value.
  std::string GetString(std::string_view name) const;
  std::string GetStringComm(std::string_view name) const;
  std::vector<std::string> GetSlice(std::string_view name) const;
  const Form& GetForm() const { return state_.form; }
  std::int64_t GetInteger(std::string_view name) const;  // the machine integer: 64 bits
  std::int64_t GetInt(std::string_view name) const;
  double GetFloat(std::string_view name) const;
  bool GetBool(std::string_view name) const;
  // Every uploaded file; an empty list (and a log line) when the request is not multipart.
  std::vector<UploadedFile> GetFiles() const;
  std::vector<UploadedFile> GetFiles(std::string_view field) const;
  // The form typed by name prefix: i_ and l_ integers, "true"/"false" booleans except for s_
  // names, text otherwise; `_id` left out; values unfiltered.
  common::Document GetPostForm() const;

  // Session of the request (made on first use).
  std::optional<common::Value> GetSession(const std::string& key);
  // The Session user: "user" of the session, read once per request (kept current by SetSession
  // and DelSession of "user"). Nothing when the session holds none.
  const std::optional<common::Value>& SessionUser();
  void SetSession(const std::string& key, common::Value value);
  void DelSession(const std::string& key);
  const std::string& SessionId();
  // Moves the session's values to a fresh id (login), so an id known before is worth nothing.
  void RenewSession();

  // Replies.
  void ServeJson(const common::Value& value);
  // A JSON reply encoded earlier (as ServeJson encodes), for replies kept in memory.
  void ServeJsonText(std::string_view json);
  void Redirect(std::string_view url);
  // Renders a page template with the template variables T; the error is for the caller to
  // ignore or log (a missing template leaves an empty 200 page).
  std::string Render(std::string_view name, const common::Document& variables = {});
  void Write(std::string_view body);
  void SetHeader(http::field name, std::string_view value);
  // Sets a cookie on the reply, replacing one of the same name set earlier in this request.
  // `value_and_attributes` is the value followed by its attributes ("v; Path=/; HttpOnly");
  // Secure is added on a site served over HTTPS.
  void SetCookie(const std::string& name, const std::string& value_and_attributes);
  void SetStatus(int status);
  // The frame's error page with the status.
  void WriteError(int status, std::string_view message);
  // Placeholder reply of a route whose handler is not built yet.
  void NotImplemented();

  HttpRequest& Request() { return state_.exchange.request; }
  const HttpRequest& Request() const { return state_.exchange.request; }
  HttpResponse& Response() { return state_.exchange.response; }
  const std::string& Remote() const { return state_.exchange.remote; }
  // The client's address without a port (behind a trusted proxy, the client it names).
  const std::string& Client() const { return state_.exchange.client; }
  const std::string& Path() const { return state_.path; }
  bool IsPost() const { return Request().method() == http::verb::post; }
  std::optional<std::string> Cookie(std::string_view name) const;

  // Template variables of this request (the data of page templates).
  common::Document T;

 private:
  RequestState& state_;
};

// The value of a cookie in a Cookie header.
std::optional<std::string> FindCookie(std::string_view header, std::string_view name);

}  // namespace web

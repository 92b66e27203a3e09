/*
 * Gives a request handler its form values, cookies and session, and fills in the response. The
 * methods share state_: the session id and user are looked up at first use and cached there, and
 * the session methods get their id through SessionId, which may also add a cookie to the response.
 * Write appends to the body, while the JSON methods and Redirect replace it; these and WriteError
 * set state_.wrote, which setting a header, cookie or status alone does not.
 */
#include "web/action.hpp"

#include "common/convert.hpp"
#include "common/json.hpp"
#include "common/log.hpp"
#include "web/frame_log.hpp"
#include "web/render.hpp"
#include "web/session.hpp"

namespace web {

// Makes one pass per pair, in table order, each over the result of the last: "%3Cb>" becomes
// "%3Cb&#62;" in the second pass and "&#60;b&#62;" in the third. No replacement contains a later
// search text, so inserted text is not replaced again; a new pair should keep to that.
std::string FilterXSS(std::string_view text) {
  static constexpr std::pair<std::string_view, std::string_view> kReplacements[] = {
      {"<", "&#60;"},
      {">", "&#62;"},
      {"%3C", "&#60;"},
      {"%3E", "&#62;"},
      {"expression", "ｅｘｐｒｅｓｓｉｏｎ"},
      {"javascript", "ｊａｖａｓｃｒｉｐｔ"},
  };
  std::string s(text);
  for (const auto& [from, to] : kReplacements) {
    std::string out;
    out.reserve(s.size());
    std::size_t pos = 0;
    for (std::size_t hit; (hit = s.find(from, pos)) != std::string::npos; pos = hit + from.size()) {
      out.append(s, pos, hit - pos);
      out += to;
    }
    out.append(s, pos);
    s = std::move(out);
  }
  return s;
}

std::string Action::GetStringComm(std::string_view name) const {
  const std::string* v = state_.form.First(name);
  return v ? *v : std::string();
}

std::string Action::GetString(std::string_view name) const {
  return FilterXSS(GetStringComm(name));
}

std::vector<std::string> Action::GetSlice(std::string_view name) const {
  const auto it = state_.form.values.find(name);
  return it == state_.form.values.end() ? std::vector<std::string>() : it->second;
}

std::int64_t Action::GetInteger(std::string_view name) const {
  return GetInt(name);
}

// A missing field and text that does not parse both give 0, so the caller cannot tell them from a
// posted 0.
std::int64_t Action::GetInt(std::string_view name) const {
  return common::ParseDecimalInt(GetString(name)).value_or(0);
}

double Action::GetFloat(std::string_view name) const {
  return common::ParseFloatText(GetString(name)).value_or(0);
}

// Only these six spellings count as true; "on", "yes" and a missing field are false.
bool Action::GetBool(std::string_view name) const {
  const std::string v = GetString(name);
  return v == "1" || v == "t" || v == "T" || v == "TRUE" || v == "true" || v == "True";
}

std::vector<UploadedFile> Action::GetFiles() const {
  if (!state_.form.multipart) {
    common::LogLine("not MultipartForm.");
    return {};
  }
  return state_.form.files;
}

std::vector<UploadedFile> Action::GetFiles(std::string_view field) const {
  std::vector<UploadedFile> out;
  for (const auto& f : state_.form.files) {
    if (f.field == field) out.push_back(f);
  }
  return out;
}

// The first two characters of a name choose the type, and the key keeps them: i_n=12 is stored
// under "i_n" as an Int. Without a known prefix "true" and "false" become booleans, while s_ keeps
// them as text. Only the first value of a repeated name is used, and it does not pass through
// FilterXSS.
common::Document Action::GetPostForm() const {
  common::Document doc;
  for (const auto& [name, values] : state_.form.values) {
    if (name == "_id" || values.empty()) continue;
    const std::string& v = values.front();
    const std::string_view prefix = std::string_view(name).substr(0, 2);
    if (prefix == "i_") {
      doc[name] = common::Value::Int(common::ParseDecimalInt(v).value_or(0));
    } else if (prefix == "l_") {
      doc[name] = common::Value::Int64(common::ParseDecimalInt(v).value_or(0));
    } else if (prefix != "s_" && (v == "true" || v == "false")) {
      doc[name] = common::Value(v == "true");
    } else {
      doc[name] = common::Value(v);
    }
  }
  return doc;
}

std::optional<std::string> FindCookie(std::string_view header, std::string_view name) {
  while (!header.empty()) {
    const std::size_t semi = header.find(';');
    std::string_view pair = header.substr(0, semi);
    // The header moves on before any continue, so each round consumes a pair and the loop ends.
    // For b in a=1; b="x" the first round drops a=1, and the second trims the blank and the quotes
    // and returns x.
    header = semi == std::string_view::npos ? std::string_view() : header.substr(semi + 1);
    while (!pair.empty() && pair.front() == ' ') pair.remove_prefix(1);
    while (!pair.empty() && pair.back() == ' ') pair.remove_suffix(1);
    const std::size_t eq = pair.find('=');
    if (eq == std::string_view::npos || pair.substr(0, eq) != name) continue;
    std::string_view value = pair.substr(eq + 1);
    // The size check leaves a value that is a single quote character as it is.
    if (value.size() >= 2 && value.front() == '"' && value.back() == '"') {
      value = value.substr(1, value.size() - 2);
    }
    return std::string(value);
  }
  return std::nullopt;
}

std::optional<std::string> Action::Cookie(std::string_view name) const {
  for (const auto& field : Request()) {
    if (field.name() != http::field::cookie) continue;
    if (auto v = FindCookie(field.value(), name)) return v;
  }
  return std::nullopt;
}

namespace {

// Starts with the value, not the name: SetCookie puts the name and "=" in front and may add ";
// Secure" at the end.
std::string CookieAttributes(const CookieOut& c) {
  return c.value + "; Path=/; Max-Age=" + std::to_string(c.max_age) + "; HttpOnly; SameSite=Lax";
}

// The request's Cookie header with `name=value` added: a later read of the cookie within the
// request sees the new value, and the request's other cookies stay.
void AddRequestCookie(HttpRequest& request, std::string_view name, std::string_view value) {
  const std::string pair = std::string(name) + "=" + std::string(value);
  const auto it = request.find(http::field::cookie);
  if (it == request.end() || it->value().empty()) {
    request.set(http::field::cookie, pair);
    return;
  }
  // First, so that it wins over a stale cookie of the same name later in the header.
  request.set(http::field::cookie, pair + "; " + std::string(it->value()));
}

}  // namespace

// The first call settles the id for the request and queues its cookie, for a known session as well
// as a fresh one; later calls return the cached id. The reference points into state_, and
// RenewSession changes what it refers to.
const std::string& Action::SessionId() {
  if (!state_.session_id) {
    auto found = state_.env.Sessions().Session(Cookie(kSessionCookie), Remote());
    SetCookie(found.cookie.name, CookieAttributes(found.cookie));
    if (found.fresh) AddRequestCookie(Request(), kSessionCookie, found.id);
    state_.session_id = std::move(found.id);
  }
  return *state_.session_id;
}

std::optional<common::Value> Action::GetSession(const std::string& key) {
  return state_.env.Sessions().store().Get(SessionId(), key);
}

const std::optional<common::Value>& Action::SessionUser() {
  // The outer optional tells whether the store was asked, the inner one whether there is a user. A
  // missing user is thus remembered too and not looked up again.
  if (!state_.user) state_.user = GetSession(std::string(kUserKey));
  return *state_.user;
}

void Action::SetSession(const std::string& key, common::Value value) {
  // The cache takes its copy before the value is moved into the store below; the other way round
  // it would copy a moved-from value.
  if (key == kUserKey) state_.user = value;
  state_.env.Sessions().store().Set(SessionId(), key, std::move(value));
}

void Action::DelSession(const std::string& key) {
  // An empty inner optional records that there is no user; assigning nullopt would clear the outer
  // one and send SessionUser back to the store.
  if (key == kUserKey) state_.user = std::optional<common::Value>();
  state_.env.Sessions().store().Del(SessionId(), key);
}

void Action::RenewSession() {
  Manager& manager = state_.env.Sessions();
  const std::string old_id = SessionId();
  const std::string new_id = manager.NewId(Remote());
  // Without a new id the session, its cached id and the queued cookie stay as they were.
  if (new_id.empty()) return;
  // The store must move the session while both ids are at hand; after the next line SessionId
  // returns the new one. The SetCookie that follows also removes the cookie queued for the old id.
  manager.store().Move(old_id, new_id);
  state_.session_id = new_id;
  SetCookie(std::string(kSessionCookie),
            CookieAttributes(CookieOut{std::string(kSessionCookie), new_id,
                                       static_cast<int>(manager.MaxAge().count()), true}));
}

void Action::ServeJson(const common::Value& value) {
  auto encoded = common::EncodeJson(value, common::JsonStyle::Indented);
  if (!encoded.ok()) {
    Response().result(http::status::internal_server_error);
    Response().set(http::field::content_type, "text/plain; charset=utf-8");
    Response().body() = encoded.error;
  } else {
    Response().result(http::status::ok);
    Response().set(http::field::content_type, "application/json");
    Response().body() = std::move(encoded.text);
  }
  state_.wrote = true;
}

void Action::ServeJsonText(std::string_view json) {
  Response().result(http::status::ok);
  Response().set(http::field::content_type, "application/json");
  Response().body() = json;
  state_.wrote = true;
}

void Action::Redirect(std::string_view url) {
  state_.status_code = 302;
  Response().result(http::status::found);
  Response().set(http::field::location, url);
  Response().body() = "Redirecting to: " + std::string(url);
  state_.wrote = true;
}

std::string Action::Render(std::string_view name, const common::Document& variables) {
  // A variable overwrites an entry of the same key and stays after the call, so a second Render on
  // this action still sees it.
  for (const auto& [k, v] : variables) T[k] = v;
  return RenderPage(*this, state_.env.TemplateDir(), state_.env.GzipPages(), name);
}

void Action::Write(std::string_view body) {
  Response().body().append(body);
  state_.wrote = true;
}

void Action::SetHeader(http::field name, std::string_view value) {
  Response().set(name, value);
}

void Action::SetCookie(const std::string& name, const std::string& value_and_attributes) {
  HttpResponse& response = Response();
  // The "=" keeps a cookie named "sid" from matching one named "sid2".
  const std::string prefix = name + "=";
  for (auto it = response.begin(); it != response.end();) {
    if (it->name() == http::field::set_cookie && it->value().starts_with(prefix)) {
      it = response.erase(it);
    } else {
      ++it;
    }
  }
  // Over HTTPS no cookie of ours may travel in clear text.
  const bool secure = state_.env.SecureCookies();
  // Uses insert because set would drop the other cookies' Set-Cookie fields.
  response.insert(http::field::set_cookie,
                  prefix + value_and_attributes + (secure ? "; Secure" : ""));
}

void Action::SetStatus(int status) {
  state_.status_code = status;
  Response().result(static_cast<unsigned>(status));
}

void Action::WriteError(int status, std::string_view message) {
  state_.env.WriteError(Response(), status, message);
  state_.wrote = true;
}

void Action::NotImplemented() {
  SetStatus(501);
  Response().set(http::field::content_type, "text/plain; charset=utf-8");
  Write("not implemented yet");
}

}  // namespace web

// Rendering of page templates for the frame.
#pragma once

#include <string>
#include <string_view>

namespace web {

class Action;
class App;

// Key of the page functions ConEncode and ConDecode (setting `tpl_con_key`), set at start-up.
extern std::string TemplateKey;

// Renders template `name` of the application's template folder with the action's variables and
// writes the page. Returns the error text ("" on success); a missing template writes nothing.
std::string RenderPage(Action& action, App& app, std::string_view name);

}  // namespace web

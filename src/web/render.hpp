// Rendering of page templates for the frame.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>

namespace web {

class Action;

// Key of the page functions ConEncode and ConDecode (setting `tpl_con_key`), set at start-up.
extern std::string TemplateKey;

// Renders template `name` of the template folder with the action's variables and writes the
// page, compressed when `gzip` and the client accepts it. Returns the error text ("" on
// success); a missing template writes nothing.
std::string RenderPage(Action& action, const std::filesystem::path& template_dir, bool gzip,
                       std::string_view name);

}  // namespace web

#include "web/render.hpp"

#include <filesystem>

#include <fmt/format.h>

#include "web/action.hpp"
#include "web/app.hpp"

namespace web {

std::string RenderPage(Action& action, App& app, std::string_view name) {
  (void)action;
  const auto file = app.config.template_dir / std::string(name);
  if (!std::filesystem::is_regular_file(file)) {
    return fmt::format("No template file {} found", name);
  }
  return "the template engine is not built yet";
}

}  // namespace web

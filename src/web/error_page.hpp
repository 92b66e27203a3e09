// Error pages: a format text filled with status, status text, status, status text, message and
// the frame version, in that order (%d, %s and %v take them in turn, %% is a percent sign).
#pragma once

#include <string>
#include <string_view>

namespace web {

inline constexpr std::string_view kFrameVersion = "0.2.1";

std::string_view StatusText(int status);  // HTTP/1.1 reason phrases, "" for other codes
std::string_view BuiltInErrorPage();
std::string FillErrorPage(std::string_view format, int status, std::string_view message);

}  // namespace web

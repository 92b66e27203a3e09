// The frame log: request errors on standard output, tagged with the server name and a coloured
// level, written only at or above the output level.
#pragma once

#include <source_location>
#include <string_view>

namespace web {

enum class Level { Debug = 0, Info = 1, Warn = 2, Error = 3, Panic = 4, Fatal = 5 };

void SetFrameLogLevel(Level level);
bool FrameLogEnabled(Level level);
void FrameLog(Level level, std::string_view message,
              const std::source_location& where = std::source_location::current());

}  // namespace web

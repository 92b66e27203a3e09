// The connection bound against the process's descriptor limit: a bound above what the process
// may open would never be reached, and accept would fail with EMFILE instead.
#pragma once

#include <cstddef>

namespace web {

// Descriptors kept for everything but connections: store pools, the listener, files, the UDP
// endpoint, temporary upload files.
inline constexpr std::size_t kReservedDescriptors = 512;

// Raises the soft descriptor limit to the hard one, then returns `wanted` cut to the limit less
// the reserve (at least 1).
std::size_t FitConnectionBound(std::size_t wanted);

}  // namespace web

// Temporary files for request bodies, uploaded parts and fetched attachments: without a name from
// the start, so that nothing is ever left on disk, even when the process ends abruptly.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>

#include "common/unique_fd.hpp"

namespace common {

// A new empty file, read-write, in `dir` (empty: the temporary folder, TMPDIR else /tmp). Where
// the file system cannot make a file without a name, one is made and unlinked at once. An empty
// handle on failure, with `error` saying why.
UniqueFd OpenTempFile(std::string& error, const std::filesystem::path& dir = {});

// Writes all of `bytes` at the end of `fd`; false on failure.
bool WriteAll(int fd, std::string_view bytes);

// Bytes [0, size) of `fd`, in pieces of at most `piece` bytes; `sink` returns false to stop.
// False when the file could not be read to `size`.
bool ReadPieces(int fd, std::uint64_t size, std::size_t piece,
                const std::function<bool(std::string_view)>& sink);

}  // namespace common

// Request forms: the query, the Content-Type and the body of a request, as the frame hands them
// to the parser. The input is "query\ncontent-type\nbody".
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <string_view>

#include "common/codec.hpp"
#include "web/form.hpp"

namespace {

// Small, so that the fuzzer reaches the spill to temporary files.
constexpr std::size_t kMaxMemory = 64;

std::string_view NextLine(std::string_view& text) {
  const std::size_t eol = text.find('\n');
  const std::string_view line = text.substr(0, eol);
  text = eol == std::string_view::npos ? std::string_view() : text.substr(eol + 1);
  return line;
}

const std::filesystem::path& SpillDir() {
  static const std::filesystem::path dir = [] {
    std::string templ = (std::filesystem::temp_directory_path() / "form-fuzz-XXXXXX").string();
    if (!::mkdtemp(templ.data())) std::abort();
    return std::filesystem::path(templ);
  }();
  return dir;
}

void Require(bool ok) {
  if (!ok) __builtin_trap();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view input(reinterpret_cast<const char*>(data), size);
  const std::string_view query = NextLine(input);
  const std::string_view content_type = NextLine(input);
  {
    const web::Form form =
        web::ParseRequestForm(query, content_type, input, kMaxMemory, SpillDir());
    std::size_t in_memory = 0;
    for (const web::UploadedFile& file : form.files) {
      Require(file.Read().size() == file.size);
      Require(file.filename.find_first_of("/\\") == std::string::npos && !file.filename.empty());
      Require(file.in_memory() == file.spill_path().empty());
      if (file.in_memory()) in_memory += file.size;
    }
    Require(in_memory <= kMaxMemory);
  }
  // Every spilled part is gone with its form.
  Require(std::filesystem::is_empty(SpillDir()));
  // What the pages escape, the parser reads back.
  const auto back = web::DecodeFormComponent(common::QueryEscape(query));
  Require(back && *back == query);
  return 0;
}

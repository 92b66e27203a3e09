// Request forms: the query, the Content-Type and the body of a request, as the frame hands them
// to the parser. The input is "query\ncontent-type\nbody".
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <iterator>
#include <string>
#include <string_view>

#include "common/codec.hpp"
#include "web/body_spool.hpp"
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

std::ptrdiff_t OpenDescriptors() {
  return std::distance(std::filesystem::directory_iterator("/proc/self/fd"), {});
}

void Require(bool ok) {
  if (!ok) __builtin_trap();
}

web::Form BodyForm(std::string_view content_type, std::string_view body, std::size_t piece) {
  web::Form form;
  web::BodyFormReader reader(content_type, kMaxMemory, form);
  for (std::size_t at = 0; at < body.size(); at += piece) reader.Feed(body.substr(at, piece));
  reader.Finish();
  return form;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view input(reinterpret_cast<const char*>(data), size);
  const std::string_view query = NextLine(input);
  const std::string_view content_type = NextLine(input);
  static const std::ptrdiff_t descriptors = OpenDescriptors();
  {
    const web::Form form =
        web::ParseRequestForm(query, content_type, web::BodySpool(std::string(input)), kMaxMemory);
    std::size_t in_memory = 0;
    for (const web::UploadedFile& file : form.files) {
      Require(file.Read().size() == file.size);
      Require(file.filename.find_first_of("/\\") == std::string::npos && !file.filename.empty());
      Require(file.in_memory() == file.spill_path().empty());
      if (file.in_memory()) in_memory += file.size;
    }
    Require(in_memory <= kMaxMemory);
  }
  // Every spilled part's file is closed with its form.
  Require(OpenDescriptors() == descriptors);
  // The body read in pieces, wherever they are cut, gives the form of the whole body.
  {
    const web::Form whole = BodyForm(content_type, input, input.size() + 1);
    const web::Form split = BodyForm(content_type, input, 1 + size % 7);
    Require(whole.values == split.values && whole.files.size() == split.files.size());
    for (std::size_t i = 0; i < whole.files.size(); ++i) {
      Require(whole.files[i].Read() == split.files[i].Read());
    }
  }
  // What the pages escape, the parser reads back.
  const auto back = web::DecodeFormComponent(common::QueryEscape(query));
  Require(back && *back == query);
  return 0;
}

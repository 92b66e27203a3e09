#include "web/form.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cctype>
#include <fstream>
#include <iterator>
#include <system_error>

#include "common/codec.hpp"
#include "common/log.hpp"

namespace web {

UploadedFile::Spill::~Spill() {
  std::error_code ec;
  std::filesystem::remove(path, ec);
}

std::string UploadedFile::Read() const {
  if (!spill_) return data_;
  std::ifstream in(spill_->path, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

std::filesystem::path UploadedFile::spill_path() const {
  return spill_ ? spill_->path : std::filesystem::path();
}

const std::string* Form::First(std::string_view name) const {
  const auto it = values.find(name);
  if (it == values.end() || it->second.empty()) return nullptr;
  return &it->second.front();
}

std::optional<std::string> DecodeFormComponent(std::string_view s) {
  return common::QueryUnescape(s);
}

void ParseUrlEncoded(std::string_view text, Form& form) {
  while (!text.empty()) {
    const std::size_t amp = text.find('&');
    std::string_view pair = text.substr(0, amp);
    text = amp == std::string_view::npos ? std::string_view() : text.substr(amp + 1);
    // Semicolons no longer separate pairs; a pair holding one is refused as a whole.
    if (pair.empty() || pair.find(';') != std::string_view::npos) continue;
    const std::size_t eq = pair.find('=');
    auto key = DecodeFormComponent(pair.substr(0, eq));
    auto value = DecodeFormComponent(eq == std::string_view::npos ? std::string_view()
                                                                  : pair.substr(eq + 1));
    if (!key || !value) continue;
    form.values[std::move(*key)].push_back(std::move(*value));
  }
}

namespace {

std::string Lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

std::string_view Trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

// Parameters of a header value such as `form-data; name="a"; filename="b.txt"`.
std::map<std::string, std::string> HeaderParams(std::string_view value) {
  std::map<std::string, std::string> params;
  std::size_t i = value.find(';');
  while (i != std::string_view::npos && i < value.size()) {
    ++i;
    while (i < value.size() && (value[i] == ' ' || value[i] == '\t')) ++i;
    const std::size_t eq = value.find('=', i);
    if (eq == std::string_view::npos) break;
    std::string key = Lower(Trim(value.substr(i, eq - i)));
    std::string val;
    std::size_t j = eq + 1;
    if (j < value.size() && value[j] == '"') {
      for (++j; j < value.size() && value[j] != '"'; ++j) {
        if (value[j] == '\\' && j + 1 < value.size()) ++j;
        val += value[j];
      }
      i = value.find(';', j);
    } else {
      const std::size_t end = value.find(';', j);
      val = std::string(Trim(value.substr(j, end == std::string_view::npos ? end : end - j)));
      i = end;
    }
    params[std::move(key)] = std::move(val);
  }
  // RFC 2231 form for non-ASCII names: filename*=UTF-8''%E6%8B%9B.xlsx
  if (auto it = params.find("filename*"); it != params.end()) {
    const std::size_t quote = it->second.find("''");
    if (quote != std::string::npos && Lower(it->second.substr(0, quote)) == "utf-8") {
      if (auto decoded = DecodeFormComponent(it->second.substr(quote + 2))) {
        params["filename"] = *decoded;
      }
    }
  }
  return params;
}

std::string BaseName(std::string_view name) {
  // Browsers may send a whole client path; only its last element names the file.
  const std::size_t slash = name.find_last_of("/\\");
  return std::string(slash == std::string_view::npos ? name : name.substr(slash + 1));
}

}  // namespace

std::optional<std::string> MultipartBoundary(std::string_view content_type) {
  const auto semi = content_type.find(';');
  if (Lower(Trim(content_type.substr(0, semi))) != "multipart/form-data") return std::nullopt;
  auto params = HeaderParams(content_type);
  auto it = params.find("boundary");
  if (it == params.end() || it->second.empty()) return std::nullopt;
  return it->second;
}

class MultipartParser {
 public:
  static void Run(std::string_view body, std::string_view boundary, std::size_t max_memory,
                  const std::filesystem::path& spill_dir, Form& form) {
    const std::string delimiter = "--" + std::string(boundary);
    std::size_t pos = body.find(delimiter);
    if (pos == std::string_view::npos) return;
    std::size_t memory_used = 0;
    for (;;) {
      pos += delimiter.size();
      if (body.substr(pos, 2) == "--") return;  // closing delimiter
      const std::size_t line_end = body.find("\r\n", pos);
      if (line_end == std::string_view::npos) return;
      const std::size_t headers_start = line_end + 2;
      const std::size_t headers_end = body.find("\r\n\r\n", headers_start);
      // A part may have no headers at all.
      const bool no_headers = body.substr(headers_start, 2) == "\r\n";
      if (!no_headers && headers_end == std::string_view::npos) return;
      const std::size_t content_start = no_headers ? headers_start + 2 : headers_end + 4;
      const std::size_t next = body.find("\r\n" + delimiter, content_start);
      if (next == std::string_view::npos) return;
      const std::string_view headers =
          no_headers ? std::string_view() : body.substr(headers_start, headers_end - headers_start);
      const std::string_view content = body.substr(content_start, next - content_start);
      AddPart(headers, content, max_memory, spill_dir, memory_used, form);
      pos = next + 2;
    }
  }

 private:
  static void AddPart(std::string_view headers, std::string_view content, std::size_t max_memory,
                      const std::filesystem::path& spill_dir, std::size_t& memory_used,
                      Form& form) {
    std::string disposition, content_type;
    while (!headers.empty()) {
      const std::size_t eol = headers.find("\r\n");
      const std::string_view line = headers.substr(0, eol);
      headers = eol == std::string_view::npos ? std::string_view() : headers.substr(eol + 2);
      const std::size_t colon = line.find(':');
      if (colon == std::string_view::npos) continue;
      const std::string name = Lower(Trim(line.substr(0, colon)));
      if (name == "content-disposition") disposition = Trim(line.substr(colon + 1));
      if (name == "content-type") content_type = Trim(line.substr(colon + 1));
    }
    auto params = HeaderParams(disposition);
    const std::string field = params["name"];
    const auto filename = params.find("filename");
    if (filename == params.end() || BaseName(filename->second).empty()) {
      if (!field.empty()) form.values[field].emplace_back(content);
      return;
    }
    UploadedFile file;
    file.field = field;
    file.filename = BaseName(filename->second);
    file.content_type = content_type.empty() ? "application/octet-stream" : content_type;
    file.size = content.size();
    if (memory_used + content.size() <= max_memory) {
      memory_used += content.size();
      file.data_.assign(content);
    } else if (!SpillTo(spill_dir, content, file)) {
      return;  // the part is lost, like any part that could not be read
    }
    form.files.push_back(std::move(file));
  }

  static bool SpillTo(const std::filesystem::path& dir, std::string_view content,
                      UploadedFile& file) {
    std::string templ = (dir / "bo-upload-XXXXXX").string();
    const int fd = ::mkostemp(templ.data(), O_CLOEXEC);
    if (fd < 0) {
      common::LogLine("multipart: cannot create a temporary file in " + dir.string());
      return false;
    }
    auto spill = std::make_shared<UploadedFile::Spill>();
    spill->path = templ;
    std::size_t done = 0;
    while (done < content.size()) {
      const ssize_t n = ::write(fd, content.data() + done, content.size() - done);
      if (n <= 0) break;
      done += static_cast<std::size_t>(n);
    }
    ::close(fd);
    if (done != content.size()) {
      common::LogLine("multipart: cannot write a temporary file in " + dir.string());
      return false;
    }
    file.spill_ = std::move(spill);
    return true;
  }
};

void ParseMultipart(std::string_view body, std::string_view boundary, std::size_t max_memory,
                    const std::filesystem::path& spill_dir, Form& form) {
  form.multipart = true;
  MultipartParser::Run(body, boundary, max_memory, spill_dir, form);
}

Form ParseRequestForm(std::string_view target_query, std::string_view content_type,
                      std::string_view body, std::size_t max_memory,
                      const std::filesystem::path& spill_dir) {
  Form form;
  if (content_type.find("multipart/form-data") != std::string_view::npos) {
    ParseUrlEncoded(target_query, form);
    if (const auto boundary = MultipartBoundary(content_type)) {
      ParseMultipart(body, *boundary, max_memory, spill_dir, form);
    }
    form.multipart = true;
    return form;
  }
  const auto semi = content_type.find(';');
  if (Lower(Trim(content_type.substr(0, semi))) == "application/x-www-form-urlencoded") {
    ParseUrlEncoded(body, form);
  }
  ParseUrlEncoded(target_query, form);
  return form;
}

}  // namespace web

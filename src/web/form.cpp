/*
 * Turns the query and body of a request into a Form, taking the body in pieces so that big file
 * parts can go to a temporary file. ParseRequestForm drives the work: BodyFormReader picks
 * UrlEncodedReader or MultipartReader by content type, and both write straight into the caller's
 * Form, which must outlive them. A piece may end at any byte, so each reader keeps its position
 * between Feed calls. Finish has to follow the last piece: it stores the last urlencoded pair, or
 * drops a multipart part that was never closed.
 */
#include "web/form.hpp"

#include <cctype>
#include <system_error>

#include "common/codec.hpp"
#include "common/log.hpp"
#include "common/temp_file.hpp"
#include "web/body_spool.hpp"

namespace web {

std::string UploadedFile::Read() const {
  // The content is in one place only: data_ while there is no spill_, otherwise the temporary
  // file.
  if (!spill_) return data_;
  std::string out;
  out.reserve(size);
  common::ReadPieces(spill_->get(), size, 64 * 1024, [&](std::string_view piece) {
    out.append(piece);
    return true;
  });
  return out;
}

std::filesystem::path UploadedFile::spill_path() const {
  if (!spill_) return {};
  // The path goes through the open descriptor, so it works only inside this process and while a
  // copy of this UploadedFile still holds spill_.
  return "/proc/self/fd/" + std::to_string(spill_->get());
}

const std::string* Form::First(std::string_view name) const {
  const auto it = values.find(name);
  // Null means the name is absent; a name sent without a value gives a pointer to an empty string.
  // The pointer leads into `values` and doesn't survive changes to that entry.
  if (it == values.end() || it->second.empty()) return nullptr;
  return &it->second.front();
}

std::optional<std::string> DecodeFormComponent(std::string_view s) {
  return common::QueryUnescape(s);
}

// Urlencoded text in pieces: each pair is decoded as its bytes come. Pairs are separated by "&";
// a pair holding ";" (semicolons no longer separate pairs) or a malformed escape is refused as a
// whole; the first "=" ends the name.
class UrlEncodedReader {
 public:
  explicit UrlEncodedReader(Form& form) : form_(form) {}

  // All progress is in the members, so a cut inside an escape does no harm: "a=%4" and then "1&"
  // store a = "A".
  void Feed(std::string_view s) {
    while (!s.empty()) {
      if (escape_ > 0) {
        Escaped(s.front());
        s.remove_prefix(1);
        continue;
      }
      if (refused_) {
        // The rest of a refused pair is skipped up to its "&", which stays in `s` so that the code
        // below ends the pair and clears the refusal.
        const std::size_t amp = s.find('&');
        if (amp == std::string_view::npos) return;
        s.remove_prefix(amp);
      }
      // Inside a value "=" is an ordinary character: "a=b=c" gives a = "b=c".
      const std::size_t special = s.find_first_of(in_value_ ? "&;%+" : "&;%+=");
      const std::string_view plain = s.substr(0, special);
      if (!plain.empty()) {
        started_ = true;
        (in_value_ ? value_ : name_).append(plain);
      }
      if (special == std::string_view::npos) return;
      const char c = s[special];
      s.remove_prefix(special + 1);
      if (c == '&') {
        EndPair();
        continue;
      }
      // Set for special characters too, so a lone "=" stores an empty name with an empty value,
      // while the gap in "a=1&&b=2" stores nothing.
      started_ = true;
      switch (c) {
        case ';':
          refused_ = true;
          break;
        case '%':
          escape_ = 1;
          break;
        case '+':
          (in_value_ ? value_ : name_) += ' ';
          break;
        default:  // the first "="
          in_value_ = true;
      }
    }
  }

  void Finish() { EndPair(); }

 private:
  static int Hex(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  }

  void Escaped(char c) {
    const int digit = Hex(c);
    if (digit < 0) {
      // Not an escape: the pair is refused, and this byte may be what ends it.
      escape_ = 0;
      refused_ = true;
      // Feed drops this byte after the call, so the pair must be ended here. Otherwise, in
      // "a=%&b=1", the refusal would swallow b as well.
      if (c == '&') EndPair();
      return;
    }
    // The first digit waits in high_ for the second: "%4B" becomes 4 << 4 | 11 = 75, the letter K.
    if (escape_ == 1) {
      high_ = digit;
      escape_ = 2;
      return;
    }
    (in_value_ ? value_ : name_) += static_cast<char>(high_ << 4 | digit);
    escape_ = 0;
  }

  void EndPair() {
    // escape_ is nonzero here only when the text ends inside an escape, as in "a=%4"; such a pair
    // is dropped.
    if (started_ && !refused_ && escape_ == 0) {
      form_.values[std::move(name_)].push_back(std::move(value_));
    }
    // The strings may have been moved from, which leaves their content unspecified, so they are
    // cleared before reuse.
    name_.clear();
    value_.clear();
    started_ = refused_ = in_value_ = false;
    escape_ = 0;
  }

  Form& form_;
  std::string name_;
  std::string value_;
  bool started_ = false;  // the pair has a byte
  bool refused_ = false;
  bool in_value_ = false;
  int escape_ = 0;  // 1: after "%", 2: after its first digit
  int high_ = 0;
};

void ParseUrlEncoded(std::string_view text, Form& form) {
  UrlEncodedReader reader(form);
  reader.Feed(text);
  reader.Finish();
}

namespace {

std::string Lower(std::string_view s) {
  std::string out(s);
  // tolower is undefined for negative values, which a plain char can hold for non-ASCII bytes;
  // hence the cast.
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
  // At the top of each round `i` is at the ";" before the next parameter, or is npos when none is
  // left.
  while (i != std::string_view::npos && i < value.size()) {
    ++i;
    while (i < value.size() && (value[i] == ' ' || value[i] == '\t')) ++i;
    const std::size_t eq = value.find('=', i);
    if (eq == std::string_view::npos) break;
    std::string key = Lower(Trim(value.substr(i, eq - i)));
    std::string val;
    std::size_t j = eq + 1;
    // A quoted value may hold ";", and a backslash makes the next character literal, so the search
    // for the next parameter resumes only at the closing quote.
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
    // When it is UTF-8 and decodes, this form replaces a plain filename; otherwise the plain one
    // stays.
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
  // A name that ends in a slash gives an empty result, which StartPart treats as no file.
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

namespace {

// The part being read.
struct MultipartPart {
  bool is_file = false;
  std::string field;  // empty for a value part: its content is dropped
  std::string value;
  UploadedFile file;
  common::UniqueFd fd;  // once the file part left memory
  bool lost = false;    // its temporary file failed
};

}  // namespace

// A multipart body in pieces. The body holds "--BOUNDARY" (anything before it is ignored), then
// parts, each: the rest of the delimiter line, a head ended by an empty line (or no head: the
// empty line at once), the content up to "\r\n--BOUNDARY"; "--" right after a delimiter closes
// the body. Only a bounded tail of the body is kept between pieces.
class MultipartReader {
 public:
  MultipartReader(std::string_view boundary, std::size_t max_memory, Form& form)
      : delimiter_("--" + std::string(boundary)),
        separator_("\r\n" + delimiter_),
        max_memory_(max_memory),
        form_(form) {}

  // False tells the caller that the rest of the body isn't needed.
  bool Feed(std::string_view piece) {
    if (state_ == State::kDone) return false;
    pending_.append(piece);
    Step();
    return state_ != State::kDone;
  }

  // The end of the body: a part still open is dropped.
  void Finish() {
    state_ = State::kDone;
    part_.reset();
  }

 private:
  enum class State {
    kPreamble,
    kAfterDelimiter,
    kDelimiterLine,
    kPartStart,
    kPartHead,
    kContent,
    kDone
  };

  // Runs the states until one lacks bytes: `break` goes round again with the new state, `return`
  // waits for the next piece with the unread bytes left in pending_.
  void Step() {
    for (;;) {
      switch (state_) {
        case State::kPreamble: {
          const std::size_t at = pending_.find(delimiter_);
          // The end of the piece may hold the start of the delimiter. For boundary "X" the
          // delimiter is "--X", so the last 2 bytes are kept.
          if (at == std::string::npos) return Keep(delimiter_.size() - 1);
          Consume(at + delimiter_.size());
          state_ = State::kAfterDelimiter;
          break;
        }
        case State::kAfterDelimiter:
          // The two bytes are looked at but not consumed, because they may be the "\r\n" that the
          // next state searches for.
          if (pending_.size() < 2) return;
          if (pending_.starts_with("--")) {
            state_ = State::kDone;
            return;
          }
          state_ = State::kDelimiterLine;
          break;
        case State::kDelimiterLine: {
          const std::size_t eol = pending_.find("\r\n");
          // The one byte kept may be the "\r" of a line end cut in two.
          if (eol == std::string::npos) return Keep(1);
          Consume(eol + 2);
          state_ = State::kPartStart;
          break;
        }
        case State::kPartStart:
          if (pending_.size() < 2) return;
          if (pending_.starts_with("\r\n")) {
            Consume(2);
            StartPart({});
            state_ = State::kContent;
          } else {
            state_ = State::kPartHead;
          }
          break;
        case State::kPartHead: {
          const std::size_t end = pending_.find("\r\n\r\n");
          if (end == std::string::npos) {
            // Caps what pending_ can grow to when a head never ends. Reading stops there; parts
            // already finished stay in the form.
            if (pending_.size() > kMaxPartHead) state_ = State::kDone;
            return;
          }
          // `head` points into pending_, so StartPart must run before Consume.
          StartPart(std::string_view(pending_).substr(0, end));
          Consume(end + 4);
          state_ = State::kContent;
          break;
        }
        case State::kContent: {
          const std::size_t at = pending_.find(separator_);
          if (at == std::string::npos) {
            // The tail may be the start of the separator.
            const std::size_t keep = separator_.size() - 1;
            if (pending_.size() > keep) {
              // Everything except a possible separator start is handed on at once, so a large file
              // isn't collected in pending_. For boundary "X" the separator has 5 bytes and 4 are
              // held back.
              Content(std::string_view(pending_).substr(0, pending_.size() - keep));
              Consume(pending_.size() - keep);
            }
            return;
          }
          // The "\r\n" before the delimiter belongs to the separator, so it isn't added to the
          // content.
          Content(std::string_view(pending_).substr(0, at));
          EndPart();
          Consume(at + separator_.size());
          state_ = State::kAfterDelimiter;
          break;
        }
        case State::kDone:
          return;
      }
    }
  }

  void Consume(std::size_t n) { pending_.erase(0, n); }
  void Keep(std::size_t n) {
    if (pending_.size() > n) Consume(pending_.size() - n);
  }

  void StartPart(std::string_view head) {
    std::string disposition, content_type;
    while (!head.empty()) {
      const std::size_t eol = head.find("\r\n");
      const std::string_view line = head.substr(0, eol);
      head = eol == std::string_view::npos ? std::string_view() : head.substr(eol + 2);
      const std::size_t colon = line.find(':');
      if (colon == std::string_view::npos) continue;
      const std::string name = Lower(Trim(line.substr(0, colon)));
      if (name == "content-disposition") disposition = Trim(line.substr(colon + 1));
      if (name == "content-type") content_type = Trim(line.substr(colon + 1));
    }
    auto params = HeaderParams(disposition);
    part_.emplace();
    // A missing name gives an empty field: a value part is then dropped, but a file part is still
    // kept.
    part_->field = params["name"];
    const auto filename = params.find("filename");
    // An empty filename, as browsers send when no file was chosen, leaves a value part, so the
    // field appears in `values` with its usually empty content.
    if (filename == params.end() || BaseName(filename->second).empty()) return;
    part_->is_file = true;
    part_->file.field = part_->field;
    part_->file.filename = BaseName(filename->second);
    part_->file.content_type = content_type.empty() ? "application/octet-stream" : content_type;
  }

  void Content(std::string_view bytes) {
    if (!part_ || bytes.empty()) return;
    MultipartPart& part = *part_;
    if (!part.is_file) {
      if (!part.field.empty()) part.value.append(bytes);
      return;
    }
    if (part.lost) return;
    part.file.size += bytes.size();
    // memory_used_ covers finished files and file.size this one including the new bytes. With a
    // limit of 100 and 60 used, a part that reaches 41 moves to a temporary file. Value parts
    // aren't counted.
    if (!part.fd && memory_used_ + part.file.size <= max_memory_) {
      part.file.data_.append(bytes);
      return;
    }
    if (!part.fd) {
      std::string error;
      part.fd = common::OpenTempFile(error);
      // The bytes gathered so far go first and the current piece follows below, which keeps the
      // content in order.
      if (!part.fd || !common::WriteAll(part.fd.get(), part.file.data_)) {
        common::LogLine("multipart: " + (error.empty() ? "cannot write a temporary file" : error));
        part.lost = true;
        return;
      }
      // Swapping with an empty string gives the memory back, which clear() need not do.
      std::string().swap(part.file.data_);
    }
    if (!common::WriteAll(part.fd.get(), bytes)) {
      common::LogLine("multipart: cannot write a temporary file");
      part.lost = true;
    }
  }

  void EndPart() {
    if (!part_) return;
    MultipartPart& part = *part_;
    if (!part.is_file) {
      if (!part.field.empty()) form_.values[part.field].push_back(std::move(part.value));
    } else if (!part.lost) {
      // The part is lost, like any part that could not be read, when its file failed.
      if (part.fd) {
        // Shared ownership lets copies of the UploadedFile use the same open file.
        part.file.spill_ = std::make_shared<const common::UniqueFd>(std::move(part.fd));
      } else {
        // Only files that stayed in memory use up the limit, so a small file after a spilled one
        // can still be kept in memory.
        memory_used_ += part.file.size;
      }
      form_.files.push_back(std::move(part.file));
    }
    // With no part open, Content and EndPart do nothing.
    part_.reset();
  }

  // Must stay declared before separator_, which is built from it: members are initialised in
  // declaration order.
  const std::string delimiter_;
  const std::string separator_;
  const std::size_t max_memory_;
  Form& form_;
  State state_ = State::kPreamble;
  std::string pending_;  // bytes not yet taken
  std::optional<MultipartPart> part_;
  std::size_t memory_used_ = 0;  // by file parts kept in memory
};

BodyFormReader::BodyFormReader(std::string_view content_type, std::size_t max_memory, Form& form) {
  if (content_type.find("multipart/form-data") != std::string_view::npos) {
    // Set even when no usable boundary follows. There is then no reader, the first Feed returns
    // false and the body adds nothing.
    form.multipart = true;
    if (const auto boundary = MultipartBoundary(content_type)) {
      multipart_ = std::make_unique<MultipartReader>(*boundary, max_memory, form);
    }
    return;
  }
  const auto semi = content_type.find(';');
  if (Lower(Trim(content_type.substr(0, semi))) == "application/x-www-form-urlencoded") {
    urlencoded_ = std::make_unique<UrlEncodedReader>(form);
  }
}

// Defined here because deleting the readers needs their complete types, which this file provides.
BodyFormReader::~BodyFormReader() = default;

bool BodyFormReader::Feed(std::string_view piece) {
  if (multipart_) return multipart_->Feed(piece);
  if (urlencoded_) {
    urlencoded_->Feed(piece);
    // Urlencoded text has no end mark, so more is accepted until the caller runs out.
    return true;
  }
  return false;
}

void BodyFormReader::Finish() {
  if (multipart_) multipart_->Finish();
  if (urlencoded_) urlencoded_->Finish();
}

Form ParseRequestForm(std::string_view target_query, std::string_view content_type,
                      const BodySpool& body, std::size_t max_memory) {
  Form form;
  // Multipart values come after the query's, urlencoded body values before them.
  const bool multipart = content_type.find("multipart/form-data") != std::string_view::npos;
  // Values are appended, so this order decides what First returns. With "a=1" in the query and
  // "a=2" in the body, a multipart form gives "1" and an urlencoded one "2".
  if (multipart) ParseUrlEncoded(target_query, form);
  {
    BodyFormReader reader(content_type, max_memory, form);
    if (!body.Read([&](std::string_view piece) { return reader.Feed(piece); })) {
      common::LogLine("form: cannot read the request body back from its temporary file");
    }
    reader.Finish();
  }
  if (!multipart) ParseUrlEncoded(target_query, form);
  return form;
}

}  // namespace web

/*
 * Turns template source into linked nodes, pipelines, commands and arguments held in a Set. The
 * lexer switches between plain text and the inside of an action and hands out one token at a time.
 * The parser pulls those tokens by recursive descent, with a small stack of tokens put back, and
 * appends what it builds to the Set's arrays, linking entries by index with kNone as the end mark.
 * Text, names and member chains are views into the Set's source and strings, so both must stay in
 * place while the tree is used. The first error is kept, and each loop and caller then unwinds on
 * ok().
 */
#include "template/parse.hpp"

#include <charconv>
#include <cstdlib>

#include <fmt/format.h>

namespace tpl {

namespace {

// Deep nesting would only exhaust the request thread's stack.
constexpr int kMaxNesting = 200;

// One definition of white space serves trim markers, token spacing and the test for empty bodies,
// so a change here shifts all three.
bool IsSpace(char c) {
  return c == ' ' || c == '\t' || c == '\r' || c == '\n';
}
// Bytes of multi-byte UTF-8 characters count as letters, so keys in any script can be named.
bool IsAlnum(char c) {
  return c == '_' || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
         static_cast<unsigned char>(c) >= 0x80;
}
bool IsDigit(char c) {
  return c >= '0' && c <= '9';
}
// Returns -1 for a character that is not a hex digit; the lexer and the escape decoder both use
// that as their stop or reject test.
int HexVal(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

void AppendUtf8(std::string& out, std::uint32_t cp) {
  // Surrogates and values above 0x10ffff have no UTF-8 form, so they become the replacement
  // character U+FFFD.
  if (cp > 0x10ffff || (cp >= 0xd800 && cp <= 0xdfff)) cp = 0xfffd;
  if (cp < 0x80) {
    out += static_cast<char>(cp);
  } else if (cp < 0x800) {
    // For 0xe9 (233) the lead byte is 0xc0 | 3 = 0xc3 and the next is 0x80 | 0x29 = 0xa9.
    out += static_cast<char>(0xc0 | (cp >> 6));
    out += static_cast<char>(0x80 | (cp & 0x3f));
  } else if (cp < 0x10000) {
    out += static_cast<char>(0xe0 | (cp >> 12));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3f));
    out += static_cast<char>(0x80 | (cp & 0x3f));
  } else {
    out += static_cast<char>(0xf0 | (cp >> 18));
    out += static_cast<char>(0x80 | ((cp >> 12) & 0x3f));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3f));
    out += static_cast<char>(0x80 | (cp & 0x3f));
  }
}

// ---------------------------------------------------------------------------------------------
// Lexer

enum class Tok : std::uint8_t {
  Eof,
  // The token's val holds the message instead of source text.
  Error,
  Text,
  Left,
  Right,
  Ident,
  // The val keeps the leading dot, as in ".Title"; the parser strips it.
  Field,
  Variable,
  // A dot with no name after it.
  Dot,
  String,
  RawString,
  Char,
  Number,
  Bool,
  Nil,
  Pipe,
  LParen,
  RParen,
  Declare,
  Assign,
  Comma,
  // keywords
  If,
  Else,
  End,
  Range,
  With,
  Define,
  Template,
  Block,
  // Break and Continue are recognised as keywords so that the parser can refuse them with a clear
  // message.
  Break,
  Continue,
};

// The val is a view: into the source for most tokens, into a literal for Left and Right, and into
// the lexer's own message for Error. Copying a token therefore copies no text.
struct Token {
  Tok type = Tok::Eof;
  bool spaced = false;  // white space came before it inside the action
  std::uint32_t line = 1;
  std::string_view val;
};

// Gives the token text for error messages. Text tokens show as a plain word, since their val may
// run to a whole page of markup.
std::string_view TokName(const Token& t) {
  switch (t.type) {
    case Tok::Eof:
      return "EOF";
    case Tok::Right:
      return "}}";
    case Tok::Left:
      return "{{";
    case Tok::Text:
      return "text";
    default:
      return t.val;
  }
}

// Works in three states: in text, at a "{{" that was found but not yet read (pending_left_), and
// inside an action (in_action_). Positions move forward through Advance, which keeps the line
// count right.
class Lexer {
 public:
  explicit Lexer(std::string_view src) : src_(src) {}

  Token Next() {
    // After an error each further call gives Eof, so error_msg_ is not overwritten while an Error
    // token still views it.
    if (error_) return Token{Tok::Eof, false, line_, {}};
    return in_action_ ? InAction() : InText();
  }
  // The line the lexer has reached. It can be past the token the parser is handling, because
  // tokens are read ahead and trimming skips newlines.
  std::uint32_t line() const { return line_; }

 private:
  Token Make(Tok type, std::size_t start, bool spaced, std::uint32_t line) const {
    return Token{type, spaced, line, src_.substr(start, pos_ - start)};
  }
  Token Error(std::string msg) {
    error_ = true;
    error_msg_ = std::move(msg);
    return Token{Tok::Error, false, line_, error_msg_};
  }
  // Counts the newlines passed over, so a direct change to pos_ would make later line numbers
  // wrong.
  void Advance(std::size_t to) {
    for (std::size_t i = pos_; i < to; ++i)
      if (src_[i] == '\n') ++line_;
    pos_ = to;
  }
  void SkipLeadingSpace() {
    std::size_t p = pos_;
    while (p < src_.size() && IsSpace(src_[p])) ++p;
    Advance(p);
  }
  bool LeftTrimAt(std::size_t p) const {
    // The white space after the minus is what makes it a trim marker: "{{- 3}}" trims, while
    // "{{-3}}" is the number -3.
    return p + 1 < src_.size() && src_[p] == '-' && IsSpace(src_[p + 1]);
  }
  // "}}" or " -}}" at p; sets trim.
  bool RightDelimAt(std::size_t p, bool& trim) const {
    if (src_.substr(p, 2) == "}}") {
      trim = false;
      return true;
    }
    // The four characters sit at p to p + 3, so p + 3 must be a valid index. The white space
    // belongs to the marker, which is why callers test at the space and not at the minus.
    if (p + 3 < src_.size() && IsSpace(src_[p]) && src_[p + 1] == '-' &&
        src_.substr(p + 2, 2) == "}}") {
      trim = true;
      return true;
    }
    return false;
  }

  Token InText() {
    if (pending_left_) return LeftDelim();
    if (pos_ >= src_.size()) return Token{Tok::Eof, false, line_, {}};
    const std::size_t start = pos_;
    const std::size_t left = src_.find("{{", pos_);
    std::size_t end = left == std::string_view::npos ? src_.size() : left;
    std::size_t text_end = end;
    // A "{{- " cuts the white space before it from the text: "a  {{- x}}" gives the text "a".
    if (left != std::string_view::npos && LeftTrimAt(left + 2)) {
      while (text_end > start && IsSpace(src_[text_end - 1])) --text_end;
    }
    // Taken before Advance, so the token carries the line where its text starts.
    const std::uint32_t line = line_;
    // Moves to the delimiter and not just to text_end, so trimmed newlines still count.
    Advance(end);
    // The text has to be returned first; the flag makes the next call read the delimiter.
    if (left != std::string_view::npos) pending_left_ = true;
    if (text_end > start)
      return Token{Tok::Text, false, line, src_.substr(start, text_end - start)};
    // The text was empty or trimmed away, so no Text token is made and the pending "{{" is read at
    // once.
    return Next();
  }

  Token LeftDelim() {
    pending_left_ = false;
    const std::uint32_t line = line_;
    std::size_t p = pos_ + 2;
    if (LeftTrimAt(p)) p += 2;
    // A comment must follow the delimiter or its trim marker directly. It yields no token at all,
    // and in_action_ stays false, so reading goes on as text.
    if (src_.substr(p, 2) == "/*") {
      const std::size_t close = src_.find("*/", p + 2);
      if (close == std::string_view::npos) return Error("unclosed comment");
      bool trim = false;
      if (!RightDelimAt(close + 2, trim)) return Error("comment ends before closing delimiter");
      Advance(close + 2 + (trim ? 2 : 0) + 2);
      if (trim) SkipLeadingSpace();
      return Next();
    }
    Advance(p);
    in_action_ = true;
    // Parentheses must balance within one action, so the count starts again at each "{{".
    paren_depth_ = 0;
    return Token{Tok::Left, false, line, "{{"};
  }

  Token InAction() {
    const std::size_t before = pos_;
    while (pos_ < src_.size() && IsSpace(src_[pos_])) {
      bool trim = false;
      // Stops in front of the last space of " -}}". If that space were consumed, the minus would
      // be read as the start of a number. In "x  -}}" the first space is skipped and the second
      // ends the loop.
      if (RightDelimAt(pos_, trim) && trim) break;
      Advance(pos_ + 1);
    }
    // The parser uses this to tell ".a.b", one member chain, from ".a .b", two arguments.
    const bool spaced = pos_ != before;
    bool trim = false;
    if (RightDelimAt(pos_, trim)) {
      // The balance is checked here and at each ")", so a Right token is not produced inside open
      // parentheses.
      if (paren_depth_ != 0) return Error("unclosed left paren");
      const std::uint32_t line = line_;
      Advance(pos_ + (trim ? 4 : 2));
      in_action_ = false;
      // White space after "-}}" is dropped before the next text starts, so it is not part of any
      // token.
      if (trim) SkipLeadingSpace();
      return Token{Tok::Right, spaced, line, "}}"};
    }
    // The source ended inside an action; this is an error and not a normal Eof.
    if (pos_ >= src_.size()) return Error("unclosed action");
    const std::size_t start = pos_;
    const std::uint32_t line = line_;
    const char c = src_[pos_];
    auto one = [&](Tok t) {
      Advance(pos_ + 1);
      return Make(t, start, spaced, line);
    };
    switch (c) {
      case '=':
        return one(Tok::Assign);
      case ':':
        if (src_.substr(pos_, 2) != ":=") return Error("expected :=");
        Advance(pos_ + 2);
        return Make(Tok::Declare, start, spaced, line);
      case '|':
        return one(Tok::Pipe);
      case ',':
        return one(Tok::Comma);
      case '(':
        ++paren_depth_;
        return one(Tok::LParen);
      case ')':
        if (--paren_depth_ < 0) return Error("unexpected right paren");
        return one(Tok::RParen);
      case '"':
        return Quote(spaced);
      case '`':
        return RawQuote(spaced);
      case '\'':
        return CharConst(spaced);
      case '$':
        return FieldOrVariable(Tok::Variable, spaced);
      case '.':
        // A dot before a digit starts a number such as ".5"; otherwise it starts a field or is the
        // lone dot.
        if (pos_ + 1 < src_.size() && IsDigit(src_[pos_ + 1])) return Number(spaced);
        return FieldOrVariable(Tok::Field, spaced);
      default:
        break;
    }
    // Digits are tested before letters because IsAlnum accepts digits too; in the other order "12"
    // would become an identifier.
    if (c == '+' || c == '-' || IsDigit(c)) return Number(spaced);
    if (IsAlnum(c)) return Identifier(spaced);
    return Error(fmt::format("unrecognized character in action: {:?}", std::string(1, c)));
  }

  Token Quote(bool spaced) {
    const std::size_t start = pos_;
    const std::uint32_t line = line_;
    std::size_t p = pos_ + 1;
    while (true) {
      if (p >= src_.size() || src_[p] == '\n') return Error("unterminated quoted string");
      if (src_[p] == '\\') {
        // Skips the escaped character unread, so that \" does not end the string. Whether the
        // escape is valid is decided later in UnquoteInto.
        p += 2;
        continue;
      }
      if (src_[p] == '"') break;
      ++p;
    }
    // The token includes both quotes, which UnquoteInto relies on when it cuts one character from
    // each end.
    Advance(p + 1);
    return Make(Tok::String, start, spaced, line);
  }
  Token RawQuote(bool spaced) {
    const std::size_t start = pos_;
    const std::uint32_t line = line_;
    const std::size_t close = src_.find('`', pos_ + 1);
    if (close == std::string_view::npos) return Error("unterminated raw quoted string");
    // A raw string may span lines; Advance counts them, while the token keeps the line where it
    // began.
    Advance(close + 1);
    return Make(Tok::RawString, start, spaced, line);
  }
  Token CharConst(bool spaced) {
    const std::size_t start = pos_;
    const std::uint32_t line = line_;
    std::size_t p = pos_ + 1;
    while (true) {
      if (p >= src_.size() || src_[p] == '\n') return Error("unterminated character constant");
      if (src_[p] == '\\') {
        p += 2;
        continue;
      }
      if (src_[p] == '\'') break;
      ++p;
    }
    Advance(p + 1);
    return Make(Tok::Char, start, spaced, line);
  }
  Token FieldOrVariable(Tok type, bool spaced) {
    const std::size_t start = pos_;
    const std::uint32_t line = line_;
    std::size_t p = pos_ + 1;
    while (p < src_.size() && IsAlnum(src_[p])) ++p;
    Advance(p);
    // Nothing but the first character was read: a lone "." becomes Dot, while a lone "$" stays a
    // Variable and matches the "$" entry in the parser's scope.
    if (p == start + 1)
      return Make(type == Tok::Field ? Tok::Dot : Tok::Variable, start, spaced, line);
    return Make(type, start, spaced, line);
  }
  Token Number(bool spaced) {
    const std::size_t start = pos_;
    const std::uint32_t line = line_;
    std::size_t p = pos_;
    if (src_[p] == '+' || src_[p] == '-') ++p;
    // The hex form is read apart from the decimal one, because in it "e" is a digit and not an
    // exponent.
    if (src_.substr(p, 2) == "0x" || src_.substr(p, 2) == "0X") {
      p += 2;
      while (p < src_.size() && (HexVal(src_[p]) >= 0 || src_[p] == '_')) ++p;
    } else {
      while (p < src_.size() && (IsDigit(src_[p]) || src_[p] == '_')) ++p;
      if (p < src_.size() && src_[p] == '.') {
        ++p;
        while (p < src_.size() && (IsDigit(src_[p]) || src_[p] == '_')) ++p;
      }
      if (p < src_.size() && (src_[p] == 'e' || src_[p] == 'E')) {
        ++p;
        if (p < src_.size() && (src_[p] == '+' || src_[p] == '-')) ++p;
        while (p < src_.size() && IsDigit(src_[p])) ++p;
      }
    }
    // A letter straight after a number is an error, as in "12ab"; the message shows the number up
    // to and including the first bad character. A second dot is let through: "1.2.3" gives "1.2"
    // and an unspaced ".3", which Command refuses.
    if (p < src_.size() && IsAlnum(src_[p])) {
      Advance(p);
      return Error(
          fmt::format("bad number syntax: {:?}", std::string(src_.substr(start, p + 1 - start))));
    }
    Advance(p);
    return Make(Tok::Number, start, spaced, line);
  }
  Token Identifier(bool spaced) {
    const std::size_t start = pos_;
    const std::uint32_t line = line_;
    std::size_t p = pos_;
    while (p < src_.size() && IsAlnum(src_[p])) ++p;
    Advance(p);
    Token t = Make(Tok::Ident, start, spaced, line);
    static constexpr std::pair<std::string_view, Tok> kWords[] = {
        {"if", Tok::If},
        {"else", Tok::Else},
        {"end", Tok::End},
        {"range", Tok::Range},
        {"with", Tok::With},
        {"define", Tok::Define},
        {"template", Tok::Template},
        {"block", Tok::Block},
        {"break", Tok::Break},
        {"continue", Tok::Continue},
        {"true", Tok::Bool},
        {"false", Tok::Bool},
        {"nil", Tok::Nil},
    };
    // The whole word must match, so "ending" stays an identifier while "end" becomes a keyword.
    for (const auto& [word, type] : kWords) {
      if (t.val == word) {
        t.type = type;
        break;
      }
    }
    return t;
  }

  std::string_view src_;
  std::size_t pos_ = 0;
  std::uint32_t line_ = 1;
  bool in_action_ = false;
  // Set when a "{{" lies at pos_ and has not been read yet.
  bool pending_left_ = false;
  bool error_ = false;
  // Owned here because the Error token only views it.
  std::string error_msg_;
  int paren_depth_ = 0;
};

// ---------------------------------------------------------------------------------------------
// Literals

bool UnquoteInto(std::string_view quoted, std::string& out) {
  // Decodes a token that still has its quotes, so the input must be at least two characters long.
  // Backquoted text is taken as it is, without escapes. Returns false on a bad escape, in which
  // case out may hold a partial result.
  if (quoted.size() >= 2 && quoted.front() == '`') {
    out.assign(quoted.substr(1, quoted.size() - 2));
    // Go drops carriage returns from raw strings.
    std::erase(out, '\r');
    return true;
  }
  const std::string_view body = quoted.substr(1, quoted.size() - 2);
  out.clear();
  out.reserve(body.size());
  for (std::size_t i = 0; i < body.size(); ++i) {
    const char c = body[i];
    if (c != '\\') {
      out += c;
      continue;
    }
    if (++i >= body.size()) return false;
    const char e = body[i];
    switch (e) {
      case 'a':
        out += '\a';
        break;
      case 'b':
        out += '\b';
        break;
      case 'f':
        out += '\f';
        break;
      case 'n':
        out += '\n';
        break;
      case 'r':
        out += '\r';
        break;
      case 't':
        out += '\t';
        break;
      case 'v':
        out += '\v';
        break;
      case '\\':
      case '\'':
      // Both quote characters may be escaped in either kind of literal, since ParseChar also
      // decodes through this function.
      case '"':
        out += e;
        break;
      case 'x':
      case 'u':
      case 'U': {
        const std::size_t n = e == 'x' ? 2 : e == 'u' ? 4 : 8;
        std::uint32_t v = 0;
        for (std::size_t k = 1; k <= n; ++k) {
          if (i + k >= body.size()) return false;
          const int h = HexVal(body[i + k]);
          if (h < 0) return false;
          v = v * 16 + static_cast<std::uint32_t>(h);
        }
        i += n;
        if (e == 'x') {
          out += static_cast<char>(v);
        } else {
          AppendUtf8(out, v);
        }
        break;
      }
      default:
        if (e >= '0' && e <= '7') {
          // Octal escapes have exactly three digits, and e is the first of them, so the last sits
          // at i + 2.
          if (i + 2 >= body.size()) return false;
          std::uint32_t v = 0;
          for (std::size_t k = 0; k < 3; ++k) {
            const char o = body[i + k];
            if (o < '0' || o > '7') return false;
            v = v * 8 + static_cast<std::uint32_t>(o - '0');
          }
          // Three octal digits reach 511, but the result must fit a byte: "\101" is 65, or "A",
          // and "\400" is 256 and is refused.
          if (v > 255) return false;
          out += static_cast<char>(v);
          i += 2;
          break;
        }
        return false;
    }
  }
  return true;
}

// Gives a double when the text has a point or exponent and a 64-bit integer otherwise. Underscores
// are dropped first, so "1_000" is 1000. Returns false without touching out when the text is
// malformed or the integer does not fit.
bool ParseNumber(std::string_view text, common::Value& out) {
  std::string digits;
  digits.reserve(text.size());
  for (char c : text)
    if (c != '_') digits += c;
  std::string_view s = digits;
  bool neg = false;
  if (!s.empty() && (s[0] == '+' || s[0] == '-')) {
    neg = s[0] == '-';
    s.remove_prefix(1);
  }
  // A lone "+" or "-" reaches this point, because the lexer makes a Number token from the sign
  // alone.
  if (s.empty()) return false;
  const bool hex = s.size() > 2 && s[0] == '0' && (s[1] == 'x' || s[1] == 'X');
  // Hex is excluded because "0x1e" contains an "e" that is a digit.
  if (!hex && s.find_first_of(".eE") != std::string_view::npos) {
    char* end = nullptr;
    const double d = std::strtod(digits.c_str(), &end);
    // All characters must be used, so "1e" with no exponent digits is refused.
    if (end != digits.c_str() + digits.size()) return false;
    out = common::Value(d);
    return true;
  }
  std::uint64_t u = 0;
  const std::string_view num = hex ? s.substr(2) : s;
  const auto r = std::from_chars(num.data(), num.data() + num.size(), u, hex ? 16 : 10);
  if (r.ec != std::errc() || r.ptr != num.data() + num.size()) return false;
  // The magnitude is parsed without its sign, because the negative range is one larger:
  // 9223372036854775808 is refused, but -9223372036854775808 is accepted.
  if (neg ? u > (std::uint64_t{1} << 63) : u > static_cast<std::uint64_t>(INT64_MAX)) return false;
  // Negating in unsigned arithmetic avoids signed overflow for the lowest value, where u is 2^63
  // and has no positive int64 form.
  const std::int64_t i = neg ? static_cast<std::int64_t>(0 - u) : static_cast<std::int64_t>(u);
  out = common::Value::Int(i);
  return true;
}

// Swaps the single quotes for double ones so that UnquoteInto can decode the escapes, then
// requires the result to be one code point. The value is an integer, so 'A' gives 65.
bool ParseChar(std::string_view quoted, common::Value& out) {
  std::string inner = "\"";
  inner.append(quoted.substr(1, quoted.size() - 2));
  inner += '"';
  std::string s;
  if (!UnquoteInto(inner, s) || s.empty()) return false;
  // One code point.
  const auto b = static_cast<unsigned char>(s[0]);
  std::uint32_t cp = b;
  std::size_t len = 1;
  // The lead byte tells the length and holds the top bits. For bytes c3 a9, cp starts as 3 with
  // length 2, and the loop below gives (3 << 6) | 0x29 = 233.
  if (b >= 0xf0) {
    cp = b & 0x07;
    len = 4;
  } else if (b >= 0xe0) {
    cp = b & 0x0f;
    len = 3;
  } else if (b >= 0xc0) {
    cp = b & 0x1f;
    len = 2;
  }
  // Refuses more than one character, such as 'ab', and a sequence that was cut short.
  if (s.size() != len) return false;
  for (std::size_t k = 1; k < len; ++k) cp = (cp << 6) | (static_cast<unsigned char>(s[k]) & 0x3f);
  out = common::Value::Int(cp);
  return true;
}

// ---------------------------------------------------------------------------------------------
// Parser

enum class Stop : std::uint8_t { Eof, End, Else };

// Each parse method returns the index of what it built, or kNone. Because kNone can also be a
// valid result, as for an empty body, callers test ok() and not the index.
class Parser {
 public:
  Parser(Set& set, std::string_view name, const TemplateFuncMap& extra)
      : set_(set), lex_(set.source), name_(name), extra_(extra) {}

  std::string Run() {
    // The main template takes slot 0 before any definition is installed; Install and the end of
    // this method depend on that position.
    Tree root{name_, kNone};
    set_.trees.push_back(root);
    // "$" is in scope from the start, so it passes the same check as a declared variable.
    vars_ = {"$"};
    std::uint32_t head = kNone, tail = kNone;
    while (ok()) {
      Token t = Peek();
      if (t.type == Tok::Eof) break;
      if (t.type == Tok::Error) {
        Next();
        Fail(t.line, t.val);
        break;
      }
      if (t.type == Tok::Left) {
        // Two tokens are needed to spot "{{define", which is allowed only at this level and adds
        // no node to the list.
        Token left = Next();
        Token kw = Next();
        if (kw.type == Tok::Define) {
          Definition(kw.line);
          continue;
        }
        // The put-back tokens form a stack, so the later one goes back first.
        Backup(kw);
        Backup(left);
      }
      Stop stop = Stop::Eof;
      const std::uint32_t n = TextOrAction(stop);
      if (!ok()) break;
      if (stop != Stop::Eof) {
        Fail(lex_.line(), stop == Stop::End ? "unexpected {{end}}" : "unexpected {{else}}");
        break;
      }
      Append(head, tail, n);
    }
    if (!ok()) return err_;
    // Set only on success; after an error the main tree keeps kNone as its root, though other
    // entries may already have been added.
    set_.trees[0].root = head;
    return {};
  }

 private:
  bool ok() const { return err_.empty(); }
  void Fail(std::uint32_t line, std::string_view msg) {
    // Keeps the first error, so later failures during unwinding do not hide the cause. The prefix
    // makes err_ non-empty even for an empty message, which ok() relies on.
    if (err_.empty()) err_ = fmt::format("template: {}:{}: {}", name_, line, msg);
  }

  Token Next() {
    if (nback_ > 0) return back_[--nback_];
    return lex_.Next();
  }
  Token Peek() {
    Token t = Next();
    Backup(t);
    return t;
  }
  // A stack: the token put back last is returned first. It has four slots, so callers must not
  // leave more than that pending.
  void Backup(const Token& t) { back_[nback_++] = t; }

  // Extends a sibling list in constant time through its tail index. Lists are linked because child
  // nodes are created between siblings, so siblings are not adjacent in the array.
  static void Append(std::uint32_t& head, std::uint32_t& tail, std::uint32_t n, Set& set) {
    if (n == kNone) return;
    if (head == kNone) {
      head = n;
    } else {
      set.nodes[tail].next = n;
    }
    tail = n;
  }
  void Append(std::uint32_t& head, std::uint32_t& tail, std::uint32_t n) {
    Append(head, tail, n, set_);
  }

  // Returns an index and not a reference, since push_back may move the array when later nodes are
  // added.
  std::uint32_t NewNode(NodeKind kind, std::uint32_t line) {
    Node node;
    node.kind = kind;
    node.line = line;
    set_.nodes.push_back(node);
    return static_cast<std::uint32_t>(set_.nodes.size() - 1);
  }

  // A definition replaces an earlier one only when it has content, so that a page can give a
  // layout's default blocks a body of its own.
  void Install(std::string_view name, std::uint32_t root) {
    const bool empty = IsEmptyList(root);
    // Starts at 1 to pass over the main template in slot 0.
    for (std::size_t i = 1; i < set_.trees.size(); ++i) {
      if (set_.trees[i].name != name) continue;
      // Given a block with the body "A", a later definition holding only spaces leaves "A" in
      // place, while one holding "B" replaces it.
      if (!empty || set_.trees[i].root == kNone) set_.trees[i].root = root;
      return;
    }
    set_.trees.push_back(Tree{name, root});
  }

  bool IsEmptyList(std::uint32_t n) const {
    for (; n != kNone; n = set_.nodes[n].next) {
      const Node& node = set_.nodes[n];
      // Any action counts as content, even one that would print nothing. Comments make no node, so
      // a body with just a comment is empty.
      if (node.kind != NodeKind::Text) return false;
      for (char c : node.text)
        if (!IsSpace(c)) return false;
    }
    return true;
  }

  // The returned view stays valid only as long as strings keeps this element where it is.
  std::string_view Store(std::string s) {
    set_.strings.push_back(std::move(s));
    return set_.strings.back();
  }

  // Names are decoded into the Set's strings because an escaped name does not appear in the source
  // in its final form.
  bool TemplateName(const Token& t, std::string_view context, std::string_view& out) {
    if (t.type != Tok::String && t.type != Tok::RawString) {
      Fail(t.line, fmt::format("unexpected \"{}\" in {}", TokName(t), context));
      return false;
    }
    std::string s;
    if (!UnquoteInto(t.val, s)) {
      Fail(t.line, fmt::format("invalid syntax in {}", context));
      return false;
    }
    out = Store(std::move(s));
    return true;
  }

  bool Expect(Tok type, std::string_view context) {
    Token t = Next();
    if (t.type == type) return true;
    if (t.type == Tok::Error) {
      Fail(t.line, t.val);
    } else {
      Fail(t.line, fmt::format("unexpected \"{}\" in {}", TokName(t), context));
    }
    return false;
  }

  void Definition(std::uint32_t line) {
    Token t = Next();
    std::string_view name;
    if (!TemplateName(t, "define clause", name)) return;
    if (!Expect(Tok::Right, "define clause")) return;
    const auto saved = std::move(vars_);
    // The body starts with only "$" in scope, so variables declared around the definition are
    // unknown inside it. The outer names come back once the body is read.
    vars_ = {"$"};
    Stop stop = Stop::Eof;
    const std::uint32_t body = ItemList(stop);
    vars_ = saved;
    if (!ok()) return;
    if (stop != Stop::End) {
      Fail(line, "unexpected {{else}} in define clause");
      return;
    }
    Install(name, body);
  }

  // Nodes up to {{end}} or {{else}}, which `stop` reports.
  std::uint32_t ItemList(Stop& stop) {
    if (++depth_ > kMaxNesting) {
      Fail(lex_.line(), "templates nested too deeply");
      return kNone;
    }
    std::uint32_t head = kNone, tail = kNone;
    while (ok()) {
      Token t = Peek();
      // End of input is a failure here, unlike in Run, because a body must be closed by its
      // {{end}}.
      if (t.type == Tok::Eof) {
        Fail(t.line, "unexpected EOF");
        break;
      }
      Stop s = Stop::Eof;
      const std::uint32_t n = TextOrAction(s);
      if (!ok()) break;
      if (s != Stop::Eof) {
        // On success the loop leaves only through this point, so stop is then End or Else.
        stop = s;
        break;
      }
      Append(head, tail, n);
    }
    --depth_;
    return head;
  }

  // Returns one node, or sets stop and returns kNone when the action was {{end}} or {{else}}.
  // Callers must check stop before linking the result.
  std::uint32_t TextOrAction(Stop& stop) {
    Token t = Next();
    switch (t.type) {
      case Tok::Text: {
        const std::uint32_t n = NewNode(NodeKind::Text, t.line);
        set_.nodes[n].text = t.val;
        return n;
      }
      case Tok::Left:
        return Action(stop);
      case Tok::Error:
        Fail(t.line, t.val);
        return kNone;
      default:
        Fail(t.line, fmt::format("unexpected {} in input", TokName(t)));
        return kNone;
    }
  }

  std::uint32_t Action(Stop& stop) {
    Token t = Next();
    switch (t.type) {
      case Tok::If:
        return Control(NodeKind::If, "if", t.line);
      case Tok::Range:
        return Control(NodeKind::Range, "range", t.line);
      case Tok::With:
        return Control(NodeKind::With, "with", t.line);
      case Tok::Template:
        return TemplateCall(t.line);
      case Tok::Block:
        return BlockCall(t.line);
      case Tok::Define:
        Fail(t.line, "define clause must be at the top level");
        return kNone;
      case Tok::Break:
      case Tok::Continue:
        // The doubled braces are fmt escapes; for break the text reads "{{break}} is not
        // supported".
        Fail(t.line, fmt::format("{{{{{}}}}} is not supported", t.val));
        return kNone;
      case Tok::End:
        if (Expect(Tok::Right, "end")) stop = Stop::End;
        return kNone;
      case Tok::Else: {
        Token p = Peek();
        // "{{else if" and "{{else with" leave the keyword for the enclosing control.
        if (p.type == Tok::If || p.type == Tok::With) {
          // The keyword stays put back and the action is still open, so Control can go on with it
          // as a nested if or with.
          stop = Stop::Else;
          return kNone;
        }
        if (Expect(Tok::Right, "else")) stop = Stop::Else;
        return kNone;
      }
      default:
        break;
    }
    // Not a keyword, so the token is the start of a pipeline and goes back for Pipeline to read.
    Backup(t);
    const std::uint32_t pipe = Pipeline("command", Tok::Right);
    if (!ok()) return kNone;
    const std::uint32_t n = NewNode(NodeKind::Action, t.line);
    set_.nodes[n].pipe = pipe;
    return n;
  }

  std::uint32_t Control(NodeKind kind, std::string_view context, std::uint32_t line) {
    // Names added after this mark, by the pipeline or by either body, go out of scope when the
    // control ends.
    const std::size_t mark = vars_.size();
    const std::uint32_t pipe = Pipeline(context, Tok::Right);
    if (!ok()) return kNone;
    Stop stop = Stop::Eof;
    const std::uint32_t list = ItemList(stop);
    std::uint32_t else_list = kNone;
    if (ok() && stop == Stop::Else) {
      Token p = Peek();
      // The keyword must match the enclosing control. For "{{else with" inside an if, the other
      // branch runs and ItemList refuses the keyword, which is neither text nor "{{".
      if ((kind == NodeKind::If && p.type == Tok::If) ||
          (kind == NodeKind::With && p.type == Tok::With)) {
        Next();
        // {{else if x}} .. {{end}} is {{else}}{{if x}} .. {{end}}{{end}}.
        if (++depth_ > kMaxNesting) {
          Fail(p.line, "templates nested too deeply");
        } else {
          // The inner control reads the one {{end}} that closes the whole chain, so nothing more
          // is read here. Each further arm recurses, which is why it counts towards the nesting
          // limit.
          else_list = Control(kind, context, p.line);
        }
        --depth_;
      } else {
        Stop s2 = Stop::Eof;
        else_list = ItemList(s2);
        if (ok() && s2 != Stop::End) Fail(lex_.line(), "expected end; found {{else}}");
      }
    }
    vars_.resize(mark);
    if (!ok()) return kNone;
    // Made after the children, so a control node has a higher index than the nodes in its bodies.
    const std::uint32_t n = NewNode(kind, line);
    set_.nodes[n].pipe = pipe;
    set_.nodes[n].list = list;
    set_.nodes[n].else_list = else_list;
    return n;
  }

  std::uint32_t TemplateCall(std::uint32_t line) {
    std::string_view name;
    if (!TemplateName(Next(), "template clause", name)) return kNone;
    // The argument is optional; kNone records that the call passes none.
    std::uint32_t pipe = kNone;
    Token t = Next();
    if (t.type != Tok::Right) {
      Backup(t);
      pipe = Pipeline("template clause", Tok::Right);
      if (!ok()) return kNone;
    }
    const std::uint32_t n = NewNode(NodeKind::Template, line);
    set_.nodes[n].text = name;
    set_.nodes[n].pipe = pipe;
    return n;
  }

  std::uint32_t BlockCall(std::uint32_t line) {
    std::string_view name;
    if (!TemplateName(Next(), "block clause", name)) return kNone;
    const std::uint32_t pipe = Pipeline("block clause", Tok::Right);
    if (!ok()) return kNone;
    const auto saved = std::move(vars_);
    vars_ = {"$"};
    Stop stop = Stop::Eof;
    const std::uint32_t body = ItemList(stop);
    vars_ = saved;
    if (!ok()) return kNone;
    if (stop != Stop::End) {
      Fail(line, "unexpected {{else}} in block clause");
      return kNone;
    }
    // A block is a definition plus a call: the body is stored under its name, and the node below
    // has the same form as one from a template clause. If the name already has content, a blank
    // body does not replace it.
    Install(name, body);
    const std::uint32_t n = NewNode(NodeKind::Template, line);
    set_.nodes[n].text = name;
    set_.nodes[n].pipe = pipe;
    return n;
  }

  // Reads up to and including the `end` token, "}}" for an action or ")" for a parenthesis.
  // Parentheses recurse through Command and Operand back to here, so depth is counted here as
  // well.
  std::uint32_t Pipeline(std::string_view context, Tok end) {
    if (++depth_ > kMaxNesting) {
      Fail(lex_.line(), "templates nested too deeply");
      --depth_;
      return kNone;
    }
    Pipe pipe;
    pipe.line = lex_.line();
    // Declarations: "$x :=", "$x =", and in range "$i, $v :=".
    while (true) {
      Token v = Next();
      // No variable at the start means no declaration; the token goes back and is read as an
      // operand.
      if (v.type != Tok::Variable) {
        Backup(v);
        break;
      }
      Token after = Next();
      if (after.type == Tok::Declare || after.type == Tok::Assign) {
        if (after.type == Tok::Assign && context == "range") {
          Fail(v.line, "range can only declare variables");
          break;
        }
        pipe.assign = after.type == Tok::Assign;
        // "=" needs a variable already in scope, while ":=" makes a new one.
        if (pipe.assign && !Declared(v.val)) {
          Fail(v.line, fmt::format("undefined variable \"{}\"", v.val));
          break;
        }
        pipe.decl[pipe.ndecl++] = v.val;
        break;
      }
      if (after.type == Tok::Comma) {
        // A comma is accepted once and in range only, so decl gets at most two names.
        if (context != "range" || pipe.ndecl > 0) {
          Fail(v.line, fmt::format("too many declarations in {}", context));
          break;
        }
        pipe.decl[pipe.ndecl++] = v.val;
        continue;
      }
      if (pipe.ndecl > 0) {
        Fail(v.line, "range can only initialize variables");
        break;
      }
      // A variable used as a value, as in "{{$x | f}}". Two tokens were read to find this out, and
      // they go back in reverse order.
      Backup(after);
      Backup(v);
      break;
    }
    std::uint32_t tail = kNone;
    while (ok()) {
      Token t = Next();
      if (t.type == end) {
        // "{{}}" fails here for lack of a command, and "{{x |}}" fails on after_pipe_ because
        // nothing followed the bar.
        if (pipe.first_cmd == kNone) {
          Fail(t.line, fmt::format("missing value for {}", context));
        } else if (after_pipe_) {
          Fail(t.line, "missing command after |");
        }
        break;
      }
      switch (t.type) {
        case Tok::Bool:
        case Tok::Char:
        case Tok::Dot:
        case Tok::Field:
        case Tok::Ident:
        case Tok::Number:
        case Tok::Nil:
        case Tok::RawString:
        case Tok::String:
        case Tok::Variable:
        case Tok::LParen: {
          Backup(t);
          const std::uint32_t cmd = Command(pipe.first_cmd != kNone);
          if (!ok()) break;
          if (pipe.first_cmd == kNone) {
            pipe.first_cmd = cmd;
          } else {
            // Linked by index because a parenthesized pipeline adds its own commands in between,
            // so those of one pipeline need not be adjacent.
            set_.cmds[tail].next = cmd;
          }
          tail = cmd;
          break;
        }
        case Tok::Error:
          Fail(t.line, t.val);
          break;
        default:
          Fail(t.line, fmt::format("unexpected \"{}\" in {}", TokName(t), context));
          break;
      }
    }
    // Declared names come into scope after their own pipeline.
    if (ok() && !pipe.assign) {
      for (std::uint8_t i = 0; i < pipe.ndecl; ++i) vars_.push_back(pipe.decl[i]);
    }
    --depth_;
    if (!ok()) return kNone;
    // Stored once complete, so nested pipelines are already in the array and have lower indexes.
    set_.pipes.push_back(pipe);
    return static_cast<std::uint32_t>(set_.pipes.size() - 1);
  }

  bool Declared(std::string_view name) const {
    for (auto it = vars_.rbegin(); it != vars_.rend(); ++it)
      if (*it == name) return true;
    return false;
  }

  // Reads operands up to a bar or a closing token. The bar is consumed and noted in after_pipe_;
  // the closing token is left for Pipeline, which checks it.
  std::uint32_t Command(bool later_stage) {
    after_pipe_ = false;
    Cmd cmd;
    std::uint32_t tail = kNone;
    while (ok()) {
      const std::uint32_t a = Operand();
      if (!ok()) break;
      // Operand met a token that cannot start one and put it back, as in "{{f :=}}"; peeking gets
      // its text for the message.
      if (a == kNone) {
        Token t = Peek();
        Fail(t.line, fmt::format("unexpected \"{}\" in operand", TokName(t)));
        break;
      }
      if (cmd.first_arg == kNone) {
        cmd.first_arg = a;
      } else {
        set_.args[tail].next = a;
      }
      tail = a;
      Token t = Peek();
      if (t.type == Tok::Right || t.type == Tok::RParen) break;
      if (t.type == Tok::Pipe) {
        Next();
        after_pipe_ = true;
        break;
      }
      if (t.type == Tok::Error) {
        Next();
        Fail(t.line, t.val);
        break;
      }
      // Arguments must be separated by white space, so `f"x"` is refused while `f "x"` is a call
      // with one argument.
      if (!t.spaced) {
        Fail(t.line, fmt::format("unexpected \"{}\" in operand", TokName(t)));
        break;
      }
    }
    if (!ok()) return kNone;
    if (later_stage) {
      const ArgKind k = set_.args[cmd.first_arg].kind;
      // A later stage has to take the value piped into it, so "x | 5" is refused here. Fields and
      // variables pass this check.
      if (k == ArgKind::Literal || k == ArgKind::Dot || k == ArgKind::Nil) {
        Fail(lex_.line(), "non executable command in pipeline stage");
        return kNone;
      }
    }
    set_.cmds.push_back(cmd);
    return static_cast<std::uint32_t>(set_.cmds.size() - 1);
  }

  std::uint32_t NewArg(ArgKind kind) {
    set_.args.push_back(Arg{});
    set_.args.back().kind = kind;
    return static_cast<std::uint32_t>(set_.args.size() - 1);
  }

  // A term and the member chain written right after it.
  std::uint32_t Operand() {
    Token t = Next();
    std::uint32_t a = kNone;
    switch (t.type) {
      case Tok::Ident: {
        // Functions are resolved while parsing, so an unknown name fails the parse even in a
        // branch that would not run.
        const FuncRef f = LookupFunc(t.val, extra_);
        if (!f.ok()) {
          Fail(t.line, fmt::format("function \"{}\" not defined", t.val));
          return kNone;
        }
        a = NewArg(ArgKind::Func);
        set_.args[a].name = t.val;
        set_.args[a].func = f;
        break;
      }
      case Tok::Dot:
        a = NewArg(ArgKind::Dot);
        break;
      case Tok::Nil:
        a = NewArg(ArgKind::Nil);
        break;
      case Tok::Variable:
        if (!Declared(t.val)) {
          Fail(t.line, fmt::format("undefined variable \"{}\"", t.val));
          return kNone;
        }
        a = NewArg(ArgKind::Variable);
        set_.args[a].name = t.val;
        break;
      case Tok::Field:
        a = NewArg(ArgKind::Field);
        set_.args[a].fields = t.val.substr(1);
        break;
      case Tok::Bool:
        a = NewArg(ArgKind::Literal);
        set_.args[a].lit = common::Value(t.val == "true");
        break;
      case Tok::Number: {
        common::Value v;
        if (!ParseNumber(t.val, v)) {
          Fail(t.line, fmt::format("illegal number syntax: \"{}\"", t.val));
          return kNone;
        }
        a = NewArg(ArgKind::Literal);
        set_.args[a].lit = std::move(v);
        break;
      }
      case Tok::Char: {
        common::Value v;
        if (!ParseChar(t.val, v)) {
          Fail(t.line, fmt::format("malformed character constant: {}", t.val));
          return kNone;
        }
        a = NewArg(ArgKind::Literal);
        set_.args[a].lit = std::move(v);
        break;
      }
      case Tok::String:
      case Tok::RawString: {
        std::string s;
        if (!UnquoteInto(t.val, s)) {
          Fail(t.line, fmt::format("invalid syntax: {}", t.val));
          return kNone;
        }
        a = NewArg(ArgKind::Literal);
        set_.args[a].lit = common::Value(std::move(s));
        break;
      }
      case Tok::LParen: {
        const std::uint32_t pipe = Pipeline("parenthesized pipeline", Tok::RParen);
        if (!ok()) return kNone;
        a = NewArg(ArgKind::Pipe);
        set_.args[a].pipe = pipe;
        break;
      }
      case Tok::Error:
        Fail(t.line, t.val);
        return kNone;
      default:
        // Not an operand: the token goes back and kNone is returned without an error, so Command
        // can word the message.
        Backup(t);
        return kNone;
    }
    // Member chain: ".a.b" right after the term, without white space.
    Token f = Peek();
    // White space before the dot makes it a new argument: "$x.a" is one operand and "$x .a" is
    // two.
    if (f.type != Tok::Field || f.spaced) return a;
    const ArgKind k = set_.args[a].kind;
    if (k == ArgKind::Literal || k == ArgKind::Nil || k == ArgKind::Dot) {
      Fail(f.line, "unexpected . after term");
      return kNone;
    }
    // Unspaced field tokens lie next to each other in the source, so one view from the first name
    // to the end of the last covers the chain. For "$x.a.b" the tokens ".a" and ".b" give "a.b".
    const char* begin = f.val.data() + 1;
    const char* end = f.val.data() + f.val.size();
    while (true) {
      Token g = Next();
      end = g.val.data() + g.val.size();
      Token h = Peek();
      if (h.type != Tok::Field || h.spaced) break;
    }
    const std::string_view chain(begin, static_cast<std::size_t>(end - begin));
    if (k == ArgKind::Field) {
      // ".a" followed by ".b": one longer chain.
      const char* start = set_.args[a].fields.data();
      set_.args[a].fields = std::string_view(start, static_cast<std::size_t>(end - start));
    } else {
      set_.args[a].fields = chain;
    }
    return a;
  }

  Set& set_;
  Lexer lex_;
  std::string_view name_;
  const TemplateFuncMap& extra_;
  std::string err_;
  // Tokens put back, the next one to return at nback_ - 1.
  Token back_[4];
  int nback_ = 0;
  // Names in scope, the innermost last. Control cuts the list back to its old size, while
  // definitions and blocks swap in a fresh one.
  std::vector<std::string_view> vars_;
  int depth_ = 0;
  // True when the last command read ended by consuming a bar.
  bool after_pipe_ = false;
};

}  // namespace

// Returns the first match, or kNone if no tree has the name.
std::uint32_t Set::FindTree(std::string_view name) const {
  for (std::size_t i = 0; i < trees.size(); ++i)
    if (trees[i].name == name) return static_cast<std::uint32_t>(i);
  return kNone;
}

// Returns an empty string on success, otherwise the first error. The set should be empty on entry,
// because the main tree is expected at index 0.
std::string Parse(Set& set, std::string_view name, std::string source,
                  const TemplateFuncMap& extra) {
  // Must come before the Parser is built, since its lexer takes a view of set.source; changing the
  // source afterwards would leave the tree's views dangling.
  set.source = std::move(source);
  // Rough counts for page templates, so that the arena rarely grows.
  const std::size_t actions = set.source.size() / 48 + 8;
  // A source of 4800 bytes gives 100 + 8 = 108 actions and room for 216 nodes. These are only
  // reservations; the arrays still grow when needed.
  set.nodes.reserve(actions * 2);
  set.pipes.reserve(actions);
  set.cmds.reserve(actions);
  set.args.reserve(actions * 2);
  const std::string_view stored = [&] {
    // The name is copied into the set because the main tree keeps a view of it, which may be used
    // after the caller's own string is gone.
    set.strings.emplace_back(name);
    return std::string_view(set.strings.back());
  }();
  Parser p(set, stored, extra);
  return p.Run();
}

}  // namespace tpl

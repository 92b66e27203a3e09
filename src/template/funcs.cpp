/*
 * Implements the functions that templates call by name, and the truth test behind if, with, and,
 * or and not. LookupFunc turns a name into a FuncRef, trying the caller's own functions before
 * kTable; CallFunc then checks the argument count against the table row and runs the function. A
 * builtin may therefore index its arguments up to its minimum without a check of its own. It
 * reports success by filling out and returning true, and failure through Exec::Fail. Page state
 * such as cookies, session and keys is reached through the RenderEnv of the Exec.
 */
#include "template/funcs.hpp"

#include <sys/random.h>

#include <cmath>
#include <memory>
#include <mutex>
#include <unordered_map>
#include <vector>

#include <fmt/format.h>
#include <re2/re2.h>

#include "common/article.hpp"
#include "common/convert.hpp"
#include "common/dates.hpp"
#include "common/log.hpp"
#include "template/exec.hpp"

namespace tpl {

namespace {

using common::Kind;
using common::Value;

using Fn = bool (*)(Exec& ex, std::span<const Val> args, Val& out);

// ---------------------------------------------------------------------------------------------
// Argument conversions: templates pass whatever the data holds, so arguments are read leniently.

std::string TextArg(const Val& v) {
  // Null becomes empty text here, before FormatV could give it a printed form.
  const Value& x = v.get();
  if (x.is_null()) return {};
  if (const std::string* t = x.text()) return *t;
  return common::FormatV(x);
}

std::int64_t IntArg(const Val& v) {
  const Value& x = v.get();
  // An unsigned value above the signed maximum wraps to a negative number, which Index then
  // reports as out of range.
  if (x.is_unsigned()) return static_cast<std::int64_t>(x.uint_raw());
  if (const auto b = x.boolean()) return *b ? 1 : 0;
  return common::Int64All(x);
}

// ---------------------------------------------------------------------------------------------
// Builtins

bool Not(Exec&, std::span<const Val> a, Val& out) {
  out = Val(Value(!Truth(a[0])));
  return true;
}

// Counts bytes for text, elements for a list and members for a document. Null and a DocRef without
// a document count as 0 rather than failing.
bool Len(Exec& ex, std::span<const Val> a, Val& out) {
  const Value& v = a[0].get();
  std::size_t n = 0;
  if (const std::string* t = v.text()) {
    n = t->size();
  } else if (const common::List* l = v.list()) {
    n = l->size();
  } else if (const common::Document* d = v.doc()) {
    n = d->size();
  } else if (!v.is_null() && !v.is(Kind::DocRef)) {
    return ex.Fail(fmt::format("len of type {}", common::KindName(v.kind())));
  }
  out = Val(Value::Int(static_cast<std::int64_t>(n)));
  return true;
}

// Applies the keys from left to right, each to the result of the one before, so index x 1 "a"
// reads member a of element 1. With no keys it returns x itself.
bool Index(Exec& ex, std::span<const Val> a, Val& out) {
  const Value* cur = &a[0].get();
  for (std::size_t k = 1; k < a.size(); ++k) {
    const Value& key = a[k].get();
    // Null ends the walk at once: the result is null whatever keys remain.
    if (cur->is_null()) break;
    if (const common::List* l = cur->list()) {
      if (!key.is_number()) {
        return ex.Fail(fmt::format("cannot index list with type {}", common::KindName(key.kind())));
      }
      // The sign is tested before the cast to size_t, which would turn -1 into a huge index.
      const std::int64_t i = IntArg(a[k]);
      if (i < 0 || static_cast<std::size_t>(i) >= l->size()) {
        return ex.Fail(fmt::format("error calling index: index out of range: {}", i));
      }
      cur = &(*l)[static_cast<std::size_t>(i)];
    } else if (cur->is_doc() || cur->is(Kind::DocRef)) {
      cur = &(*cur)[TextArg(a[k])];
    } else {
      return ex.Fail(fmt::format("can't index item of type {}", common::KindName(cur->kind())));
    }
  }
  // An element of an owned argument must be copied, because the argument list is gone after the
  // call; otherwise borrowing avoids the copy.
  out = a[0].owned() ? Val(*cur) : Val::Borrow(*cur, a[0].stable());
  return true;
}

// Coarse groups that decide how two values may be compared. Big numbers share Float, since Order
// compares them as doubles.
enum class Cat : std::uint8_t { Null, Bool, Int, Uint, Float, Text, Other };

Cat CatOf(const Value& v) {
  if (v.is_null()) return Cat::Null;
  if (v.is(Kind::Bool)) return Cat::Bool;
  if (v.is_signed()) return Cat::Int;
  if (v.is_unsigned()) return Cat::Uint;
  if (v.is_float() || v.is_big()) return Cat::Float;
  if (v.is_text()) return Cat::Text;
  return Cat::Other;
}

bool IsNum(Cat c) {
  return c == Cat::Int || c == Cat::Uint || c == Cat::Float;
}

// -1, 0 or 1 for numbers (by value, whatever their kind) and texts; nothing otherwise.
std::optional<int> Order(const Value& a, const Value& b) {
  const Cat ca = CatOf(a), cb = CatOf(b);
  // Needs only the less-than operator, so one helper serves texts, integers and doubles.
  auto sign = [](auto x, auto y) { return x < y ? -1 : (y < x ? 1 : 0); };
  if (ca == Cat::Text && cb == Cat::Text) return sign(a.str(), b.str());
  if (!IsNum(ca) || !IsNum(cb)) return std::nullopt;
  // Two integers of the same signedness are compared exactly. Going through double would make
  // 9007199254740993 equal to 9007199254740992.
  if (ca == Cat::Int && cb == Cat::Int) return sign(a.int_raw(), b.int_raw());
  if (ca == Cat::Uint && cb == Cat::Uint) return sign(a.uint_raw(), b.uint_raw());
  if (ca == Cat::Int && cb == Cat::Uint) {
    // A negative number is below any unsigned one and must be settled before the cast, which would
    // turn -1 into the largest unsigned value.
    return a.int_raw() < 0 ? -1 : sign(static_cast<std::uint64_t>(a.int_raw()), b.uint_raw());
  }
  if (ca == Cat::Uint && cb == Cat::Int) {
    return b.int_raw() < 0 ? 1 : sign(a.uint_raw(), static_cast<std::uint64_t>(b.int_raw()));
  }
  const double x = common::Float64All(a), y = common::Float64All(b);
  // The value 2 matches none of the results that CompareFn and Equal look for, so a comparison
  // with NaN is false but not an error, unlike the empty optional.
  if (std::isnan(x) || std::isnan(y)) return 2;  // unordered: neither equal nor less
  return sign(x, y);
}

// Never fails: values of unrelated kinds, such as a text and a number, are simply unequal. Null
// equals only null, and that is settled first.
bool Equal(const Value& a, const Value& b) {
  const Cat ca = CatOf(a), cb = CatOf(b);
  if (ca == Cat::Null || cb == Cat::Null) return ca == cb;
  if (ca == Cat::Bool && cb == Cat::Bool) return *a.boolean() == *b.boolean();
  // Covers two texts and any two numbers, so the integer 1 equals the float 1.0.
  if (const auto o = Order(a, b)) return *o == 0;
  if (ca == Cat::Other && cb == Cat::Other) return a == b;
  return false;
}

// True if the first argument equals at least one of the others: eq 3 1 2 3 is true. The loop ends
// at the first match.
bool EqFn(Exec&, std::span<const Val> a, Val& out) {
  bool eq = false;
  for (std::size_t i = 1; i < a.size() && !eq; ++i) eq = Equal(a[0].get(), a[i].get());
  out = Val(Value(eq));
  return true;
}

bool NeFn(Exec&, std::span<const Val> a, Val& out) {
  out = Val(Value(!Equal(a[0].get(), a[1].get())));
  return true;
}

// The two parameters are the Order results that count as true. le takes -1 and 0; lt needs only
// one and passes -1 twice. Kinds without an order, such as booleans, make the call fail.
template <int kWant1, int kWant2>
bool CompareFn(Exec& ex, std::span<const Val> a, Val& out) {
  const auto o = Order(a[0].get(), a[1].get());
  if (!o) return ex.Fail("incompatible types for comparison");
  out = Val(Value(*o == kWant1 || *o == kWant2));
  return true;
}

// fmt.Sprint: a blank between operands when neither is text.
bool PrintFn(Exec&, std::span<const Val> a, Val& out) {
  std::string s;
  for (std::size_t i = 0; i < a.size(); ++i) {
    // For 1, 2, "a", 3 the result is 1 2a3: only the first pair has no text in it.
    if (i > 0 && !a[i].get().is_text() && !a[i - 1].get().is_text()) s += ' ';
    s += common::FormatV(a[i].get());
  }
  out = Val(Value(std::move(s)));
  return true;
}

// Unlike print, it puts a blank between all operands, texts included, and ends with a newline.
bool PrintlnFn(Exec&, std::span<const Val> a, Val& out) {
  std::string s;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (i > 0) s += ' ';
    s += common::FormatV(a[i].get());
  }
  s += '\n';
  out = Val(Value(std::move(s)));
  return true;
}

// Wraps the text in double quotes and escapes quotes, backslashes and control bytes; a byte of
// value 1 becomes \x01. Bytes from 0x80 up pass unchanged, so UTF-8 text stays readable.
std::string GoQuote(std::string_view s) {
  std::string out = "\"";
  for (const char c : s) {
    switch (c) {
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\t':
        out += "\\t";
        break;
      case '\r':
        out += "\\r";
        break;
      default:
        // The cast matters where char is signed: without it, bytes from 0x80 up would be negative
        // and taken for control characters.
        if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) {
          out += fmt::format("\\x{:02x}", static_cast<unsigned char>(c));
        } else {
          out += c;
        }
    }
  }
  return out + "\"";
}

// Scans the format once. Each directive is read as flags, width, precision and verb, takes the
// next argument, is built in body and then padded. Arguments left over at the end are ignored.
bool PrintfFn(Exec&, std::span<const Val> a, Val& out) {
  const std::string format = TextArg(a[0]);
  std::string s;
  std::size_t next = 1;
  for (std::size_t i = 0; i < format.size(); ++i) {
    if (format[i] != '%') {
      s += format[i];
      continue;
    }
    bool left = false, zero = false, plus = false;
    std::size_t j = i + 1;
    // Flags may come in any order and repeat. A leading 0 is read here as a flag, so %05d means
    // zero padding with width 5.
    for (; j < format.size(); ++j) {
      if (format[j] == '-') {
        left = true;
      } else if (format[j] == '0') {
        zero = true;
      } else if (format[j] == '+') {
        plus = true;
      } else if (format[j] != ' ' && format[j] != '#') {
        break;
      }
    }
    // Like Go's fmt, a number past a million ends the format there: no verb follows.
    const auto number = [&](int& n) {
      for (; j < format.size() && format[j] >= '0' && format[j] <= '9'; ++j) {
        // Testing before the multiplication keeps n at 10,000,009 or less, so it can't overflow an
        // int.
        if (n > 1'000'000) {
          j = format.size();
          return;
        }
        n = n * 10 + (format[j] - '0');
      }
    };
    // A precision of -1 means none was given; a dot without digits means 0, so %.f prints no
    // decimals.
    int width = 0, prec = -1;
    number(width);
    if (j < format.size() && format[j] == '.') {
      prec = 0;
      ++j;
      number(prec);
    }
    // The format ended before a verb, so the marker is written and the loop stops.
    if (j >= format.size()) {
      s += "%!(NOVERB)";
      break;
    }
    const char verb = format[j];
    // Moves the outer loop to the verb; its own increment then steps past it. This has to happen
    // before the continue statements below.
    i = j;
    if (verb == '%') {
      s += '%';
      continue;
    }
    // A directive without an argument leaves a visible marker and the page goes on rendering.
    if (next >= a.size()) {
      s += fmt::format("%!{}(MISSING)", verb);
      continue;
    }
    const Val& arg = a[next++];
    const Value& v = arg.get();
    std::string body;
    switch (verb) {
      case 'd':
        // Unsigned values are printed directly, since IntArg would turn the largest ones negative.
        body = v.is_unsigned() ? std::to_string(v.uint_raw()) : std::to_string(IntArg(arg));
        if (plus && body[0] != '-') body.insert(0, "+");
        break;
      case 'f':
      case 'F':
        body = fmt::format("{:.{}f}", common::Float64All(v), prec < 0 ? 6 : prec);
        if (plus && body[0] != '-') body.insert(0, "+");
        break;
      case 'q':
        body = GoQuote(TextArg(arg));
        break;
      case 'x':
      case 'X': {
        // Integers print in base 16 with their sign, so -255 gives -ff. Anything else is dumped
        // byte by byte as text: Hi gives 4869.
        if (v.is_signed() || v.is_unsigned()) {
          body = v.is_unsigned() ? fmt::format("{:x}", v.uint_raw())
                                 : fmt::format("{:x}", v.int_raw());
        } else {
          for (const char c : TextArg(arg))
            body += fmt::format("{:02x}", static_cast<unsigned char>(c));
        }
        if (verb == 'X')
          for (char& c : body) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
        break;
      }
      case 't':
        body = v.boolean() ? (*v.boolean() ? "true" : "false") : common::FormatV(v);
        break;
      case 'c': {
        const std::int64_t cp = IntArg(arg);
        body = cp >= 0 && cp < 0x80 ? std::string(1, static_cast<char>(cp)) : TextArg(arg);
        break;
      }
      default:  // v, s, g and the rest: the default text form
        body = common::FormatV(v);
        // Precision shortens text for these two verbs, so %.3s of abcdef gives abc. The cut counts
        // bytes.
        if ((verb == 's' || verb == 'v') && prec >= 0 &&
            body.size() > static_cast<std::size_t>(prec)) {
          body.resize(static_cast<std::size_t>(prec));
        }
        break;
    }
    // Width is a minimum counted in bytes; a longer body is never cut. The cast to int avoids an
    // unsigned comparison.
    if (static_cast<int>(body.size()) < width) {
      const std::size_t pad = static_cast<std::size_t>(width) - body.size();
      // The minus flag is tested first, so it beats the zero flag.
      if (left) {
        body.append(pad, ' ');
      } else if (zero && verb != 's' && verb != 'v' && verb != 'q') {
        // Zeros go after a sign: %06d of -42 becomes -00042, not 000-42.
        const std::size_t at = (body[0] == '-' || body[0] == '+') ? 1 : 0;
        body.insert(at, pad, '0');
      } else {
        body.insert(0, pad, ' ');
      }
    }
    s += body;
  }
  out = Val(Value(std::move(s)));
  return true;
}

// ---------------------------------------------------------------------------------------------
// Page functions

bool NowFn(Exec&, std::span<const Val>, Val& out) {
  out = Val(Value(common::Time::Now()));
  return true;
}

// Go's reference layout "2006-01-02 15:04:05" is accepted as well as YYYY-MM-DD hh:mm:ss.
std::string DateLayout(std::string layout) {
  // A single token of the YYYY kind settles the style and the layout is returned untouched, so the
  // digits in YYYY-01 stay literal.
  for (std::string_view t : {"YYYY", "MM", "DD", "hh", "mm", "ss"}) {
    if (layout.find(t) != std::string::npos) return layout;
  }
  static constexpr std::pair<std::string_view, std::string_view> kGo[] = {
      {"2006", "YYYY"}, {"01", "MM"}, {"02", "DD"}, {"15", "hh"}, {"04", "mm"}, {"05", "ss"},
  };
  std::string out;
  // Scans from left to right, replacing a known number or copying one character. 02/01/2006
  // becomes DD/MM/YYYY.
  for (std::size_t i = 0; i < layout.size();) {
    bool hit = false;
    for (const auto& [go, ours] : kGo) {
      if (std::string_view(layout).substr(i, go.size()) == go) {
        out += ours;
        i += go.size();
        hit = true;
        break;
      }
    }
    if (!hit) out += layout[i++];
  }
  return out;
}

// Takes a time, a signed integer or a finite float; any other value, null included, gives empty
// text instead of an error.
bool FormatDateFn(Exec&, std::span<const Val> a, Val& out) {
  const Value& t = a[0].get();
  const std::string layout = DateLayout(TextArg(a[1]));
  std::string s;
  if (t.is(Kind::Time) || t.is(Kind::TimeRef)) {
    s = common::FormatDate(*t.time(), layout);
  } else if (t.is_signed()) {
    s = common::FormatDateByInt64(t.int_raw(), layout);
  } else if (t.is_float() && std::isfinite(t.float_raw())) {
    // The fraction is dropped before formatting. The isfinite test above keeps NaN and infinity
    // out.
    s = common::FormatDateWithObj(Value(std::trunc(t.float_raw())), layout);
  }
  out = Val(Value(std::move(s)));
  return true;
}

bool LongToDateFn(Exec&, std::span<const Val> a, Val& out) {
  // The second argument is a switch: nonzero includes the time of day, zero gives the date alone.
  const std::string_view layout = IntArg(a[1]) != 0 ? common::kDateTimeLayout : common::kDateLayout;
  out = Val(Value(common::FormatDateWithObj(a[0].get(), layout)));
  return true;
}

// Looser than eq: values of different kinds match when their formatted texts are the same. Null is
// settled first, so it matches only null and never a text that looks like its printed form.
bool EqPage(Exec&, std::span<const Val> a, Val& out) {
  const Value& x = a[0].get();
  const Value& y = a[1].get();
  bool eq;
  if (x.is_null() || y.is_null()) {
    eq = x.is_null() && y.is_null();
  } else {
    eq = common::FormatV(x) == common::FormatV(y);
  }
  out = Val(Value(eq));
  return true;
}

bool IsNilFn(Exec&, std::span<const Val> a, Val& out) {
  const Value& v = a[0].get();
  // A DocRef that holds no document counts as nil too.
  out = Val(Value(v.is_null() || (v.is(Kind::DocRef) && !v.is_doc())));
  return true;
}

// Signed integers stay integers; floats make the result a float; anything else counts as 0.
struct Operand {
  // Only one of i and f is ever set and the other stays 0, so the sum of both is the operand's
  // value as a double.
  bool is_int = true;
  std::int64_t i = 0;
  double f = 0;
};
Operand OperandOf(const Value& v) {
  Operand o;
  if (v.is_signed()) {
    o.i = v.int_raw();
  } else if (v.is_float()) {
    o.is_int = false;
    o.f = v.float_raw();
  }
  return o;
}

bool AddFn(Exec&, std::span<const Val> a, Val& out) {
  const Operand l = OperandOf(a[0].get()), r = OperandOf(a[1].get());
  if (l.is_int && r.is_int) {
    // Adding as unsigned makes overflow wrap, where signed overflow would be undefined: the
    // largest integer plus 1 gives the smallest.
    out = Val(Value::Int64(static_cast<std::int64_t>(static_cast<std::uint64_t>(l.i) +
                                                     static_cast<std::uint64_t>(r.i))));
  } else {
    // With 2 and 0.5 this is 0 + 2 + 0.5 + 0 = 2.5.
    out = Val(Value(l.f + static_cast<double>(l.i) + r.f + static_cast<double>(r.i)));
  }
  return true;
}

bool SubtractFn(Exec&, std::span<const Val> a, Val& out) {
  const Operand l = OperandOf(a[0].get()), r = OperandOf(a[1].get());
  if (l.is_int && r.is_int) {
    // Wraps on overflow in the same way as AddFn.
    out = Val(Value::Int64(static_cast<std::int64_t>(static_cast<std::uint64_t>(l.i) -
                                                     static_cast<std::uint64_t>(r.i))));
  } else {
    out = Val(Value(l.f + static_cast<double>(l.i) - r.f - static_cast<double>(r.i)));
  }
  return true;
}

// Gives the length of the character that starts at i, judged by its lead byte alone; i must be
// below the size. A stray continuation byte counts as 1, so a caller always moves forward.
std::size_t Utf8Len(std::string_view s, std::size_t i) {
  const auto b = static_cast<unsigned char>(s[i]);
  const std::size_t n = b >= 0xf0 ? 4 : b >= 0xe0 ? 3 : b >= 0xc0 ? 2 : 1;
  // A sequence cut off by the end of the text must not reach past it.
  return std::min(n, s.size() - i);
}

// strings.Replace: the first n occurrences (all when n < 0); an empty `old` matches before
// every character and at the end.
std::string ReplaceN(std::string_view s, std::string_view old, std::string_view repl,
                     std::int64_t n) {
  if (n == 0 || old == repl) return std::string(s);
  std::string out;
  std::size_t pos = 0;
  std::int64_t done = 0;
  if (old.empty()) {
    // For ab and a replacement of - this gives -a-b-, or -a-b when n is 2. With a negative n, the
    // return at the end of the text is what stops the loop.
    while (n < 0 || done < n) {
      out += repl;
      ++done;
      if (pos >= s.size()) return out;
      const std::size_t len = Utf8Len(s, pos);
      out.append(s.substr(pos, len));
      pos += len;
    }
    out.append(s.substr(pos));
    return out;
  }
  while (n < 0 || done < n) {
    const std::size_t at = s.find(old, pos);
    if (at == std::string_view::npos) break;
    out.append(s.substr(pos, at - pos));
    out += repl;
    // The search resumes after the match, so matches don't overlap and replaced text isn't
    // searched again: replacing aa by b in aaa gives ba.
    pos = at + old.size();
    ++done;
  }
  out.append(s.substr(pos));
  return out;
}

bool ReplaceFn(Exec&, std::span<const Val> a, Val& out) {
  out = Val(Value(ReplaceN(TextArg(a[0]), TextArg(a[1]), TextArg(a[2]), IntArg(a[3]))));
  return true;
}

// Compiled patterns, kept because pages apply the same pattern to every row of a table.
std::shared_ptr<const re2::RE2> Compile(const std::string& pattern) {
  // Shared by all threads, so every access holds the mutex.
  static std::mutex mu;
  static std::unordered_map<std::string, std::shared_ptr<const re2::RE2>> cache;
  {
    std::lock_guard lock(mu);
    if (auto it = cache.find(pattern); it != cache.end()) return it->second;
  }
  // Compilation runs without the lock, so a slow pattern doesn't hold up other renders. Two
  // threads may compile the same pattern; emplace keeps the first, and the second thread just uses
  // its own.
  re2::RE2::Options opts;
  opts.set_log_errors(false);
  auto re = std::make_shared<const re2::RE2>(pattern, opts);
  std::lock_guard lock(mu);
  // Bounds the memory by starting over at 128 patterns. Callers hold a shared_ptr, so a pattern in
  // use survives the clear. Patterns that failed to compile are kept as well, with their error.
  if (cache.size() >= 128) cache.clear();
  cache.emplace(pattern, re);
  return re;
}

bool IsWordChar(char c) {
  return c == '_' || (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}

// Go's Regexp.Expand: $1, ${1}, $name, ${name}, $$.
void Expand(std::string& dst, std::string_view tmpl, const re2::RE2& re,
            const std::vector<re2::StringPiece>& m) {
  while (!tmpl.empty()) {
    const std::size_t d = tmpl.find('$');
    if (d == std::string_view::npos) break;
    dst.append(tmpl.substr(0, d));
    tmpl.remove_prefix(d + 1);
    if (!tmpl.empty() && tmpl[0] == '$') {
      dst += '$';
      tmpl.remove_prefix(1);
      continue;
    }
    // Works on a copy, so that after a malformed reference tmpl still begins right behind the $
    // and the rest is copied as plain text.
    std::string_view rest = tmpl;
    const bool brace = !rest.empty() && rest[0] == '{';
    if (brace) rest.remove_prefix(1);
    std::size_t i = 0;
    while (i < rest.size() && IsWordChar(rest[i])) ++i;
    // A reference needs at least one word character and, if it opened with a brace, a closing one.
    if (i == 0 || (brace && (i >= rest.size() || rest[i] != '}'))) {
      dst += '$';  // malformed: the $ stands for itself
      continue;
    }
    // The name takes in every word character it can: $1x asks for a group called 1x, while ${1}x
    // is group 1 followed by x.
    const std::string_view name = rest.substr(0, i);
    tmpl = rest.substr(i + (brace ? 1 : 0));
    int num = 0;
    for (const char c : name) {
      // The bound is tested before multiplying, so num stays below one billion and fits an int.
      if (c < '0' || c > '9' || num >= 100000000) {
        num = -1;
        break;
      }
      num = num * 10 + (c - '0');
    }
    // A number with a leading zero, such as 01, is looked up as a name; a lone 0 still means the
    // whole match.
    if (name.size() > 1 && name[0] == '0') num = -1;
    if (num < 0) {
      const auto& names = re.NamedCapturingGroups();
      if (auto it = names.find(std::string(name)); it != names.end()) num = it->second;
    }
    // An unknown group, or one that took no part in the match, adds nothing.
    if (num >= 0 && static_cast<std::size_t>(num) < m.size() && m[num].data() != nullptr) {
      dst.append(m[num].data(), m[num].size());
    }
  }
  dst.append(tmpl);
}

// Replaces every match of the pattern in the text. last_end marks how much of src has been copied
// or replaced, and search is where the next attempt starts. src must outlive the loop, because the
// entries of m point into it.
bool RegexpFn(Exec& ex, std::span<const Val> a, Val& out) {
  const std::string src = TextArg(a[0]);
  const std::string pattern = TextArg(a[1]);
  const std::string repl = TextArg(a[2]);
  const auto re = Compile(pattern);
  if (!re->ok()) return ex.Fail(fmt::format("Regexp: bad pattern {}: {}", pattern, re->error()));
  // Slot 0 holds the whole match, hence one more than the number of groups.
  std::vector<re2::StringPiece> m(static_cast<std::size_t>(re->NumberOfCapturingGroups()) + 1);
  std::string dst;
  std::size_t last_end = 0, search = 0;
  const re2::StringPiece text(src);
  // The position at the very end is tried too, so a pattern that can match empty text also matches
  // there.
  while (search <= src.size()) {
    if (!re->Match(text, search, src.size(), re2::RE2::UNANCHORED, m.data(),
                   static_cast<int>(m.size()))) {
      break;
    }
    const auto begin = static_cast<std::size_t>(m[0].data() - src.data());
    const std::size_t end = begin + m[0].size();
    dst.append(src, last_end, begin - last_end);
    // An empty match right after a match is not replaced again.
    if (end > last_end || begin == 0) Expand(dst, repl, *re, m);
    // Replacing b* by - in abc gives -a-c-: the empty match at 2, right after b, is skipped.
    last_end = end;
    const std::size_t width = search < src.size() ? Utf8Len(src, search) : 1;
    // Moves to the end of the match, but by at least one whole character, so an empty match can't
    // repeat forever or split a UTF-8 sequence.
    search = search + width > end ? search + width : end;
  }
  dst.append(src, last_end);
  out = Val(Value(std::move(dst)));
  return true;
}

bool HtmlFn(Exec&, std::span<const Val> a, Val& out) {
  out = Val(Value(TextArg(a[0])), Trust::Html);
  return true;
}

bool JsFn(Exec&, std::span<const Val> a, Val& out) {
  out = Val(Value(TextArg(a[0])), Trust::Js);
  return true;
}

bool ConEncodeFn(Exec& ex, std::span<const Val> a, Val& out) {
  const Value& v = a[0].get();
  // Null is answered before the key is looked at, so it gives empty text even when no key is set.
  if (v.is_null()) {
    out = Val(Value(""));
    return true;
  }
  const std::string_view key = ex.env().ctx.con_key;
  if (key.empty()) return ex.Fail("ConEncode: no key (tpl_con_key) is set");
  out = Val(Value(common::SimpleEncrypt(std::string(key)).EncodeString(common::FormatV(v))));
  return true;
}

bool ConDecodeFn(Exec& ex, std::span<const Val> a, Val& out) {
  const Value& v = a[0].get();
  if (v.is_null()) {
    out = Val(Value(""));
    return true;
  }
  const std::string_view key = ex.env().ctx.con_key;
  if (key.empty()) return ex.Fail("ConDecode: no key (tpl_con_key) is set");
  out = Val(Value(common::SimpleEncrypt(std::string(key)).DecodeString(TextArg(a[0]))));
  return true;
}

// "server:app:path", "app:path" or "path"; the frame has one server and one application, so
// the names only select those.
bool UrlForFn(Exec& ex, std::span<const Val> a, Val& out) {
  const std::string ref = TextArg(a[0]);
  std::string_view path = ref;
  // Drops at most two leading names, so a:b:c:d leaves c:d and later colons stay in the path.
  for (int i = 0; i < 2; ++i) {
    const std::size_t colon = path.find(':');
    if (colon == std::string_view::npos) break;
    path.remove_prefix(colon + 1);
  }
  const UrlForSettings& u = ex.env().ctx.url;
  // Slashes are trimmed from the parts, so the joins below add just one. Server h/, base /api and
  // path /list, with no prefix or suffix, give h/api/list.
  std::string_view server = u.server_url;
  while (!server.empty() && server.back() == '/') server.remove_suffix(1);
  std::string_view base = u.base_path;
  while (!base.empty() && base.front() == '/') base.remove_prefix(1);
  while (!path.empty() && path.front() == '/') path.remove_prefix(1);
  std::string s(server);
  s += '/';
  s += u.prefix;
  // A base made only of slashes is empty by now and adds nothing.
  if (!base.empty()) {
    s += base;
    if (s.back() != '/') s += '/';
  }
  s += path;
  s += u.suffix;
  out = Val(Value(std::move(s)));
  return true;
}

// Go's path.Clean for a rooted path.
std::string CleanRooted(std::string_view p) {
  // Builds the result one path element at a time; out has no trailing slash except when it is the
  // root alone. The input a//b/../c gives /a/c.
  std::string out = "/";
  std::size_t r = 0;
  const std::size_t n = p.size();
  while (r < n) {
    if (p[r] == '/') {
      ++r;
    } else if (p[r] == '.' && (r + 1 == n || p[r + 1] == '/')) {
      ++r;
    } else if (p[r] == '.' && p[r + 1] == '.' && (r + 2 == n || p[r + 2] == '/')) {
      // Removes the last element together with its slash. At the root nothing is removed, so
      // leading .. elements can't climb above it.
      r += 2;
      while (out.size() > 1 && out.back() != '/') out.pop_back();
      if (out.size() > 1) out.pop_back();
    } else {
      if (out.size() != 1) out += '/';
      while (r < n && p[r] != '/') out += p[r++];
    }
  }
  return out;
}

bool StaticUrlFn(Exec&, std::span<const Val> a, Val& out) {
  out = Val(Value(CleanRooted(TextArg(a[0]))));
  return true;
}

bool XsrfNameFn(Exec&, std::span<const Val>, Val& out) {
  out = Val(Value("_xsrf"));
  return true;
}

bool XsrfFormHtmlFn(Exec&, std::span<const Val>, Val& out) {
  out = Val(Value(""), Trust::Html);
  return true;
}

std::string RandomUuid() {
  std::array<unsigned char, 16> b{};
  std::size_t got = 0;
  // getrandom may deliver fewer bytes than asked or be interrupted by a signal, so the loop goes
  // on until all 16 are filled.
  while (got < b.size()) {
    const ssize_t r = getrandom(b.data() + got, b.size() - got, 0);
    if (r < 0) {
      if (errno == EINTR) continue;
      // This exception isn't turned into a template error here: CallFunc catches only what the
      // caller's own functions throw.
      throw common::Fault("XsrfValue: error reading random source");
    }
    got += static_cast<std::size_t>(r);
  }
  // These two bytes carry the UUID version, 4, and the variant, so the third group starts with 4
  // and the fourth with 8, 9, a or b. The other bits stay random.
  b[6] = static_cast<unsigned char>((b[6] & 0x0f) | 0x40);
  b[8] = static_cast<unsigned char>((b[8] & 0x3f) | 0x80);
  std::string s;
  for (std::size_t i = 0; i < b.size(); ++i) {
    if (i == 4 || i == 6 || i == 8 || i == 10) s += '-';
    s += fmt::format("{:02x}", b[i]);
  }
  return s;
}

// Looks first for a token made during this render, then for the request's cookie, and makes a new
// one only if both are missing. env.xsrf must point to a string, since it is read without a null
// check.
bool XsrfValueFn(Exec& ex, std::span<const Val>, Val& out) {
  RenderEnv& env = ex.env();
  if (!env.xsrf->empty()) {
    out = Val(Value(*env.xsrf));
    return true;
  }
  if (env.ctx.cookie) {
    if (auto c = env.ctx.cookie("_xsrf")) {
      out = Val(Value(std::move(*c)));
      return true;
    }
  }
  // One token per page, however often the page asks.
  *env.xsrf = RandomUuid();
  if (env.ctx.set_cookie) env.ctx.set_cookie("_xsrf", *env.xsrf);
  out = Val(Value(*env.xsrf));
  return true;
}

bool OincludeFn(Exec& ex, std::span<const Val> a, Val& out) {
  // The included page is already rendered markup, so the result carries the Html mark.
  out = Val(Value(IncludePage(ex.env(), TextArg(a[0]))), Trust::Html);
  return true;
}

bool SessionFn(Exec& ex, std::span<const Val> a, Val& out) {
  const TemplateContext& ctx = ex.env().ctx;
  // Without a session callback the value is nil.
  out = ctx.session ? Val(ctx.session(TextArg(a[0]))) : Val();
  return true;
}

bool CookieFn(Exec& ex, std::span<const Val> a, Val& out) {
  const TemplateContext& ctx = ex.env().ctx;
  std::optional<std::string> c;
  if (ctx.cookie) c = ctx.cookie(TextArg(a[0]));
  // No cookie callback and no such cookie both give empty text, not nil.
  out = Val(Value(c.value_or("")));
  return true;
}

// One builtin with its accepted argument count. The limits include a piped value, since CallFunc
// counts the complete list.
struct Entry {
  std::string_view name;
  Fn fn;
  int min;
  int max;  // -1: any number
};

bool AndOrPlaceholder(Exec&, std::span<const Val>, Val&) {
  return true;  // handled by the executor, which evaluates lazily
}

// A FuncRef stores the position of a row here. and and or must stay in rows 0 and 1, because IsAnd
// and IsOr test for those numbers.
constexpr Entry kTable[] = {
    {"and", AndOrPlaceholder, 1, -1},
    {"or", AndOrPlaceholder, 1, -1},
    {"not", Not, 1, 1},
    {"len", Len, 1, 1},
    {"index", Index, 1, -1},
    {"eq", EqFn, 2, -1},
    {"ne", NeFn, 2, 2},
    {"lt", CompareFn<-1, -1>, 2, 2},
    {"le", CompareFn<-1, 0>, 2, 2},
    {"gt", CompareFn<1, 1>, 2, 2},
    {"ge", CompareFn<1, 0>, 2, 2},
    {"print", PrintFn, 0, -1},
    {"println", PrintlnFn, 0, -1},
    {"printf", PrintfFn, 1, -1},
    {"Now", NowFn, 0, 0},
    {"FormatDate", FormatDateFn, 2, 2},
    {"LongToDate", LongToDateFn, 2, 2},
    {"Eq", EqPage, 2, 2},
    {"IsNil", IsNilFn, 1, 1},
    {"Add", AddFn, 2, 2},
    {"Subtract", SubtractFn, 2, 2},
    {"Replace", ReplaceFn, 4, 4},
    {"Regexp", RegexpFn, 3, 3},
    {"Html", HtmlFn, 1, 1},
    {"Js", JsFn, 1, 1},
    {"ConEncode", ConEncodeFn, 1, 1},
    {"ConDecode", ConDecodeFn, 1, 1},
    {"UrlFor", UrlForFn, 1, 1},
    {"StaticUrl", StaticUrlFn, 1, 1},
    {"XsrfName", XsrfNameFn, 0, 0},
    {"XsrfFormHtml", XsrfFormHtmlFn, 0, 0},
    {"XsrfValue", XsrfValueFn, 0, 0},
    {"oinclude", OincludeFn, 1, 1},
    {"session", SessionFn, 1, 1},
    {"cookie", CookieFn, 1, 1},
};

}  // namespace

// The caller's functions come first and so can replace a builtin. The result points into extra,
// which must outlive it. An unknown name returns f as it was constructed.
FuncRef LookupFunc(std::string_view name, const TemplateFuncMap& extra) {
  FuncRef f;
  if (auto it = extra.find(name); it != extra.end()) {
    f.extra = &it->second;
    return f;
  }
  for (std::size_t i = 0; i < std::size(kTable); ++i) {
    if (kTable[i].name == name) {
      f.builtin = static_cast<std::int16_t>(i);
      return f;
    }
  }
  return f;
}

// False for a caller's function named and, which is then called like any other, with all its
// arguments evaluated.
bool IsAnd(const FuncRef& f) {
  return f.extra == nullptr && f.builtin == 0;
}
bool IsOr(const FuncRef& f) {
  return f.extra == nullptr && f.builtin == 1;
}

// Runs a function that LookupFunc has found; with no extra set, f.builtin must be a valid row
// number.
bool CallFunc(Exec& ex, std::string_view name, const FuncRef& f, std::span<const Val> args,
              Val& out) {
  if (f.extra) {
    // The caller's functions get plain copies of the values, without the Val marks, and their
    // argument count isn't checked here.
    std::vector<Value> values;
    values.reserve(args.size());
    for (const Val& a : args) values.push_back(a.get());
    try {
      out = Val((*f.extra)(values));
    } catch (const std::exception& e) {
      return ex.Fail(fmt::format("error calling {}: {}", name, e.what()));
    }
    return true;
  }
  const Entry& e = kTable[f.builtin];
  const auto n = static_cast<int>(args.size());
  // A maximum of -1 turns off the upper check.
  if (n < e.min || (e.max >= 0 && n > e.max)) {
    if (e.min == e.max) {
      return ex.Fail(fmt::format("wrong number of args for {}: want {} got {}", name, e.min, n));
    }
    return ex.Fail(
        fmt::format("wrong number of args for {}: want at least {} got {}", name, e.min, n));
  }
  return e.fn(ex, args, out);
}

// Null, false, zero and anything empty are false; the rest is true.
bool Truth(const Val& val) {
  const Value& v = val.get();
  switch (v.kind()) {
    case Kind::Null:
      return false;
    case Kind::Bool:
      return *v.boolean();
    case Kind::Text:
      return !v.str().empty();
    case Kind::BigInt:
    case Kind::BigFloat:
      return common::Float64All(v) != 0;
    case Kind::Doc:
    case Kind::DocRef:
      // A DocRef may hold no document, so the pointer is tested before the document is asked for
      // its size.
      return v.doc() && !v.doc()->empty();
    case Kind::List:
      return !v.list()->empty();
    default:
      if (v.is_signed()) return v.int_raw() != 0;
      if (v.is_unsigned()) return v.uint_raw() != 0;
      // NaN differs from 0 and therefore counts as true.
      if (v.is_float()) return v.float_raw() != 0;
      return true;  // object ids and times
  }
}

}  // namespace tpl

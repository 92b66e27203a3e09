// The analysis: the context of every action, per instance of each template, and the escaping of
// values through the escapers it chose.
#include "template/escape.hpp"

#include <fmt/format.h>

#include "common/log.hpp"
#include "template/escape_parts.hpp"

namespace tpl {

namespace {

// Named templates calling each other this deep are a runaway recursion, not a page.
constexpr int kMaxCallDepth = 200;

// The other fields keep their defaults, so what matters is State::Error alone: List stops on it,
// and Join, Branch, Range and Call hand it upward.
Context ErrorContext() {
  Context c;
  c.state = State::Error;
  return c;
}

// In `<a {{.}}` the action writes an attribute; in `<a x={{.}}` an unquoted value; in
// `<a x {{.}}` a new attribute name.
Context Nudge(Context c) {
  switch (c.state) {
    // After this the state is AttrName, the very state Action refuses on entry, so Action must
    // look at the state before it calls Nudge.
    case State::Tag:
      c.state = State::AttrName;
      break;
    // No quote came before the action, so the value is unquoted. The SpaceOrTagEnd delimiter set
    // here makes Action add NoSpace as the last escaper: for `<a href={{.}}>` the chain is
    // UrlFilter, UrlNorm, NoSpace.
    case State::BeforeValue:
      c.state = AttrStart(c.attr);
      c.delim = Delim::SpaceOrTagEnd;
      c.attr = AttrKind::None;
      break;
    // No "=" followed the earlier name, so that attribute has no value and its kind says nothing
    // about the name the action is about to write.
    case State::AfterName:
      c.state = State::AttrName;
      c.attr = AttrKind::None;
      break;
    default:
      break;
  }
  return c;
}

// Indexed by the numeric value of State, so the names must stand in the order of the enum in
// escape.hpp. A state added there needs its name at the same place here.
std::string_view StateName(State s) {
  static constexpr std::string_view kNames[] = {
      "Text",       "Tag",         "AttrName",   "AfterName", "BeforeValue", "HTMLCmt",  "RCDATA",
      "Attr",       "URL",         "JS",         "JSDqStr",   "JSSqStr",     "JSBqStr",  "JSRegexp",
      "JSBlockCmt", "JSLineCmt",   "CSS",        "CSSDqStr",  "CSSSqStr",    "CSSDqURL", "CSSSqURL",
      "CSSURL",     "CSSBlockCmt", "CSSLineCmt", "Error",
  };
  return kNames[static_cast<std::size_t>(s)];
}

// ---------------------------------------------------------------------------------------------
// The analysis

class Escaper {
 public:
  // Keeps references only: the set and the analysis must both outlive the Escaper, and results are
  // left in the analysis.
  Escaper(const Set& set, Analysis& an) : set_(set), an_(an) {}

  // Returns the index of the instance for this tree and start context, and puts the context after
  // the template in out. A pair met before is reused; a new one is analysed at once, which can
  // come back here through Call for each template it names.
  std::uint32_t Instantiate(std::uint32_t tree, Context c, Context& out) {
    for (std::size_t i = 0; i < an_.instances.size(); ++i) {
      Instance& in = an_.instances[i];
      if (in.tree != tree || !(in.start == c)) continue;
      if (!in.done) {
        // A recursive call: assume the template ends where it began, and check that below.
        in.recursed = true;
        out = c;
      } else {
        out = in.out;
      }
      return static_cast<std::uint32_t>(i);
    }
    // The index is used from here on, never a reference, because nested calls append to instances
    // and may move its elements.
    const auto idx = static_cast<std::uint32_t>(an_.instances.size());
    Instance in;
    in.tree = tree;
    in.start = c;
    // Sized for all nodes of the set, not just this tree's, so a node number indexes ann directly.
    in.ann.resize(set_.nodes.size());
    // Must be in the list before the body is walked: a recursive call then finds it with done
    // still false and stops there, instead of analysing the same template without end.
    an_.instances.push_back(std::move(in));
    // The search above ends recursion only when a start context repeats. This limit also ends long
    // chains of calls and recursion that brings a new context each time.
    if (++depth_ > kMaxCallDepth) {
      out = Fail(tree, 0, "template calls nested too deeply");
      --depth_;
      return idx;
    }
    // Fail takes the template name for its message from tree_, so the caller's value has to be
    // back in place when its own nodes go on.
    const std::uint32_t saved_tree = tree_;
    tree_ = tree;
    Context r = List(idx, c, set_.trees[tree].root);
    tree_ = saved_tree;
    --depth_;
    // Everything after the recursive call was analysed as if that call ended in c. If the body
    // really ends elsewhere, those annotations rest on a false assumption, so the page is refused.
    if (r.state != State::Error && an_.instances[idx].recursed && !(r == c)) {
      r = Fail(tree, 0,
               fmt::format("cannot compute output context for template {}", set_.trees[tree].name));
    }
    an_.instances[idx].out = r;
    an_.instances[idx].done = true;
    out = r;
    return idx;
  }

  // Only the first error is kept, which is the one nearest the cause. A line of 0 leaves the line
  // out of the message, and kNone as tree names the first template. Returning the error context
  // lets callers write `return Fail(...)`.
  Context Fail(std::uint32_t tree, std::uint32_t line, std::string_view msg) {
    if (an_.error.empty()) {
      const std::string_view name = set_.trees[tree == kNone ? 0 : tree].name;
      an_.error = line ? fmt::format("html/template:{}:{}: {}", name, line, msg)
                       : fmt::format("html/template:{}: {}", name, msg);
    }
    return ErrorContext();
  }
  Context Fail(std::uint32_t line, std::string_view msg) { return Fail(tree_, line, msg); }

 private:
  // The reference holds only until instances grows, so take it after any call to Instantiate, as
  // Call does.
  Ann& AnnOf(std::uint32_t inst, std::uint32_t node) { return an_.instances[inst].ann[node]; }

  // Threads the context through the chain of siblings, each node starting where the one before
  // ended. A head of kNone gives c back unchanged, which is what makes an empty branch count as
  // "nothing happened".
  Context List(std::uint32_t inst, Context c, std::uint32_t head) {
    for (std::uint32_t n = head; n != kNone && c.state != State::Error; n = set_.nodes[n].next) {
      c = NodeCtx(inst, c, n);
    }
    return c;
  }

  Context NodeCtx(std::uint32_t inst, Context c, std::uint32_t n) {
    switch (set_.nodes[n].kind) {
      case NodeKind::Text:
        return Text(inst, c, n);
      case NodeKind::Action:
        return Action(inst, c, n);
      case NodeKind::If:
        return Branch(inst, c, n, "if");
      case NodeKind::With:
        return Branch(inst, c, n, "with");
      case NodeKind::Range:
        return Range(inst, c, n);
      case NodeKind::Template:
        return Call(inst, c, n);
    }
    return c;
  }

  // Steps the scanner through the text until all of it is read. `written` marks how far the text
  // has been either copied to kept or dropped; it stays 0 when no comment was met.
  Context Text(std::uint32_t inst, Context c, std::uint32_t n) {
    const Node& node = set_.nodes[n];
    const std::string_view s = node.text;
    Scanner sc;
    std::size_t i = 0, written = 0;
    std::string kept;
    while (i != s.size()) {
      const Step st = sc.AfterText(c, s.substr(i));
      const std::size_t i1 = i + st.n;
      if (st.c.state == State::Error) return Fail(node.line, sc.err);
      // HTML comments of the template are dropped from the page.
      if (c.state != State::HtmlCmt && st.c.state == State::HtmlCmt) {
        // The step into a comment ends just past "<!--", hence the 4. For "ab<!--x-->cd" that step
        // ends at 6, so "ab" is kept; the next one ends at 10, and "cd" is added after the loop.
        kept.append(s.substr(written, i1 - 4 - written));
        written = i1;
      } else if (c.state == State::HtmlCmt) {
        written = i1;
      }
      // A step may read nothing if it changes the context, as when TAfterName hands a character
      // back to TTag. With neither changed the loop would never end.
      if (i1 == i && st.c == c) return Fail(node.line, "internal error: no progress in text");
      c = st.c;
      i = i1;
    }
    Ann& a = AnnOf(inst, n);
    // Set even when nothing was dropped: Range can analyse a node several times, and the last pass
    // must replace what an earlier one left.
    a.ref = kNone;
    if (written != 0) {
      // Text that ends inside a comment has no tail to keep; the next text node starts in HtmlCmt
      // and drops its part up to "-->".
      if (c.state != State::HtmlCmt) kept.append(s.substr(written));
      an_.texts.push_back(std::move(kept));
      a.ref = static_cast<std::uint32_t>(an_.texts.size() - 1);
    }
    return c;
  }

  // Chooses the chain of escapers for one output action and returns the context after the value.
  // In the annotation the escaper of the innermost language comes first and that of the attribute
  // around it last.
  Context Action(std::uint32_t inst, Context c, std::uint32_t n) {
    const Node& node = set_.nodes[n];
    if (set_.pipes[node.pipe].ndecl > 0) return c;  // an assignment writes nothing
    if (c.state == State::AttrName) {
      // `<a hr{{.}}=...>` would let the value choose an attribute (href) whose kind the
      // analysis has already decided otherwise.
      return Fail(node.line, "an action may not continue an attribute name");
    }
    c = Nudge(c);
    Ann a;
    // There is no bounds check, and esc holds three. The longest chain uses them all: UrlFilter,
    // then UrlNorm or CssEscape, then Attr or NoSpace. A new case must not push more than that.
    auto push = [&a](Esc e) { a.esc[a.n++] = e; };
    switch (c.state) {
      case State::URL:
      case State::CSSDqStr:
      case State::CSSSqStr:
      case State::CSSDqURL:
      case State::CSSSqURL:
      case State::CSSURL:
        // Where the value stands in the URL decides. In `href="{{.}}"` it may bring its own
        // scheme, so it gets UrlFilter, UrlNorm and Attr; in `href="/x?q={{.}}"` it is query data
        // and gets UrlEscape and Attr.
        switch (c.url) {
          case UrlPart::None:
            push(Esc::UrlFilter);
            [[fallthrough]];
          case UrlPart::PreQuery:
            push(c.state == State::CSSDqStr || c.state == State::CSSSqStr ? Esc::CssEscape
                                                                          : Esc::UrlNorm);
            break;
          case UrlPart::QueryOrFrag:
            push(Esc::UrlEscape);
            break;
          // Join leaves this when one branch may have passed "?" or "#" and the other not, so
          // neither UrlNorm nor UrlEscape fits both.
          case UrlPart::Unknown:
            return Fail(node.line, "an action appears in an ambiguous context within a URL");
        }
        break;
      case State::JS:
        push(Esc::JsVal);
        c.js = JsCtx::DivOp;  // a '/' after a value divides
        break;
      case State::JSDqStr:
      case State::JSSqStr:
        push(Esc::JsStr);
        break;
      case State::JSBqStr:
        return Fail(node.line, "an action appears in a JS template literal");
      case State::JSRegexp:
        push(Esc::JsRegexp);
        break;
      case State::CSS:
        push(Esc::CssValue);
        break;
      case State::Text:
        push(Esc::Html);
        break;
      case State::RCDATA:
        push(Esc::Rcdata);
        break;
      case State::Attr:
        // srcdoc holds a page of its own: escape for it, then for the attribute.
        if (c.attr == AttrKind::Html) push(Esc::Html);
        break;
      case State::AttrName:
      case State::Tag:
        c.state = State::AttrName;
        push(Esc::Name);
        break;
      case State::HtmlCmt:
      case State::JSBlockCmt:
      case State::JSLineCmt:
      case State::CSSBlockCmt:
      case State::CSSLineCmt:
        push(Esc::Comment);
        break;
      default:
        return Fail(node.line, fmt::format("unexpected context {}", Describe(c)));
    }
    // Comes last because a browser undoes the attribute's character references first and only then
    // reads the URL, script or style within. A value in a comment is dropped and needs no such
    // step.
    if (!IsComment(c.state)) {
      if (c.delim == Delim::SpaceOrTagEnd) {
        push(Esc::NoSpace);
      } else if (c.delim != Delim::None) {
        push(Esc::Attr);
      }
    }
    AnnOf(inst, n) = a;
    return c;
  }

  // Finds one context that holds after either of two paths, or fails. Contexts that differ only in
  // the URL part or only in the JS part are merged; others get a second try after Nudge.
  Context Join(Context a, Context b, std::uint32_t line, std::string_view what) {
    if (a.state == State::Error) return a;
    if (b.state == State::Error) return b;
    if (a == b) return a;
    // c is a with b's URL part, so c == b means that the two differ in nothing else. The JS part
    // is tried the same way below.
    Context c = a;
    c.url = b.url;
    if (c == b) {
      // Before any text of the URL or after some of its path, a value gets at least the
      // scheme check and the normalizing; after "?" or "#" it would need more.
      const bool start_or_path = (a.url == UrlPart::None || a.url == UrlPart::PreQuery) &&
                                 (b.url == UrlPart::None || b.url == UrlPart::PreQuery);
      // For `href="{{if .C}}/a{{end}}{{.X}}"` the paths give PreQuery and None, which join to
      // None, so .X is filtered and normalized. Had the branch written "/a?q=", the result would
      // be Unknown and .X would be refused.
      c.url = start_or_path ? UrlPart::None : UrlPart::Unknown;
      return c;
    }
    c = a;
    c.js = b.js;
    if (c == b) {
      // After one path a '/' would divide, after the other it would start a regexp.
      c.js = JsCtx::Unknown;
      return c;
    }
    // <p title={{if .C}}{{.}}{{end}} ends in an unquoted value either way.
    const Context na = Nudge(a), nb = Nudge(b);
    // Nudging a nudged context changes nothing, so this recursion goes one level deep at most.
    if (!(na == a && nb == b)) {
      // A failed inner Join records a message about the nudged contexts. It is taken back so that
      // the Fail below can name the contexts the branches really ended in.
      std::string saved = an_.error;
      const Context j = Join(na, nb, line, what);
      if (j.state != State::Error) return j;
      an_.error = std::move(saved);
    }
    return Fail(line, fmt::format("{{{{{}}}}} branches end in different contexts: {}, {}", what,
                                  Describe(a), Describe(b)));
  }

  // Both lists start from the same context. Without an else the second one returns c, so the first
  // branch must end in a context that joins with where it began.
  Context Branch(std::uint32_t inst, Context c, std::uint32_t n, std::string_view what) {
    const Node& node = set_.nodes[n];
    const Context c0 = List(inst, c, node.list);
    if (c0.state == State::Error) return c0;
    const Context c1 = List(inst, c, node.else_list);
    return Join(c0, c1, node.line, what);
  }

  // The body may run any number of times, so it is analysed from a context that covers both
  // where the loop starts and where the body ends.
  Context Range(std::uint32_t inst, Context c, std::uint32_t n) {
    const Node& node = set_.nodes[n];
    Context start = c;
    Context end;
    // In `<script>{{range .L}}{{.}}{{end}}` the first pass starts with Regexp and ends with DivOp,
    // so start widens to Unknown. The second pass again ends with DivOp, the join is Unknown as
    // before, and the loop stops.
    for (int round = 0;; ++round) {
      end = List(inst, start, node.list);
      if (end.state == State::Error) return end;
      const Context wider = Join(start, end, node.line, "range");
      if (wider.state == State::Error) {
        // Fail has already put the template name and line in front, so the extra words go in just
        // before "{{range}}", the text Join writes for this node.
        if (const auto at = an_.error.find("{{range}}"); at != std::string::npos) {
          an_.error.insert(at, "on range loop re-entry: ");
        }
        return wider;
      }
      // The pass just made started from a context that covers every iteration, so the annotations
      // it left are the ones to keep.
      if (wider == start) break;
      if (round == 3) {
        return Fail(node.line, "on range loop re-entry: the body does not settle in one context");
      }
      start = wider;
    }
    // The else list runs when there was no iteration, so it starts from c and not from the widened
    // start.
    const Context c1 = List(inst, c, node.else_list);
    return Join(end, c1, node.line, "range");
  }

  // The callee is analysed for the context of this very call, and its instance index is stored in
  // the node's ref, so the same template can be escaped differently from another place.
  Context Call(std::uint32_t inst, Context c, std::uint32_t n) {
    const Node& node = set_.nodes[n];
    const std::uint32_t tree = set_.FindTree(node.text);
    if (tree == kNone) {
      return Fail(node.line, fmt::format("no such template \"{}\"", node.text));
    }
    Context out;
    const std::uint32_t callee = Instantiate(tree, c, out);
    if (out.state == State::Error) return out;
    AnnOf(inst, n).ref = callee;
    return out;
  }

  const Set& set_;
  Analysis& an_;
  // The template being walked, kept for error messages.
  std::uint32_t tree_ = 0;
  int depth_ = 0;
};

// Appends s to out through one escaper. Trust counts only for Html, Rcdata, Attr, NoSpace and
// JsVal; the others treat each value alike.
void ApplyText(Esc e, std::string_view s, Trust trust, std::string& out) {
  switch (e) {
    case Esc::Html:
      if (trust == Trust::Html) {
        out += s;
      } else {
        HtmlReplace(out, s, Table::Html);
      }
      break;
    case Esc::Rcdata:
      // Tags are plain text in a title or textarea, so even Trust::Html has its "<" replaced.
      // HtmlNorm only spares "&": "a &amp; <b>" becomes "a &amp; &lt;b&gt;".
      HtmlReplace(out, s, trust == Trust::Html ? Table::HtmlNorm : Table::Html);
      break;
    case Esc::Attr:
      if (trust == Trust::Html) {
        HtmlReplace(out, StripTags(s), Table::HtmlNorm);
      } else {
        HtmlReplace(out, s, Table::Html);
      }
      break;
    case Esc::NoSpace:
      // With nothing after "=", as in `<a x= y=1>`, the browser would take "y=1" as the value of
      // x. The failsafe text fills the gap.
      if (s.empty()) {
        out += kFailsafe;
      } else if (trust == Trust::Html) {
        HtmlReplace(out, StripTags(s), Table::NoSpaceNorm);
      } else {
        HtmlReplace(out, s, Table::NoSpace);
      }
      break;
    case Esc::Name:
      NameFilter(out, s);
      break;
    case Esc::Comment:
      break;
    case Esc::UrlFilter:
      if (SafeUrl(s)) {
        out += s;
      } else {
        out += "#";
        out += kFailsafe;
      }
      break;
    case Esc::UrlNorm:
      UrlProcess(out, s, true);
      break;
    case Esc::UrlEscape:
      UrlProcess(out, s, false);
      break;
    case Esc::JsVal:
      if (trust == Trust::Js) {
        out += s;
      } else {
        // Plain text is written as a JSON string. EscapeValue does not come here for JsVal, since
        // it hands the typed value to JsValue itself.
        JsValue(out, common::Value(s));
      }
      break;
    case Esc::JsStr:
      JsReplace(out, s, false);
      break;
    case Esc::JsRegexp:
      if (s.empty()) {
        // An empty value between two slashes would give "//", which starts a line comment. "(?:)"
        // is a regexp that matches the empty string.
        out += "(?:)";
      } else {
        JsReplace(out, s, true);
      }
      break;
    case Esc::CssValue:
      CssValueFilter(out, s);
      break;
    case Esc::CssEscape:
      CssEscape(out, s);
      break;
  }
}

// The text form of a printed value: nil prints nothing.
std::string_view Stringify(const common::Value& v, std::string& buf) {
  // The view refers either to the string behind text() or to buf, so buf must live as long as the
  // view is used.
  if (v.is_null()) return {};
  if (const std::string* t = v.text()) return *t;
  buf = common::FormatV(v);
  return buf;
}

}  // namespace

// Used in error messages. Fields at their defaults are left out: a default context prints
// "{stateText}", and the path of a quoted href prints "{stateURL delimDoubleQuote urlPartPreQuery
// attrURL}". The small name tables follow the order of their enums.
std::string Describe(const Context& c) {
  std::string out = fmt::format("{{state{}", StateName(c.state));
  if (c.delim != Delim::None) {
    static constexpr std::string_view kDelims[] = {"", "DoubleQuote", "SingleQuote",
                                                   "SpaceOrTagEnd"};
    out += fmt::format(" delim{}", kDelims[static_cast<int>(c.delim)]);
  }
  if (c.url != UrlPart::None) {
    static constexpr std::string_view kParts[] = {"", "PreQuery", "QueryOrFrag", "Unknown"};
    out += fmt::format(" urlPart{}", kParts[static_cast<int>(c.url)]);
  }
  if (c.js != JsCtx::Regexp) out += c.js == JsCtx::DivOp ? " jsCtxDivOp" : " jsCtxUnknown";
  if (c.attr != AttrKind::None) {
    static constexpr std::string_view kAttrs[] = {"",      "Script", "ScriptType",
                                                  "Style", "URL",    "Srcdoc"};
    out += fmt::format(" attr{}", kAttrs[static_cast<int>(c.attr)]);
  }
  if (c.element != Element::None) out += fmt::format(" element{}", ElementName(c.element));
  return out + "}";
}

// Expects an empty analysis: the first template must become instance 0, and Fail would keep an
// error already there.
bool Analyze(const Set& set, Analysis& analysis) {
  Escaper e(set, analysis);
  Context out;
  e.Instantiate(0, Context{}, out);
  if (out.state == State::Error) return false;
  // A page that stops inside a tag, script or comment is refused: "<a href=" ends in BeforeValue,
  // for instance.
  if (out.state != State::Text) {
    e.Fail(0, 0, fmt::format("ends in a non-text context: {}", Describe(out)));
    return false;
  }
  return true;
}

void EscapeValue(std::string& out, const Val& v, const Ann& ann, std::string& scratch) {
  // An assignment keeps its default annotation with n at 0, so it writes nothing.
  if (ann.n == 0 || ann.esc[0] == Esc::Comment) return;
  const common::Value& value = v.get();
  // With one escaper the result goes straight to out and scratch is not touched.
  if (ann.n == 1 && ann.esc[0] != Esc::JsVal) {
    std::string buf;
    ApplyText(ann.esc[0], Stringify(value, buf), v.trust(), out);
    return;
  }
  scratch.clear();
  // JsVal needs the value and not its printed form, so that JsValue sees the value's type.
  if (ann.esc[0] == Esc::JsVal) {
    if (v.trust() == Trust::Js) {
      scratch += value.str();
    } else {
      JsValue(scratch, value);
    }
  } else {
    std::string buf;
    ApplyText(ann.esc[0], Stringify(value, buf), v.trust(), scratch);
  }
  std::string next;
  for (std::uint8_t k = 1; k < ann.n; ++k) {
    const bool last = k + 1 == ann.n;
    std::string& dst = last ? out : next;
    if (!last) next.clear();
    // Trust covers the raw value only, so from the second escaper on it is None. In a quoted
    // srcdoc, "<b>" marked Trust::Html passes Html unchanged, and Attr then writes "&lt;b&gt;".
    ApplyText(ann.esc[k], scratch, Trust::None, dst);
    if (!last) scratch.swap(next);
  }
  // Reached with one escaper only for JsVal, whose text is still in scratch because the loop did
  // not run.
  if (ann.n == 1) out += scratch;
}

std::string EscapeText(Esc e, std::string_view s, Trust trust) {
  std::string out;
  ApplyText(e, s, trust, out);
  return out;
}

}  // namespace tpl

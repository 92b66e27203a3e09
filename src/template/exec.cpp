/*
 * Walks the node lists of a parsed template set, evaluates their pipelines and appends text and
 * escaped values to the output. Control goes from Run through Walk and WalkNode, which recurse for
 * bodies and called templates; values come back up through EvalPipeline, EvalCommand, EvalArg and
 * CallFunction in an out parameter. A false return means that Fail has recorded the error, and
 * callers pass it straight up. Variables share one stack: a scope notes its size on entry and cuts
 * back to it on exit.
 */
#include "template/exec.hpp"

#include <boost/container/small_vector.hpp>

#include <fmt/format.h>

#include "template/funcs.hpp"

namespace tpl {

namespace {

// Template calls this deep are a runaway recursion; stop before the thread's stack does.
constexpr int kMaxExecDepth = 1000;
constexpr std::size_t kMaxArgs = 16;

std::string_view Describe(const Arg& a) {
  switch (a.kind) {
    case ArgKind::Dot:
      return ".";
    case ArgKind::Nil:
      return "nil";
    case ArgKind::Literal:
      return "a constant";
    case ArgKind::Field:
      return a.fields;
    case ArgKind::Variable:
      return a.name;
    case ArgKind::Func:
      return a.name;
    case ArgKind::Pipe:
      return "a parenthesized pipeline";
  }
  return "";
}

}  // namespace

// The first message wins, so a later failure can't hide the cause. tree_ and line_ must still name
// the failing spot when this runs.
bool Exec::Fail(std::string_view msg) {
  if (err_.empty()) {
    err_ = fmt::format("template: {}:{}: {}", set_.trees[tree_].name, line_, msg);
  }
  return false;
}

bool Exec::Run() {
  const Val root = Val::Borrow(env_.data, true);
  vars_.push_back(Var{"$", root});
  tree_ = an_.instances[0].tree;
  return Walk(0, set_.trees[tree_].root, root);
}

// Searches from the newest variable down, so an inner declaration hides an outer one of the same
// name. Stopping at var_base_ keeps a called template from seeing its caller's variables.
const Val* Exec::FindVar(std::string_view name) const {
  for (std::size_t i = vars_.size(); i > var_base_; --i) {
    if (vars_[i - 1].name == name) return &vars_[i - 1].val;
  }
  return nullptr;
}

Val* Exec::FindVar(std::string_view name) {
  return const_cast<Val*>(static_cast<const Exec*>(this)->FindVar(name));
}

// inst selects the annotations, so the same nodes can be escaped differently when they are reached
// through another instance.
bool Exec::Walk(std::uint32_t inst, std::uint32_t head, const Val& dot) {
  for (std::uint32_t n = head; n != kNone; n = set_.nodes[n].next) {
    if (!WalkNode(inst, n, dot)) return false;
  }
  return true;
}

bool Exec::WalkNode(std::uint32_t inst, std::uint32_t n, const Val& dot) {
  const Node& node = set_.nodes[n];
  line_ = node.line;
  switch (node.kind) {
    case NodeKind::Text: {
      // A ref other than kNone means the analysis supplied its own text for this node in this
      // instance.
      const Ann& a = an_.instances[inst].ann[n];
      out_ += a.ref == kNone ? node.text : std::string_view(an_.texts[a.ref]);
      return true;
    }
    case NodeKind::Action: {
      Val v;
      if (!EvalPipeline(dot, node.pipe, true, v)) return false;
      // A pipeline that declares or assigns a variable prints nothing. The variable stays on the
      // stack until the enclosing scope cuts back to its mark.
      if (set_.pipes[node.pipe].ndecl == 0) {
        EscapeValue(out_, v, an_.instances[inst].ann[n], scratch_);
      }
      return true;
    }
    case NodeKind::If:
    case NodeKind::With: {
      // Taken before the pipeline runs, so a variable declared in the condition is visible in both
      // branches and gone afterwards.
      const std::size_t mark = vars_.size();
      Val v;
      bool ok = EvalPipeline(dot, node.pipe, true, v);
      if (ok) {
        if (!Truth(v)) {
          ok = Walk(inst, node.else_list, dot);
        } else if (node.kind == NodeKind::With) {
          // The body needs its own hold on the value: v may be borrowed from a variable that the
          // body assigns anew.
          const Val inner = std::move(v).Keep();
          ok = Walk(inst, node.list, inner);
        } else {
          ok = Walk(inst, node.list, dot);
        }
      }
      PopVars(mark);
      return ok;
    }
    case NodeKind::Range:
      return WalkRange(inst, node, dot);
    case NodeKind::Template:
      return WalkTemplate(inst, n, dot);
  }
  return true;
}

bool Exec::WalkRange(std::uint32_t inst, const Node& node, const Val& dot) {
  const std::size_t mark = vars_.size();
  Val got;
  // Evaluated without declaring, because the loop variables receive elements, not the collection
  // itself.
  if (!EvalPipeline(dot, node.pipe, false, got)) return false;
  // The loop's own hold on what it visits; elements are borrowed from it.
  const Val coll = std::move(got).Keep();
  // Elements count as stable only if the collection is borrowed from stable data. When coll owns
  // it, they die with the loop, while an outer variable set in the body lives on.
  const bool stable = !coll.owned() && coll.stable();
  const Pipe& pipe = set_.pipes[node.pipe];
  for (std::uint8_t i = 0; i < pipe.ndecl; ++i) vars_.push_back(Var{pipe.decl[i], Val()});
  // Variables made by one pass lie above this mark and are dropped before the next; the loop's own
  // lie below and are kept.
  const std::size_t body_mark = vars_.size();

  auto visit = [&](Val index, Val elem) {
    // One declared variable takes the element; two take the index or key first, then the element.
    // They are set anew for each pass.
    if (pipe.ndecl == 1) vars_[mark].val = elem;
    if (pipe.ndecl == 2) {
      vars_[mark].val = std::move(index);
      vars_[mark + 1].val = elem;
    }
    const bool ok = Walk(inst, node.list, elem);
    PopVars(body_mark);
    return ok;
  };

  const common::Value& cv = coll.get();
  bool ok = true;
  std::size_t visited = 0;
  if (const common::List* list = cv.list()) {
    for (std::size_t i = 0; ok && i < list->size(); ++i, ++visited) {
      ok = visit(Val(common::Value::Int(static_cast<std::int64_t>(i))),
                 Val::Borrow((*list)[i], stable));
    }
  } else if (const common::Document* doc = cv.doc()) {
    for (auto it = doc->begin(); ok && it != doc->end(); ++it, ++visited) {
      ok = visit(Val(common::Value(it->first)), Val::Borrow(it->second, stable));
    }
  } else if (cv.is_signed()) {
    // Ranging over 3 visits 0, 1 and 2; zero or a negative number visits nothing and falls to the
    // else list.
    const std::int64_t n = cv.int_raw();
    for (std::int64_t i = 0; ok && i < n; ++i, ++visited) {
      ok = visit(Val(common::Value::Int(i)), Val(common::Value::Int(i)));
    }
  } else if (cv.is_null() || cv.is(common::Kind::DocRef)) {
    // nothing to visit
  } else {
    ok = Fail(fmt::format("range can't iterate over {}", common::KindName(cv.kind())));
  }
  // The else list runs with the outer dot, and only when no element was visited and nothing
  // failed.
  if (ok && visited == 0) ok = Walk(inst, node.else_list, dot);
  PopVars(mark);
  return ok;
}

bool Exec::WalkTemplate(std::uint32_t inst, std::uint32_t n, const Val& dot) {
  const Node& node = set_.nodes[n];
  Val arg;
  if (node.pipe != kNone) {
    Val got;
    if (!EvalPipeline(dot, node.pipe, true, got)) return false;
    arg = std::move(got).Keep();
  }
  // Checked before tree_ changes, so the message names the calling template and line.
  if (depth_ >= kMaxExecDepth) {
    return Fail(fmt::format("exceeded maximum template depth ({})", kMaxExecDepth));
  }
  const std::uint32_t callee = an_.instances[inst].ann[n].ref;
  const std::uint32_t tree = an_.instances[callee].tree;
  const std::size_t saved_base = var_base_;
  const std::uint32_t saved_tree = tree_;
  const std::size_t mark = vars_.size();
  // Raising the base hides the caller's variables; the callee starts with just its own $, a view
  // of arg, which outlives the walk.
  var_base_ = mark;
  vars_.push_back(Var{"$", arg.View()});
  tree_ = tree;
  ++depth_;
  const bool ok = Walk(callee, set_.trees[tree].root, arg);
  --depth_;
  PopVars(mark);
  var_base_ = saved_base;
  // After a failure the place is left as it was, since the render is over; after success, later
  // errors must name the caller again.
  if (ok) {
    tree_ = saved_tree;
    line_ = node.line;
  }
  return ok;
}

bool Exec::EvalPipeline(const Val& dot, std::uint32_t pipe_idx, bool declare, Val& out) {
  const Pipe& pipe = set_.pipes[pipe_idx];
  Val v;
  bool have = false;
  for (std::uint32_t c = pipe.first_cmd; c != kNone; c = set_.cmds[c].next) {
    Val r;
    // Each command after the first receives the previous result as its final argument.
    if (!EvalCommand(dot, set_.cmds[c], have ? &v : nullptr, r)) return false;
    v = std::move(r);
    have = true;
  }
  if (declare && pipe.ndecl > 0) {
    // Assignment changes the nearest visible variable, even one from an outer scope; a declaration
    // pushes a new one that may hide it.
    if (pipe.assign) {
      Val* target = FindVar(pipe.decl[0]);
      if (!target) return Fail(fmt::format("undefined variable: {}", pipe.decl[0]));
      // Copy first: the new value may be borrowed from the old one.
      Val kept = std::move(v).Keep();
      *target = std::move(kept);
      out = target->View();
    } else {
      vars_.push_back(Var{pipe.decl[0], std::move(v).Keep()});
      out = vars_.back().val.View();
    }
    return true;
  }
  out = std::move(v);
  return true;
}

bool Exec::EvalCommand(const Val& dot, const Cmd& cmd, Val* final, Val& out) {
  const Arg& first = set_.args[cmd.first_arg];
  if (first.kind == ArgKind::Func) return CallFunction(dot, first, first.next, final, out);
  // Only functions take arguments, whether written after the name or piped in.
  if (first.next != kNone || final) {
    return Fail(fmt::format("can't give argument to non-function {}", Describe(first)));
  }
  if (first.kind == ArgKind::Nil) return Fail("nil is not a command");
  return EvalArg(dot, first, out);
}

bool Exec::EvalArg(const Val& dot, const Arg& arg, Val& out) {
  switch (arg.kind) {
    case ArgKind::Dot:
      out = dot.View();
      return true;
    case ArgKind::Nil:
      out = Val();
      return true;
    case ArgKind::Literal:
      out = Val::Borrow(arg.lit, true);
      return true;
    case ArgKind::Field:
      return Members(dot.View(), arg.fields, out);
    case ArgKind::Variable: {
      const Val* v = FindVar(arg.name);
      if (!v) return Fail(fmt::format("undefined variable: {}", arg.name));
      return Members(v->View(), arg.fields, out);
    }
    case ArgKind::Func:
      return CallFunction(dot, arg, kNone, nullptr, out);
    case ArgKind::Pipe: {
      Val v;
      if (!EvalPipeline(dot, arg.pipe, true, v)) return false;
      return Members(std::move(v), arg.fields, out);
    }
  }
  return true;
}

// Follows a dotted path such as a.b one name at a time. base is taken by value, so a caller may
// pass the same object as base and out.
bool Exec::Members(Val base, std::string_view fields, Val& out) {
  if (fields.empty()) {
    out = std::move(base);
    return true;
  }
  const common::Value* cur = &base.get();
  while (!fields.empty()) {
    const std::size_t dot = fields.find('.');
    const std::string_view name = fields.substr(0, dot);
    fields = dot == std::string_view::npos ? std::string_view() : fields.substr(dot + 1);
    if (cur->is_null() || cur->is(common::Kind::DocRef)) {
      // A missing member, or one of nil, reads as nil.
      cur = cur->is_doc() ? &(*cur)[name] : &common::NullValue();
    } else if (cur->is_doc()) {
      cur = &(*cur)[name];
    } else {
      return Fail(
          fmt::format("can't evaluate field {} in type {}", name, common::KindName(cur->kind())));
    }
  }
  if (base.owned()) {
    out = Val(*cur);  // the base is a temporary: copy the member out of it
  } else {
    out = Val::Borrow(*cur, base.stable());
  }
  return true;
}

bool Exec::CallFunction(const Val& dot, const Arg& fn, std::uint32_t first_arg, Val* final,
                        Val& out) {
  // and / or: arguments are evaluated only as far as needed.
  if (IsAnd(fn.func) || IsOr(fn.func)) {
    const bool is_and = IsAnd(fn.func);
    if (first_arg == kNone && !final) {
      return Fail(fmt::format("wrong number of args for {}: want at least 1 got 0", fn.name));
    }
    Val v;
    for (std::uint32_t a = first_arg; a != kNone; a = set_.args[a].next) {
      if (!EvalArg(dot, set_.args[a], v)) return false;
      // Stops at the first false value for and, the first true one for or; later arguments are not
      // evaluated.
      if (Truth(v) != is_and) {
        out = std::move(v);
        return true;
      }
    }
    // Reached when no written argument decided the result, so the piped value, being last, is the
    // answer.
    if (final) v = std::move(*final);
    out = std::move(v);
    return Members(std::move(out), fn.fields, out);
  }
  boost::container::small_vector<Val, 4> args;
  for (std::uint32_t a = first_arg; a != kNone; a = set_.args[a].next) {
    if (args.size() >= kMaxArgs) return Fail(fmt::format("too many arguments for {}", fn.name));
    // The new slot is filled in place. Nested calls build their own lists, so the reference stays
    // valid meanwhile.
    if (!EvalArg(dot, set_.args[a], args.emplace_back())) return false;
  }
  // The piped value goes last: x | f a calls f with a, then x.
  if (final) args.push_back(std::move(*final));
  Val result;
  if (!CallFunc(*this, fn.name, fn.func, std::span<const Val>(args.data(), args.size()), result)) {
    return false;
  }
  return Members(std::move(result), fn.fields, out);
}

}  // namespace tpl

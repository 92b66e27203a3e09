// Execution of an analysed template set into page text.
#pragma once

#include <cstdint>
#include <deque>
#include <filesystem>
#include <string>
#include <string_view>

#include "template/escape.hpp"
#include "template/parse.hpp"
#include "template/render.hpp"
#include "template/value.hpp"

namespace tpl {

// What one render shares with the pages it includes through oinclude.
struct RenderEnv {
  const std::filesystem::path& dir;
  const common::Value& data;
  const TemplateContext& ctx;
  int include_depth = 0;
  std::string* xsrf;  // the "_xsrf" value made during this render and its includes, if any
};

class Exec {
 public:
  Exec(const Set& set, const Analysis& an, RenderEnv& env, std::string& out)
      : set_(set), an_(an), env_(env), out_(out) {}

  // Runs the file's own template with the page data as dot; false with error() set.
  bool Run();

  // Records a failure at the current place; always false.
  bool Fail(std::string_view msg);
  const std::string& error() const { return err_; }
  RenderEnv& env() { return env_; }

 private:
  struct Var {
    std::string_view name;
    Val val;
  };

  bool Walk(std::uint32_t inst, std::uint32_t head, const Val& dot);
  bool WalkNode(std::uint32_t inst, std::uint32_t n, const Val& dot);
  bool WalkRange(std::uint32_t inst, const Node& node, const Val& dot);
  bool WalkTemplate(std::uint32_t inst, std::uint32_t n, const Val& dot);

  bool EvalPipeline(const Val& dot, std::uint32_t pipe, bool declare, Val& out);
  bool EvalCommand(const Val& dot, const Cmd& cmd, Val* final, Val& out);
  bool EvalArg(const Val& dot, const Arg& arg, Val& out);
  bool CallFunction(const Val& dot, const Arg& fn, std::uint32_t first_arg, Val* final, Val& out);
  bool Members(Val base, std::string_view fields, Val& out);

  const Val* FindVar(std::string_view name) const;
  Val* FindVar(std::string_view name);
  void PopVars(std::size_t mark) {
    while (vars_.size() > mark) vars_.pop_back();
  }

  const Set& set_;
  const Analysis& an_;
  RenderEnv& env_;
  std::string& out_;
  std::deque<Var> vars_;  // a deque: borrowing from one variable survives pushing another
  std::size_t var_base_ = 0;
  std::uint32_t tree_ = 0;
  std::uint32_t line_ = 0;
  int depth_ = 0;
  std::string scratch_;
  std::string err_;
};

// oinclude: the page `name` of the template folder rendered with the same data and functions.
// Failures are logged through the context and give nothing.
std::string IncludePage(RenderEnv& env, std::string_view name);

}  // namespace tpl

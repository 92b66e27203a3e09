// The functions a template may call: Go's builtins and the page functions.
#pragma once

#include <cstdint>
#include <span>
#include <string_view>

#include "template/render.hpp"
#include "template/value.hpp"

namespace tpl {

class Exec;

// A function resolved at parse time: a table entry or one of the request's own functions.
struct FuncRef {
  std::int16_t builtin = -1;
  const TemplateFunc* extra = nullptr;
  bool ok() const { return builtin >= 0 || extra != nullptr; }
};

// The request's functions win over the table.
FuncRef LookupFunc(std::string_view name, const TemplateFuncMap& extra);

// `and` and `or` see their arguments one at a time; the executor handles them.
bool IsAnd(const FuncRef& f);
bool IsOr(const FuncRef& f);

// Calls f; on failure reports through ex.Fail and returns false.
bool CallFunc(Exec& ex, std::string_view name, const FuncRef& f, std::span<const Val> args,
              Val& out);

// Truth as Go templates see it.
bool Truth(const Val& v);

}  // namespace tpl

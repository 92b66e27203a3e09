// The parsed form of a page template: one arena per template file, nodes linked by index.
#pragma once

#include <array>
#include <cstdint>
#include <deque>
#include <string>
#include <string_view>
#include <vector>

#include "common/value.hpp"
#include "template/funcs.hpp"

namespace tpl {

inline constexpr std::uint32_t kNone = 0xffffffffu;

enum class NodeKind : std::uint8_t { Text, Action, If, Range, With, Template };

// Lists are chains through `next`, so building a list allocates nothing of its own.
struct Node {
  NodeKind kind = NodeKind::Text;
  std::uint32_t line = 0;
  std::uint32_t next = kNone;
  std::uint32_t pipe = kNone;       // Action, If, Range, With, Template (optional there)
  std::uint32_t list = kNone;       // If, Range, With: the body
  std::uint32_t else_list = kNone;  // If, Range, With
  std::string_view text;            // Text: the text; Template: the called template's name
};

struct Pipe {
  std::uint32_t line = 0;
  std::uint8_t ndecl = 0;
  bool assign = false;  // `$x = ...` rather than `$x := ...`
  std::array<std::string_view, 2> decl{};
  std::uint32_t first_cmd = kNone;
};

struct Cmd {
  std::uint32_t first_arg = kNone;
  std::uint32_t next = kNone;
};

enum class ArgKind : std::uint8_t { Dot, Nil, Literal, Field, Variable, Func, Pipe };

struct Arg {
  ArgKind kind = ArgKind::Dot;
  std::uint32_t next = kNone;
  std::uint32_t pipe = kNone;  // Pipe: a parenthesized pipeline
  std::string_view name;       // Variable: "$x"; Func: the function's name
  std::string_view fields;     // member chain "a.b" read after the term (all of it for Field)
  FuncRef func;                // Func
  common::Value lit;           // Literal: boolean, number or text
};

struct Tree {
  std::string_view name;
  std::uint32_t root = kNone;
};

// One template file with the templates it defines. Views point into `source` and `strings`,
// so a Set stays where it was made.
class Set {
 public:
  Set() = default;
  Set(const Set&) = delete;
  Set& operator=(const Set&) = delete;

  std::string source;
  std::deque<std::string> strings;  // unescaped literals and names
  std::vector<Node> nodes;
  std::vector<Pipe> pipes;
  std::vector<Cmd> cmds;
  std::vector<Arg> args;
  std::vector<Tree> trees;  // trees[0] is the file itself

  std::uint32_t FindTree(std::string_view name) const;
};

// Parses `source` as the template `name`. Returns the error text, "" on success.
std::string Parse(Set& set, std::string_view name, std::string source,
                  const TemplateFuncMap& extra);

}  // namespace tpl

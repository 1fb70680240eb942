#pragma once
// Renderer of templates in the Handlebars syntax: lenient (a missing value
// renders empty), HTML-escaping double braces, the standard helpers and
// inline partials, and nothing registered from outside. The grammar is at
// the top of syntax.hpp.
//
// Templates come from manifests, so the renderer is bounded: nesting,
// partial recursion, work and output size all have limits, and failure
// texts quote the template, never a value of the context (the context
// holds the engine's per-run secret).
#include <cstddef>
#include <string>
#include <string_view>

#include "error/expected.hpp"
#include "utils/formats/value.hpp"

// `template` is a keyword, hence the namespace's name.
namespace brindle::utils::templating {

struct TemplateError {
  std::string reason;
  Mark mark;  // the tag at fault

  // "{reason} at line {line} column {column}" (columns count bytes).
  std::string to_string() const;
};

template <class T>
using TemplateResult = error::Expected<T, TemplateError>;

struct Limits {
  unsigned max_nesting = 64;        // blocks and subexpressions in one template
  unsigned max_partial_depth = 32;  // partial calls within partial calls
  unsigned max_depth = 256;         // programs being rendered at once, partials included
  std::size_t max_steps = 1'000'000;
  std::size_t max_output = 16u << 20;
};

class Renderer {
 public:
  Renderer() = default;
  explicit Renderer(Limits limits) : limits_(limits) {}

  // Compiles the text and renders it against the context; nothing is kept.
  TemplateResult<std::string> render(std::string_view text, const Value& context) const;

  const Limits& limits() const { return limits_; }

 private:
  Limits limits_;
};

// The escape of double-brace output: " & ' < = > and the backquote.
std::string html_escape(std::string_view text);

}  // namespace brindle::utils::templating

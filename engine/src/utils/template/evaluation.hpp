#pragma once
// Rendering a compiled template: the state of one rendering and the
// interface the standard helpers use. Internal to the renderer.
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "utils/template/syntax.hpp"

namespace brindle::utils::templating {

// A value met while rendering: a reference into the context or the
// template, or a value of its own (helper results, @index). A missing
// value reads as null.
class Operand {
 public:
  Operand() = default;
  static Operand ref(const Value& v) {
    Operand o;
    o.ref_ = &v;
    return o;
  }
  static Operand own(Value v) {
    Operand o;
    o.own_ = std::move(v);
    return o;
  }
  const Value& get() const;
  bool is_ref() const { return ref_ != nullptr; }

 private:
  const Value* ref_ = nullptr;
  std::optional<Value> own_;
};

// The @-variables of the innermost iteration.
struct Data {
  bool iteration = false;
  std::size_t index = 0;
  bool first = false;
  bool last = false;
  Value key;
};

struct HelperCall {
  std::string_view name;
  std::vector<Operand> params;
  std::vector<std::pair<std::string_view, Operand>> hash;
  Mark mark;

  const Value* hash_value(std::string_view key) const;
};

class Evaluation {
 public:
  using Status = error::Expected<void, TemplateError>;

  Evaluation(const Value& root, const Limits& limits) : root_(root), limits_(limits) {}

  TemplateResult<std::string> run(const Template& t);

  // For the helpers.
  const Value& context() const { return *contexts_.back(); }
  const Data& data() const { return *data_; }
  // Renders a program (nothing when null) with a context and @-variables.
  Status render(const Program* program, const Value& context, const Data& data);
  Status render(const Program* program, const Value& context) { return render(program, context, *data_); }
  Status step(Mark mark);
  TemplateError error(std::string reason, Mark mark) const { return TemplateError{std::move(reason), mark}; }

 private:
  Status node(const Node& n);
  Status block(const Block& b);
  Status partial(const PartialCall& p);
  Status emit(std::string_view text, Mark mark);

  TemplateResult<Operand> eval(const Expr& e);
  TemplateResult<Operand> call(const Call& c, bool subexpression = false);
  TemplateResult<HelperCall> arguments(const Call& c, std::string_view name);
  Operand resolve(const PathExpr& path) const;
  const Program* find_partial(std::string_view name) const;

  const Value& root_;
  const Limits& limits_;
  std::string out_;
  std::size_t outer_size_ = 0;  // output held aside while a partial renders for indenting
  std::vector<const Value*> contexts_;
  const Data* data_ = nullptr;
  std::vector<const Program*> scopes_;  // programs whose inline partials are visible
  Mark current_mark_;  // the node being rendered, for failures found deeper down
  std::size_t steps_ = 0;
  unsigned depth_ = 0;
  unsigned partial_depth_ = 0;
};

// --- the standard helpers and their value rules (helpers.cpp) ---------------------

using ValueHelper = TemplateResult<Operand> (*)(Evaluation&, const HelperCall&);
using BlockHelper = Evaluation::Status (*)(Evaluation&, const HelperCall&, const Program* fn, const Program* inverse);

ValueHelper find_value_helper(std::string_view name);
BlockHelper find_block_helper(std::string_view name);

// A block whose name is a value, not a helper ("{{#items}}"): true renders
// the block, a falsy value the inverse, a list iterates, anything else
// becomes the block's context.
Evaluation::Status section(Evaluation& ev, const Value& v, const Program* fn, const Program* inverse, Mark mark);

// null, false, "" and the empty list; zero is falsy for "if" unless
// includeZero is set.
bool is_empty(const Value& v);
bool is_truthy(const Value& v, bool include_zero = false);
// Text of a value as output inserts it.
std::string to_text(const Value& v);

}  // namespace brindle::utils::templating

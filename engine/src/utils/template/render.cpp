// Rendering a compiled template against a context.
#include <fmt/format.h>

#include "utils/template/evaluation.hpp"

namespace brindle::utils::templating {
namespace {

const Value kMissing{};

// A member of an object (the last one of that name) or an element of a list.
const Value* child(const Value& v, std::string_view part) {
  if (v.kind == ValueKind::Object) {
    for (auto it = v.members.rbegin(); it != v.members.rend(); ++it) {
      if (it->key.text == part) return &it->value;
    }
    return nullptr;
  }
  if (v.kind == ValueKind::Array && !part.empty() && part.size() < 10) {
    std::size_t index = 0;
    for (char c : part) {
      if (c < '0' || c > '9') return nullptr;
      index = index * 10 + static_cast<std::size_t>(c - '0');
    }
    return index < v.items.size() ? &v.items[index] : nullptr;
  }
  return nullptr;
}

// Puts the indentation of a standalone partial before each of its lines.
std::string indent_lines(std::string_view text, std::string_view indent) {
  std::string out;
  std::size_t start = 0;
  while (start < text.size()) {
    std::size_t nl = text.find('\n', start);
    std::size_t end = nl == std::string_view::npos ? text.size() : nl + 1;
    out += indent;
    out += text.substr(start, end - start);
    start = end;
  }
  return out;
}

}  // namespace

const Value& Operand::get() const {
  if (ref_) return *ref_;
  if (own_) return *own_;
  return kMissing;
}

const Value* HelperCall::hash_value(std::string_view key) const {
  for (const auto& [k, v] : hash) {
    if (k == key) return &v.get();
  }
  return nullptr;
}

std::string TemplateError::to_string() const {
  if (!mark.known()) return reason;
  return fmt::format("{} at line {} column {}", reason, mark.line, mark.column);
}

std::string html_escape(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (char c : text) {
    switch (c) {
      case '"': out += "&quot;"; break;
      case '&': out += "&amp;"; break;
      case '\'': out += "&#x27;"; break;
      case '<': out += "&lt;"; break;
      case '=': out += "&#x3D;"; break;
      case '>': out += "&gt;"; break;
      case '`': out += "&#x60;"; break;
      default: out.push_back(c);
    }
  }
  return out;
}

TemplateResult<std::string> Renderer::render(std::string_view text, const Value& context) const {
  auto compiled = compile(text, limits_);
  if (!compiled) return error::unexpected(std::move(compiled).error());
  return Evaluation(context, limits_).run(*compiled);
}

TemplateResult<std::string> Evaluation::run(const Template& t) {
  Data root_data;
  contexts_.push_back(&root_);
  data_ = &root_data;
  auto r = render(&t.root, root_, root_data);
  if (!r) return error::unexpected(std::move(r).error());
  return std::move(out_);
}

Evaluation::Status Evaluation::step(Mark mark) {
  if (++steps_ > limits_.max_steps) {
    return error::unexpected(error(fmt::format("rendering needs more than {} steps", limits_.max_steps), mark));
  }
  return {};
}

Evaluation::Status Evaluation::emit(std::string_view text, Mark mark) {
  if (outer_size_ + out_.size() + text.size() > limits_.max_output) {
    return error::unexpected(error(fmt::format("rendered text longer than {} bytes", limits_.max_output), mark));
  }
  out_.append(text);
  return {};
}

Evaluation::Status Evaluation::render(const Program* program, const Value& context, const Data& data) {
  if (!program) return {};
  if (depth_ + 1 > limits_.max_depth) {
    return error::unexpected(
        error(fmt::format("blocks nested deeper than {} while rendering", limits_.max_depth), current_mark_));
  }
  ++depth_;
  bool pushed = &context != contexts_.back();
  if (pushed) contexts_.push_back(&context);
  const Data* saved_data = data_;
  data_ = &data;
  bool scoped = !program->inlines.empty();
  if (scoped) scopes_.push_back(program);

  Status result;
  for (const auto& n : program->body) {
    result = node(n);
    if (!result) break;
  }

  if (scoped) scopes_.pop_back();
  data_ = saved_data;
  if (pushed) contexts_.pop_back();
  --depth_;
  return result;
}

Evaluation::Status Evaluation::node(const Node& n) {
  std::visit(
      [&](const auto& v) {
        using N = std::decay_t<decltype(v)>;
        if constexpr (std::is_same_v<N, std::unique_ptr<Block>>) current_mark_ = v->mark;
        else if constexpr (std::is_same_v<N, Output>) current_mark_ = v.call.mark;
        else current_mark_ = v.mark;
      },
      n);
  if (const auto* text = std::get_if<Text>(&n)) {
    if (auto r = step(text->mark); !r) return r;
    return emit(text->value, text->mark);
  }
  if (const auto* out = std::get_if<Output>(&n)) {
    if (auto r = step(out->call.mark); !r) return r;
    auto v = call(out->call);
    if (!v) return error::unexpected(std::move(v).error());
    std::string text = to_text(v->get());
    return emit(out->escape ? html_escape(text) : text, out->call.mark);
  }
  if (const auto* b = std::get_if<std::unique_ptr<Block>>(&n)) {
    if (auto r = step((*b)->mark); !r) return r;
    return block(**b);
  }
  const auto& p = std::get<PartialCall>(n);
  if (auto r = step(p.mark); !r) return r;
  return partial(p);
}

TemplateResult<HelperCall> Evaluation::arguments(const Call& c, std::string_view name) {
  HelperCall h;
  h.name = name;
  h.mark = c.mark;
  h.params.reserve(c.params.size());
  for (const auto& p : c.params) {
    auto v = eval(p);
    if (!v) return error::unexpected(std::move(v).error());
    h.params.push_back(std::move(*v));
  }
  for (const auto& arg : c.hash) {
    auto v = eval(arg.value);
    if (!v) return error::unexpected(std::move(v).error());
    h.hash.emplace_back(arg.key, std::move(*v));
  }
  return h;
}

TemplateResult<Operand> Evaluation::call(const Call& c, bool subexpression) {
  if (auto name = c.name()) {
    if (auto helper = find_value_helper(*name)) {
      auto args = arguments(c, *name);
      if (!args) return error::unexpected(std::move(args).error());
      return helper(*this, *args);
    }
    if (find_block_helper(*name)) {
      return error::unexpected(error(fmt::format("`{0}` needs a block: `{{{{#{0} ...}}}}`", *name), c.mark));
    }
  }
  // A subexpression always calls a helper; a tag without arguments may
  // name a value instead.
  if (subexpression || !c.params.empty() || !c.hash.empty()) {
    return error::unexpected(error(fmt::format("unknown helper `{}`", c.head_text()), c.mark));
  }
  return eval(c.head);
}

TemplateResult<Operand> Evaluation::eval(const Expr& e) {
  if (const auto* literal = std::get_if<Value>(&e.node)) return Operand::ref(*literal);
  if (const auto* path = std::get_if<PathExpr>(&e.node)) return resolve(*path);
  return call(*std::get<std::unique_ptr<Call>>(e.node), true);
}

Operand Evaluation::resolve(const PathExpr& path) const {
  std::size_t from = 0;
  Operand base;
  if (path.data) {
    const std::string& name = path.parts[0];
    from = 1;
    Value v;
    if (name == "root") {
      base = Operand::ref(root_);
    } else if (!data_->iteration) {
      return {};
    } else if (name == "index") {
      v.kind = ValueKind::Unsigned;
      v.unsigned_value = data_->index;
      base = Operand::own(std::move(v));
    } else if (name == "first" || name == "last") {
      v.kind = ValueKind::Bool;
      v.boolean = name == "first" ? data_->first : data_->last;
      base = Operand::own(std::move(v));
    } else if (name == "key") {
      base = Operand::own(data_->key);
    } else {
      return {};
    }
  } else {
    if (path.parents >= contexts_.size()) return {};
    base = Operand::ref(*contexts_[contexts_.size() - 1 - path.parents]);
  }
  const Value* at = &base.get();
  for (std::size_t i = from; i < path.parts.size(); ++i) {
    at = child(*at, path.parts[i]);
    if (!at) return {};
  }
  if (base.is_ref() || at == &base.get()) return base.is_ref() ? Operand::ref(*at) : base;
  return Operand::own(*at);
}

Evaluation::Status Evaluation::block(const Block& b) {
  const Program* fn = &b.program;
  const Program* inverse = b.inverse.get();
  if (b.inverted) std::swap(fn, inverse);
  if (auto name = b.call.name()) {
    if (auto helper = find_block_helper(*name)) {
      auto args = arguments(b.call, *name);
      if (!args) return error::unexpected(std::move(args).error());
      return helper(*this, *args, fn, inverse);
    }
    if (find_value_helper(*name)) {
      return error::unexpected(error(fmt::format("`{}` cannot open a block", *name), b.mark));
    }
  }
  if (!b.call.params.empty() || !b.call.hash.empty()) {
    return error::unexpected(error(fmt::format("unknown helper `{}`", b.call.head_text()), b.mark));
  }
  auto v = eval(b.call.head);
  if (!v) return error::unexpected(std::move(v).error());
  return section(*this, v->get(), fn, inverse, b.mark);
}

const Program* Evaluation::find_partial(std::string_view name) const {
  for (auto scope = scopes_.rbegin(); scope != scopes_.rend(); ++scope) {
    const auto& inlines = (*scope)->inlines;
    for (auto it = inlines.rbegin(); it != inlines.rend(); ++it) {
      if (it->name == name) return it->program.get();
    }
  }
  return nullptr;
}

Evaluation::Status Evaluation::partial(const PartialCall& p) {
  std::string name;
  bool dynamic = false;
  if (const auto* path = std::get_if<PathExpr>(&p.name.node)) {
    name = path->original;
  } else if (std::holds_alternative<Value>(p.name.node)) {
    Call named;
    named.head.node = std::get<Value>(p.name.node);
    name = named.head_text();
  } else {
    auto v = eval(p.name);
    if (!v) return error::unexpected(std::move(v).error());
    name = to_text(v->get());
    dynamic = true;
  }
  const Program* program = find_partial(name);
  if (!program) {
    // A computed name may come from the context: it is not repeated.
    return error::unexpected(
        error(dynamic ? std::string("unknown partial (name computed by a subexpression)")
                      : fmt::format("unknown partial `{}`", name),
              p.mark));
  }
  if (partial_depth_ + 1 > limits_.max_partial_depth) {
    return error::unexpected(error(fmt::format("partials nested deeper than {}", limits_.max_partial_depth), p.mark));
  }

  Operand context = Operand::ref(this->context());
  if (p.context) {
    auto v = eval(*p.context);
    if (!v) return error::unexpected(std::move(v).error());
    context = std::move(*v);
  }
  if (!p.hash.empty()) {
    // Hash arguments extend (a copy of) the partial's context.
    Value merged;
    merged.kind = ValueKind::Object;
    if (context.get().kind == ValueKind::Object) merged.members = context.get().members;
    for (const auto& arg : p.hash) {
      auto v = eval(arg.value);
      if (!v) return error::unexpected(std::move(v).error());
      Member m;
      m.key.kind = ValueKind::String;
      m.key.text = arg.key;
      m.value = v->get();
      merged.members.push_back(std::move(m));
    }
    context = Operand::own(std::move(merged));
  }

  ++partial_depth_;
  Status result;
  if (p.indent.empty()) {
    result = render(program, context.get());
  } else {
    std::string outer;
    std::swap(outer, out_);
    std::size_t saved_outer = outer_size_;
    outer_size_ += outer.size();
    result = render(program, context.get());
    std::string inner = indent_lines(out_, p.indent);
    out_ = std::move(outer);
    outer_size_ = saved_outer;
    if (result) result = emit(inner, p.mark);
  }
  --partial_depth_;
  return result;
}

}  // namespace brindle::utils::templating

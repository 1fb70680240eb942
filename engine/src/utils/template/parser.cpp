// Building the tree from the token list: blocks matched with their else and
// close tags, expressions read into calls.
#include <charconv>
#include <cstdlib>

#include <fmt/format.h>

#include "utils/template/syntax.hpp"

namespace brindle::utils::templating {
namespace {

using K = ExprToken::Kind;

constexpr std::string_view kExpectedExpression = "expected an expression";
constexpr std::string_view kExpectedName = "expected a name";
constexpr std::string_view kInvalidPath = "invalid path";
constexpr std::string_view kUnclosedSubexpression = "unclosed subexpression";
constexpr std::string_view kUnexpectedClose = "unexpected `)`";
constexpr std::string_view kParamAfterHash = "a parameter cannot follow a hash argument";
constexpr std::string_view kElseOutsideBlock = "unmatched block: `{{else}}` outside a block";
constexpr std::string_view kSecondElse = "unmatched block: a second `{{else}}` in one block";
constexpr std::string_view kElseInInline = "unmatched block: `{{else}}` inside an inline partial";
constexpr std::string_view kInlineName = "`{{#*inline}}` needs the partial's name as a quoted text";
constexpr std::string_view kPartialParams = "a partial takes at most one context parameter";
constexpr std::string_view kEmptyTag = "empty tag";

Value literal_value(const ExprToken& t) {
  Value v;
  v.mark = t.mark;
  switch (t.kind) {
    case K::String:
      v.kind = ValueKind::String;
      v.text = t.text;
      break;
    case K::True:
    case K::False:
      v.kind = ValueKind::Bool;
      v.boolean = t.kind == K::True;
      break;
    case K::Number: {
      const char* first = t.text.data();
      const char* last = first + t.text.size();
      if (t.text.find('.') == std::string::npos) {
        if (t.text[0] != '-') {
          std::uint64_t u = 0;
          if (std::from_chars(first, last, u).ec == std::errc{}) {
            v.kind = ValueKind::Unsigned;
            v.unsigned_value = u;
            break;
          }
        } else {
          std::int64_t s = 0;
          if (std::from_chars(first, last, s).ec == std::errc{}) {
            v.kind = ValueKind::Signed;
            v.signed_value = s;
            break;
          }
        }
      }
      v.kind = ValueKind::Float;
      v.float_value = std::strtod(t.text.c_str(), nullptr);
      break;
    }
    default:
      v.kind = ValueKind::Null;
  }
  return v;
}

bool is_literal(K kind) {
  return kind == K::String || kind == K::Number || kind == K::True || kind == K::False || kind == K::Null ||
         kind == K::Undefined;
}

// Reads the expression tokens of one tag.
class ExprParser {
 public:
  ExprParser(const std::vector<ExprToken>& tokens, Mark tag_mark, const Limits& limits)
      : t_(tokens), tag_mark_(tag_mark), limits_(limits) {}

  bool done() const { return i_ >= t_.size(); }

  TemplateResult<Call> call(unsigned depth) {
    Call c;
    c.mark = done() ? tag_mark_ : t_[i_].mark;
    auto head = this->head();
    if (!head) return error::unexpected(std::move(head).error());
    c.head = std::move(*head);
    if (auto r = arguments(c, depth); !r) return error::unexpected(std::move(r).error());
    return c;
  }

  // Parameters and hash arguments, up to the end or a ")".
  error::Expected<void, TemplateError> arguments(Call& c, unsigned depth) {
    while (!done() && t_[i_].kind != K::Close) {
      if (t_[i_].kind == K::Id && i_ + 1 < t_.size() && t_[i_ + 1].kind == K::Equals) {
        HashArg arg{t_[i_].text, {}};
        i_ += 2;
        auto value = param(depth);
        if (!value) return error::unexpected(std::move(value).error());
        arg.value = std::move(*value);
        c.hash.push_back(std::move(arg));
        continue;
      }
      if (!c.hash.empty()) return error::unexpected(fail(kParamAfterHash));
      auto p = param(depth);
      if (!p) return error::unexpected(std::move(p).error());
      c.params.push_back(std::move(*p));
    }
    return {};
  }

  TemplateResult<Expr> head() {
    if (done()) return error::unexpected(fail(kExpectedExpression));
    if (is_literal(t_[i_].kind)) {
      Expr e{literal_value(t_[i_]), t_[i_].mark};
      ++i_;
      return e;
    }
    if (t_[i_].kind == K::Open) return error::unexpected(fail(kExpectedName));
    return path();
  }

  TemplateResult<Expr> param(unsigned depth) {
    if (done()) return error::unexpected(fail(kExpectedExpression));
    const ExprToken& tok = t_[i_];
    if (is_literal(tok.kind)) {
      ++i_;
      return Expr{literal_value(tok), tok.mark};
    }
    if (tok.kind == K::Open) {
      if (depth + 1 > limits_.max_nesting) {
        return error::unexpected(fail(fmt::format("expressions nested deeper than {}", limits_.max_nesting)));
      }
      ++i_;
      auto inner = call(depth + 1);
      if (!inner) return error::unexpected(std::move(inner).error());
      if (done() || t_[i_].kind != K::Close) {
        return error::unexpected(TemplateError{std::string(kUnclosedSubexpression), tok.mark});
      }
      ++i_;
      inner->mark = tok.mark;
      return Expr{std::make_unique<Call>(std::move(*inner)), tok.mark};
    }
    if (tok.kind == K::Close) return error::unexpected(fail(kUnexpectedClose));
    return path();
  }

  TemplateResult<Expr> path() {
    PathExpr p;
    Mark start = t_[i_].mark;
    if (t_[i_].kind == K::At) {
      p.data = true;
      p.original = "@";
      ++i_;
    }
    bool first = true;
    while (true) {
      if (done()) return error::unexpected(fail(kInvalidPath));
      const ExprToken& tok = t_[i_];
      if (tok.kind == K::Segment) {
        p.parts.push_back(tok.text);
        p.original += "[" + tok.text + "]";
      } else if (tok.kind == K::Id) {
        bool at_start = p.parts.empty() && !p.scoped && !p.data;
        if (tok.text == "..") {
          if (!at_start) return error::unexpected(fail(kInvalidPath));
          ++p.parents;
        } else if (tok.text == "." || tok.text == "this") {
          if (!at_start) return error::unexpected(fail(kInvalidPath));
          p.scoped = true;
        } else {
          p.parts.push_back(tok.text);
        }
        p.original += tok.text;
      } else if (is_literal(tok.kind) && !first) {
        // "a.true", "items.0": keywords and numbers are names after a separator.
        p.parts.push_back(tok.text);
        p.original += tok.text;
      } else {
        return error::unexpected(fail(first ? kExpectedName : kInvalidPath));
      }
      ++i_;
      first = false;
      if (done() || t_[i_].kind != K::Sep) break;
      p.original += t_[i_].text;
      ++i_;
    }
    return Expr{std::move(p), start};
  }

 private:
  TemplateError fail(std::string_view reason) const {
    return TemplateError{std::string(reason), done() ? tag_mark_ : t_[i_].mark};
  }

  const std::vector<ExprToken>& t_;
  std::size_t i_ = 0;
  Mark tag_mark_;
  const Limits& limits_;
};

struct OpenEntry {
  bool inline_partial = false;
  std::string name;  // what the close tag must repeat
  Mark mark;
  Block* tail = nullptr;  // the block of the current chain link
  bool in_inverse = false;
  Program* target = nullptr;
  Program* parent = nullptr;
  InlinePartial partial;
};

class TreeBuilder {
 public:
  TreeBuilder(const Limits& limits) : limits_(limits) {}

  TemplateResult<Template> run(std::vector<Token>& tokens) {
    for (auto& tok : tokens) {
      auto r = token(tok);
      if (!r) return error::unexpected(std::move(r).error());
    }
    if (!stack_.empty()) {
      const OpenEntry& e = stack_.back();
      return error::unexpected(TemplateError{fmt::format("unclosed block `{{{{#{}}}}}`", e.name), e.mark});
    }
    return std::move(tmpl_);
  }

 private:
  using Status = error::Expected<void, TemplateError>;

  Program& target() { return stack_.empty() ? tmpl_.root : *stack_.back().target; }

  TemplateResult<Call> whole_call(const Token& tok) {
    if (tok.expr.empty()) return error::unexpected(TemplateError{std::string(kEmptyTag), tok.mark});
    ExprParser p(tok.expr, tok.mark, limits_);
    auto c = p.call(0);
    if (!c) return c;
    if (!p.done()) return error::unexpected(TemplateError{std::string(kUnexpectedClose), tok.mark});
    c->mark = tok.mark;
    return c;
  }

  Status token(Token& tok) {
    if (tok.is_text) {
      if (!tok.value.empty()) target().body.push_back(Text{std::move(tok.value), tok.mark});
      return {};
    }
    switch (tok.kind) {
      case TagKind::Comment: return {};
      case TagKind::Escaped:
      case TagKind::Raw: {
        auto c = whole_call(tok);
        if (!c) return error::unexpected(std::move(c).error());
        target().body.push_back(Output{std::move(*c), tok.kind == TagKind::Escaped});
        return {};
      }
      case TagKind::Open:
      case TagKind::InvertedOpen: return open_block(tok);
      case TagKind::RawBlock: {
        auto c = whole_call(tok);
        if (!c) return error::unexpected(std::move(c).error());
        auto block = std::make_unique<Block>();
        block->call = std::move(*c);
        block->mark = tok.mark;
        if (!tok.raw_body.empty()) block->program.body.push_back(Text{std::move(tok.raw_body), tok.mark});
        target().body.push_back(std::move(block));
        return {};
      }
      case TagKind::InlineOpen: return open_inline(tok);
      case TagKind::Else: return else_tag(tok);
      case TagKind::Close: return close(tok);
      case TagKind::Partial: return partial(tok);
    }
    return {};
  }

  Status check_depth(Mark mark) {
    if (stack_.size() + 1 > limits_.max_nesting) {
      return error::unexpected(TemplateError{fmt::format("blocks nested deeper than {}", limits_.max_nesting), mark});
    }
    return {};
  }

  Status open_block(const Token& tok) {
    if (auto r = check_depth(tok.mark); !r) return r;
    auto c = whole_call(tok);
    if (!c) return error::unexpected(std::move(c).error());
    auto block = std::make_unique<Block>();
    block->inverted = tok.kind == TagKind::InvertedOpen;
    block->mark = tok.mark;
    OpenEntry e;
    e.name = c->head_text();
    e.mark = tok.mark;
    block->call = std::move(*c);
    e.tail = block.get();
    e.target = &block->program;
    target().body.push_back(std::move(block));
    stack_.push_back(std::move(e));
    return {};
  }

  Status open_inline(const Token& tok) {
    if (auto r = check_depth(tok.mark); !r) return r;
    if (tok.expr.size() != 2 || tok.expr[0].kind != K::Id || tok.expr[1].kind != K::String) {
      if (!tok.expr.empty() && tok.expr[0].kind == K::Id && tok.expr[0].text != "inline") {
        return error::unexpected(TemplateError{fmt::format("unknown decorator `{}`", tok.expr[0].text), tok.mark});
      }
      return error::unexpected(TemplateError{std::string(kInlineName), tok.mark});
    }
    if (tok.expr[0].text != "inline") {
      return error::unexpected(TemplateError{fmt::format("unknown decorator `{}`", tok.expr[0].text), tok.mark});
    }
    OpenEntry e;
    e.inline_partial = true;
    e.name = "inline";
    e.mark = tok.mark;
    e.parent = &target();
    e.partial.name = tok.expr[1].text;
    e.partial.program = std::make_unique<Program>();
    e.target = e.partial.program.get();
    stack_.push_back(std::move(e));
    return {};
  }

  Status else_tag(const Token& tok) {
    if (stack_.empty()) return error::unexpected(TemplateError{std::string(kElseOutsideBlock), tok.mark});
    OpenEntry& e = stack_.back();
    if (e.inline_partial) return error::unexpected(TemplateError{std::string(kElseInInline), tok.mark});
    if (e.in_inverse) return error::unexpected(TemplateError{std::string(kSecondElse), tok.mark});
    e.tail->inverse = std::make_unique<Program>();
    if (tok.expr.empty()) {
      e.in_inverse = true;
      e.target = e.tail->inverse.get();
      return {};
    }
    // "{{else if x}}": the inverse holds one block, which takes the rest of
    // the chain and shares the outer block's close tag.
    auto c = whole_call(tok);
    if (!c) return error::unexpected(std::move(c).error());
    auto link = std::make_unique<Block>();
    link->call = std::move(*c);
    link->mark = tok.mark;
    Block* next = link.get();
    e.tail->inverse->body.push_back(std::move(link));
    e.tail = next;
    e.target = &next->program;
    return {};
  }

  Status close(const Token& tok) {
    std::string name;
    if (!tok.expr.empty()) {
      ExprParser p(tok.expr, tok.mark, limits_);
      auto path = p.path();
      if (!path || !p.done()) {
        return error::unexpected(TemplateError{"unmatched block: a close tag needs the block's name", tok.mark});
      }
      name = std::get<PathExpr>(path->node).original;
    }
    if (stack_.empty()) {
      return error::unexpected(
          TemplateError{fmt::format("unmatched block: `{{{{/{}}}}}` closes nothing", name), tok.mark});
    }
    OpenEntry& e = stack_.back();
    if (name != e.name) {
      return error::unexpected(TemplateError{
          fmt::format("unmatched block: `{{{{/{}}}}}` does not close `{{{{#{}}}}}` from line {} column {}", name,
                      e.name, e.mark.line, e.mark.column),
          tok.mark});
    }
    OpenEntry done = std::move(e);
    stack_.pop_back();
    if (done.inline_partial) done.parent->inlines.push_back(std::move(done.partial));
    return {};
  }

  Status partial(const Token& tok) {
    if (tok.expr.empty()) return error::unexpected(TemplateError{std::string(kEmptyTag), tok.mark});
    PartialCall call;
    call.mark = tok.mark;
    call.indent = tok.indent;
    ExprParser p(tok.expr, tok.mark, limits_);
    // A bare name stands for itself, not for a value of the context.
    auto name = tok.expr[0].kind == K::Open ? p.param(0) : p.head();
    if (!name) return error::unexpected(std::move(name).error());
    call.name = std::move(*name);
    Call args;
    if (auto r = p.arguments(args, 0); !r) return error::unexpected(std::move(r).error());
    if (!p.done()) return error::unexpected(TemplateError{std::string(kUnexpectedClose), tok.mark});
    if (args.params.size() > 1) return error::unexpected(TemplateError{std::string(kPartialParams), tok.mark});
    if (!args.params.empty()) call.context = std::move(args.params[0]);
    call.hash = std::move(args.hash);
    target().body.push_back(std::move(call));
    return {};
  }

  const Limits& limits_;
  Template tmpl_;
  std::vector<OpenEntry> stack_;
};

}  // namespace

std::string Call::head_text() const {
  if (const auto* p = std::get_if<PathExpr>(&head.node)) return p->original;
  if (const auto* v = std::get_if<Value>(&head.node)) {
    switch (v->kind) {
      case ValueKind::String: return v->text;
      case ValueKind::Bool: return v->boolean ? "true" : "false";
      case ValueKind::Null: return "null";
      case ValueKind::Unsigned: return std::to_string(v->unsigned_value);
      case ValueKind::Signed: return std::to_string(v->signed_value);
      case ValueKind::Float: return fmt::format("{}", v->float_value);
      default: break;
    }
  }
  return {};
}

TemplateResult<Template> compile(std::string_view text, const Limits& limits) {
  auto tokens = tokenize(text);
  if (!tokens) return error::unexpected(std::move(tokens).error());
  apply_whitespace_control(*tokens);
  return TreeBuilder(limits).run(*tokens);
}

}  // namespace brindle::utils::templating

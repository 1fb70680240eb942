// Splitting a template into texts and tags, and a tag's expression into
// tokens.
#include <fmt/format.h>

#include "utils/template/syntax.hpp"

namespace brindle::utils::templating {
namespace {

constexpr std::string_view kUnclosedTag = "unclosed tag";
constexpr std::string_view kUnclosedComment = "unclosed comment";
constexpr std::string_view kPartialBlock = "partial blocks `{{#>` are not supported";
constexpr std::string_view kDecorator = "only the `{{#*inline}}` decorator is supported";
constexpr std::string_view kRawBlockName = "a raw block needs a helper name";

bool is_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; }

bool is_id_char(char c) {
  if (is_space(c)) return false;
  switch (c) {
    case '!': case '"': case '#': case '%': case '&': case '\'': case '(': case ')': case '*': case '+':
    case ',': case '.': case '/': case ';': case '<': case '=': case '>': case '@': case '[': case '\\':
    case ']': case '^': case '`': case '{': case '|': case '}': case '~':
      return false;
    default:
      return true;
  }
}

// What may follow a literal for it to be one ("1}}", "true)").
bool literal_end(std::string_view s, std::size_t p) {
  return p >= s.size() || s[p] == '~' || s[p] == '}' || s[p] == ')' || is_space(s[p]);
}

// What may follow a lone "." for it to mean the current context.
bool dot_end(std::string_view s, std::size_t p) {
  return literal_end(s, p) || s[p] == '=' || s[p] == '/' || s[p] == '.' || s[p] == '|';
}

class Lexer {
 public:
  explicit Lexer(std::string_view text) : s_(text) {}

  TemplateResult<std::vector<Token>> run() {
    std::string pending;
    std::size_t pending_start = 0;
    std::size_t pos = 0;
    auto flush = [&] {
      if (pending.empty()) return;
      Token t;
      t.is_text = true;
      t.mark = mark_at(pending_start);
      t.original = pending;
      t.value = std::move(pending);
      pending.clear();
      tokens_.push_back(std::move(t));
    };
    while (pos < s_.size()) {
      std::size_t open = s_.find("{{", pos);
      if (open == std::string_view::npos) {
        if (pending.empty()) pending_start = pos;
        pending.append(s_.substr(pos));
        break;
      }
      bool escaped = open > pos && s_[open - 1] == '\\';
      bool doubled = escaped && open - 1 > pos && s_[open - 2] == '\\';
      if (escaped && !doubled) {
        // "\{{" is text; the escaped braces do not open a tag.
        if (pending.empty()) pending_start = pos;
        pending.append(s_.substr(pos, open - 1 - pos));
        pending.append("{{");
        pos = open + 2;
        continue;
      }
      if (pending.empty()) pending_start = pos;
      // "\\{{": one backslash stays, the tag opens.
      pending.append(s_.substr(pos, open - pos - (escaped ? 1 : 0)));
      flush();
      auto next = tag(open);
      if (!next) return error::unexpected(std::move(next).error());
      pos = *next;
    }
    flush();
    return std::move(tokens_);
  }

 private:
  Mark mark_at(std::size_t pos) {
    while (scan_ < pos) {
      if (s_[scan_] == '\n') {
        ++line_;
        line_start_ = scan_ + 1;
      }
      ++scan_;
    }
    return Mark{line_, static_cast<std::uint32_t>(pos - line_start_ + 1)};
  }

  bool at(std::size_t p, std::string_view what) const { return s_.substr(std::min(p, s_.size())).starts_with(what); }

  TemplateError fail(std::string_view reason, Mark mark) const { return TemplateError{std::string(reason), mark}; }

  // Reads the tag opening at `open`; returns the position after it.
  TemplateResult<std::size_t> tag(std::size_t open) {
    Token t;
    t.mark = mark_at(open);
    if (at(open, "{{{{")) return raw_block(open, std::move(t));
    std::size_t p = open + 2;
    if (at(p, "~")) {
      t.strip_open = true;
      ++p;
    }
    if (at(p, "!")) return comment(p + 1, std::move(t));
    bool triple = false;
    if (at(p, "{")) {
      triple = true;
      t.kind = TagKind::Raw;
      ++p;
    } else if (at(p, "#>")) {
      return error::unexpected(fail(kPartialBlock, t.mark));
    } else if (at(p, "#*")) {
      t.kind = TagKind::InlineOpen;
      p += 2;
    } else if (at(p, "#")) {
      t.kind = TagKind::Open;
      ++p;
    } else if (at(p, "/")) {
      t.kind = TagKind::Close;
      ++p;
    } else if (at(p, "^")) {
      t.kind = TagKind::InvertedOpen;
      ++p;
    } else if (at(p, ">")) {
      t.kind = TagKind::Partial;
      ++p;
    } else if (at(p, "&")) {
      t.kind = TagKind::Raw;
      ++p;
    } else if (at(p, "*")) {
      return error::unexpected(fail(kDecorator, t.mark));
    }
    auto end = expression(p, triple, t);
    if (!end) return end;
    if (t.kind == TagKind::InvertedOpen && t.expr.empty()) t.kind = TagKind::Else;
    if (t.kind == TagKind::Escaped && !t.expr.empty() && t.expr[0].kind == ExprToken::Kind::Id &&
        t.expr[0].text == "else") {
      t.kind = TagKind::Else;
      t.expr.erase(t.expr.begin());
    }
    tokens_.push_back(std::move(t));
    return end;
  }

  TemplateResult<std::size_t> comment(std::size_t p, Token t) {
    t.kind = TagKind::Comment;
    bool long_form = at(p, "--");
    std::string_view closer = long_form ? "--" : "";
    for (std::size_t q = p + (long_form ? 2 : 0); q < s_.size(); ++q) {
      if (!at(q, closer)) continue;
      std::size_t r = q + closer.size();
      bool strip = at(r, "~");
      if (at(r + (strip ? 1 : 0), "}}")) {
        t.strip_close = strip;
        tokens_.push_back(std::move(t));
        return r + (strip ? 1 : 0) + 2;
      }
    }
    return error::unexpected(fail(kUnclosedComment, t.mark));
  }

  TemplateResult<std::size_t> raw_block(std::size_t open, Token t) {
    t.kind = TagKind::RawBlock;
    auto end = expression(open + 4, false, t, "}}}}");
    if (!end) return end;
    if (t.expr.empty() || t.expr[0].kind != ExprToken::Kind::Id) return error::unexpected(fail(kRawBlockName, t.mark));
    std::string closer = fmt::format("{{{{{{{{/{}}}}}}}}}", t.expr[0].text);
    std::size_t close = s_.find(closer, *end);
    if (close == std::string_view::npos) {
      return error::unexpected(
          fail(fmt::format("unclosed raw block `{{{{{{{{{}}}}}}}}}`", t.expr[0].text), t.mark));
    }
    t.raw_body = std::string(s_.substr(*end, close - *end));
    tokens_.push_back(std::move(t));
    return close + closer.size();
  }

  // Tokens up to the tag's closing braces; returns the position after them.
  TemplateResult<std::size_t> expression(std::size_t p, bool triple, Token& t, std::string_view closer = "}}") {
    using K = ExprToken::Kind;
    auto push = [&](K kind, std::size_t from, std::string text) {
      t.expr.push_back(ExprToken{kind, std::move(text), mark_at(from)});
    };
    while (true) {
      while (p < s_.size() && is_space(s_[p])) ++p;
      if (p >= s_.size()) return error::unexpected(fail(kUnclosedTag, t.mark));
      std::string_view end = triple ? "}" : "";
      if (at(p, end) && (at(p + end.size(), closer) || at(p + end.size(), "~}}"))) {
        std::size_t q = p + end.size();
        if (closer == "}}" && at(q, "~")) {
          t.strip_close = true;
          ++q;
        }
        if (at(q, closer)) return q + closer.size();
      }
      char c = s_[p];
      std::size_t from = p;
      switch (c) {
        case '(': push(K::Open, from, "("); ++p; continue;
        case ')': push(K::Close, from, ")"); ++p; continue;
        case '=': push(K::Equals, from, "="); ++p; continue;
        case '@': push(K::At, from, "@"); ++p; continue;
        case '/': push(K::Sep, from, "/"); ++p; continue;
        case '.':
          if (at(p, "..")) {
            push(K::Id, from, "..");
            p += 2;
          } else if (dot_end(s_, p + 1)) {
            push(K::Id, from, ".");
            ++p;
          } else {
            push(K::Sep, from, ".");
            ++p;
          }
          continue;
        case '[': {
          std::size_t close = s_.find(']', p + 1);
          if (close == std::string_view::npos) return error::unexpected(fail(kUnclosedTag, t.mark));
          push(K::Segment, from, std::string(s_.substr(p + 1, close - p - 1)));
          p = close + 1;
          continue;
        }
        case '"':
        case '\'': {
          std::string text;
          std::size_t q = p + 1;
          for (; q < s_.size() && s_[q] != c; ++q) {
            if (s_[q] == '\\' && q + 1 < s_.size() && s_[q + 1] == c) ++q;
            text.push_back(s_[q]);
          }
          if (q >= s_.size()) return error::unexpected(fail(kUnclosedTag, t.mark));
          push(K::String, from, std::move(text));
          p = q + 1;
          continue;
        }
        default: break;
      }
      if (std::size_t n = number_length(p); n > 0) {
        push(K::Number, from, std::string(s_.substr(p, n)));
        p += n;
        continue;
      }
      std::size_t q = p;
      while (q < s_.size() && is_id_char(s_[q])) ++q;
      if (q == p) {
        // "{{name}" and the like: the tag lacks its closing braces.
        if (c == '}') return error::unexpected(fail(kUnclosedTag, t.mark));
        return error::unexpected(fail(fmt::format("unexpected character `{}` in tag", c), mark_at(p)));
      }
      std::string word(s_.substr(p, q - p));
      K kind = K::Id;
      if (literal_end(s_, q)) {
        if (word == "true") kind = K::True;
        else if (word == "false") kind = K::False;
        else if (word == "null") kind = K::Null;
        else if (word == "undefined") kind = K::Undefined;
      }
      push(kind, from, std::move(word));
      p = q;
    }
  }

  // Length of a number literal at p, 0 when there is none.
  std::size_t number_length(std::size_t p) const {
    std::size_t q = p;
    if (q < s_.size() && s_[q] == '-') ++q;
    auto digits = [&] {
      std::size_t start = q;
      while (q < s_.size() && s_[q] >= '0' && s_[q] <= '9') ++q;
      return q > start;
    };
    if (!digits()) return 0;
    if (q + 1 < s_.size() && s_[q] == '.' && s_[q + 1] >= '0' && s_[q + 1] <= '9') {
      ++q;
      digits();
    }
    return literal_end(s_, q) ? q - p : 0;
  }

  std::string_view s_;
  std::vector<Token> tokens_;
  std::size_t scan_ = 0;
  std::size_t line_start_ = 0;
  std::uint32_t line_ = 1;
};

}  // namespace

TemplateResult<std::vector<Token>> tokenize(std::string_view text) { return Lexer(text).run(); }

}  // namespace brindle::utils::templating

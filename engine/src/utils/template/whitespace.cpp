// White space control on the token list: `~` strips every blank on its
// side; a tag that stands alone on its line removes that line. The tests
// look at the texts as written, so one strip never hides another tag's
// line from it.
#include "utils/template/syntax.hpp"

namespace brindle::utils::templating {
namespace {

bool is_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; }
bool is_blank(char c) { return c == ' ' || c == '\t'; }

bool all_space(std::string_view s) {
  for (char c : s) {
    if (!is_space(c)) return false;
  }
  return true;
}

bool standalone_kind(TagKind kind) {
  switch (kind) {
    case TagKind::Comment:
    case TagKind::Open:
    case TagKind::InvertedOpen:
    case TagKind::InlineOpen:
    case TagKind::Else:
    case TagKind::Close:
    case TagKind::Partial:
      return true;
    default:
      return false;
  }
}

// The text before tag i ends its line's content: only blanks since the last
// line break, or since the template's start.
bool line_start_before(const std::vector<Token>& t, std::size_t i) {
  if (i == 0) return true;
  const Token& prev = t[i - 1];
  if (!prev.is_text) return false;
  std::size_t nl = prev.original.rfind('\n');
  if (nl == std::string::npos) return i - 1 == 0 && all_space(prev.original);
  return all_space(std::string_view(prev.original).substr(nl + 1));
}

// The text after tag i has only blanks up to its first line break, or up to
// the template's end.
bool line_end_after(const std::vector<Token>& t, std::size_t i) {
  if (i + 1 == t.size()) return true;
  const Token& next = t[i + 1];
  if (!next.is_text) return false;
  std::size_t nl = next.original.find('\n');
  if (nl == std::string::npos) return i + 2 == t.size() && all_space(next.original);
  return all_space(std::string_view(next.original).substr(0, nl));
}

// Cuts the start of the text after tag i: all white space, or (for a
// standalone line) the blanks and one line break.
void omit_right(std::vector<Token>& t, std::size_t i, bool all) {
  if (i + 1 >= t.size() || !t[i + 1].is_text) return;
  Token& next = t[i + 1];
  if (!all && next.right_stripped) return;
  std::string& v = next.value;
  std::size_t n = 0;
  if (all) {
    while (n < v.size() && is_space(v[n])) ++n;
  } else {
    while (n < v.size() && is_blank(v[n])) ++n;
    if (n < v.size() && v[n] == '\r') ++n;
    if (n < v.size() && v[n] == '\n') ++n;
  }
  if (n > 0) {
    v.erase(0, n);
    next.right_stripped = true;
  }
}

// Cuts the end of the text before tag i; returns what was cut.
std::string omit_left(std::vector<Token>& t, std::size_t i, bool all) {
  if (i == 0 || !t[i - 1].is_text) return {};
  Token& prev = t[i - 1];
  if (!all && prev.left_stripped) return {};
  std::string& v = prev.value;
  std::size_t n = v.size();
  while (n > 0 && (all ? is_space(v[n - 1]) : is_blank(v[n - 1]))) --n;
  std::string cut = v.substr(n);
  if (!cut.empty()) {
    v.erase(n);
    prev.left_stripped = true;
  }
  return cut;
}

}  // namespace

void apply_whitespace_control(std::vector<Token>& tokens) {
  for (std::size_t i = 0; i < tokens.size(); ++i) {
    if (tokens[i].is_text) continue;
    if (tokens[i].strip_open) omit_left(tokens, i, true);
    if (tokens[i].strip_close) omit_right(tokens, i, true);
  }
  for (std::size_t i = 0; i < tokens.size(); ++i) {
    Token& tag = tokens[i];
    if (tag.is_text || !standalone_kind(tag.kind)) continue;
    if (!line_start_before(tokens, i) || !line_end_after(tokens, i)) continue;
    omit_right(tokens, i, false);
    std::string cut = omit_left(tokens, i, false);
    if (tag.kind == TagKind::Partial) tag.indent = std::move(cut);
  }
}

}  // namespace brindle::utils::templating

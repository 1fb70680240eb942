/*
 * Compiles and matches the two kinds of glob, and resolves paths into the form path globs are
 * compared with. Patterns are tokenized once to validate them, then stored as text and tokenized
 * again at each match. A path glob compares its base literally, then walks the remaining
 * components, with one matcher for "**" and another inside a component. Paths must go through
 * resolve_path first, because matching looks at names alone and would not notice a symbolic link.
 */
#include "config/globs.hpp"

#include <limits.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>

#include <fmt/format.h>

namespace brindle::desktop::config {
namespace {

namespace fs = std::filesystem;

struct Token {
  enum class Kind { Literal, AnyOne, AnyRun, Class } kind = Kind::Literal;
  char literal = 0;
  // Class: inclusive ranges as pairs of bytes.
  std::string ranges;
  bool negated = false;

  // Bytes are compared unsigned, so ranges order correctly above 0x7F.
  bool matches(unsigned char c) const {
    switch (kind) {
      case Kind::Literal: return static_cast<unsigned char>(literal) == c;
      case Kind::AnyOne: return true;
      // A run consumes no single character here; match_tokens handles it before asking.
      case Kind::AnyRun: return false;
      case Kind::Class: {
        bool in = false;
        for (std::size_t i = 0; i + 1 < ranges.size(); i += 2) {
          if (c >= static_cast<unsigned char>(ranges[i]) && c <= static_cast<unsigned char>(ranges[i + 1])) in = true;
        }
        return in != negated;
      }
    }
    return false;
  }
};

Token kind_token(Token::Kind kind) {
  Token token;
  token.kind = kind;
  return token;
}

Token literal_token(char c) {
  Token token;
  token.literal = c;
  return token;
}

BrindleError bad_pattern(std::string_view pattern, std::string_view why) {
  return BrindleError::configuration(fmt::format("invalid glob pattern '{}': {}", pattern, why));
}

Result<std::vector<Token>> tokenize(std::string_view pattern) {
  std::vector<Token> tokens;
  for (std::size_t i = 0; i < pattern.size(); ++i) {
    char c = pattern[i];
    if (c == '\\') {
      if (++i == pattern.size()) return unexpected(bad_pattern(pattern, "it ends in an escape"));
      tokens.push_back(literal_token(pattern[i]));
    } else if (c == '*') {
      // A run of stars is one.
      if (tokens.empty() || tokens.back().kind != Token::Kind::AnyRun) tokens.push_back(kind_token(Token::Kind::AnyRun));
    } else if (c == '?') {
      tokens.push_back(kind_token(Token::Kind::AnyOne));
    } else if (c == '[') {
      Token token = kind_token(Token::Kind::Class);
      std::size_t j = i + 1;
      if (j < pattern.size() && (pattern[j] == '!' || pattern[j] == '^')) {
        token.negated = true;
        ++j;
      }
      bool closed = false;
      // A "]" in first place, also after "!" or "^", is a member: "[]a]" matches "]" or "a".
      for (bool first = true; j < pattern.size(); first = false) {
        char low = pattern[j];
        if (low == ']' && !first) {
          closed = true;
          break;
        }
        if (low == '\\' && j + 1 < pattern.size()) low = pattern[++j];
        char high = low;
        // "[a-c]" stores the pair a, c. In "[a-]" the "-" stands before the closing bracket, so it
        // is a member of its own, stored as a pair of equal bytes.
        if (j + 2 < pattern.size() && pattern[j + 1] == '-' && pattern[j + 2] != ']') {
          j += 2;
          high = pattern[j];
          if (high == '\\' && j + 1 < pattern.size()) high = pattern[++j];
        }
        token.ranges.push_back(low);
        token.ranges.push_back(high);
        ++j;
      }
      if (!closed) return unexpected(bad_pattern(pattern, "a character class is not closed"));
      tokens.push_back(std::move(token));
      // Leaves i on the closing bracket; the loop's increment steps past it.
      i = j;
    } else {
      tokens.push_back(literal_token(c));
    }
  }
  return tokens;
}

// Greedy with one point to go back to: the last star takes one more
// character each time the rest fails, so matching stays linear in practice
// and never explodes on many stars.
bool match_tokens(const std::vector<Token>& tokens, std::string_view text) {
  std::size_t t = 0, s = 0;
  std::size_t star = std::string_view::npos, star_text = 0;
  while (s < text.size()) {
    if (t < tokens.size() && tokens[t].kind == Token::Kind::AnyRun) {
      star = t++;
      star_text = s;
    } else if (t < tokens.size() && tokens[t].matches(static_cast<unsigned char>(text[s]))) {
      ++t;
      ++s;
    } else if (star != std::string_view::npos) {
      // "*ab" on "aab": the star first takes nothing, "a" matches, "b" fails on the second "a".
      // The star then takes one character and "ab" matches the rest.
      t = star + 1;
      s = ++star_text;
    } else {
      return false;
    }
  }
  while (t < tokens.size() && tokens[t].kind == Token::Kind::AnyRun) ++t;
  // With the text used up, leftover stars match nothing and anything else left means failure.
  return t == tokens.size();
}

// Empty components are dropped: "/a//b/" gives "a" and "b", and "/" gives none.
std::vector<std::string> split_components(std::string_view text) {
  std::vector<std::string> parts;
  std::size_t start = 0;
  while (start <= text.size()) {
    auto end = text.find('/', start);
    if (end == std::string_view::npos) end = text.size();
    if (end > start) parts.emplace_back(text.substr(start, end - start));
    start = end + 1;
  }
  return parts;
}

constexpr std::string_view kAnyDepth = "**";
constexpr std::string_view kPathTooLong = "longer than the system's path limit";
constexpr int kMaxLinks = 40;

bool match_components(const std::vector<std::string>& tail, std::size_t t, const std::vector<std::string>& parts,
                      std::size_t p) {
  if (t == tail.size()) return p == parts.size();
  if (tail[t] == kAnyDepth) {
    for (std::size_t skip = p; skip <= parts.size(); ++skip) {
      if (match_components(tail, t + 1, parts, skip)) return true;
    }
    return false;
  }
  if (p == parts.size()) return false;
  auto tokens = tokenize(tail[t]);
  return tokens && match_tokens(*tokens, parts[p]) && match_components(tail, t + 1, parts, p + 1);
}

}  // namespace

Result<TextGlob> TextGlob::compile(std::string_view pattern) {
  auto tokens = tokenize(pattern);
  if (!tokens) return unexpected(tokens.error());
  // The tokens served only as a check.
  TextGlob glob;
  glob.pattern_ = std::string(pattern);
  return glob;
}

bool TextGlob::matches(std::string_view text) const {
  auto tokens = tokenize(pattern_);
  return tokens && match_tokens(*tokens, text);
}

Result<PathGlob> PathGlob::compile(fs::path base, std::string_view tail) {
  if (!base.is_absolute()) return unexpected(bad_pattern(base.string(), "its directory is not absolute"));
  PathGlob glob;
  glob.base_ = split_components(base.lexically_normal().string());
  for (auto& part : split_components(tail)) {
    // A resolved path holds neither name, so such a pattern could not match one.
    if (part == "." || part == "..") return unexpected(bad_pattern(tail, "\".\" and \"..\" are not patterns"));
    // Without this, tokenize would read "a**" as "a*". "***" is refused as well.
    if (part != kAnyDepth && part.find(kAnyDepth) != std::string::npos) {
      return unexpected(bad_pattern(tail, "\"**\" must be a whole path component"));
    }
    // Splitting at "/" came first, so "[a/b]" fails here as the unclosed class "[a".
    if (auto tokens = tokenize(part); !tokens) return unexpected(bad_pattern(tail, tokens.error().message()));
    glob.tail_.push_back(std::move(part));
  }
  return glob;
}

bool PathGlob::matches(const fs::path& path) const {
  auto parts = split_components(path.string());
  // Guards the indexing below. Comparing whole components keeps base "/home/u" from matching
  // "/home/user".
  if (parts.size() < base_.size()) return false;
  for (std::size_t i = 0; i < base_.size(); ++i) {
    if (parts[i] != base_[i]) return false;
  }
  return match_components(tail_, 0, parts, base_.size());
}

Result<fs::path> resolve_path(std::string_view path) {
  auto refuse = [path](std::string_view why) {
    return unexpected(BrindleError::file_system(fs::path(std::string(path)), std::string(why)));
  };
  if (path.empty() || path.front() != '/') return refuse("not an absolute path");
  // lstat would stop at the NUL and examine another path than the one returned.
  if (path.find('\0') != std::string_view::npos) return refuse("holds a NUL byte");
  // The kernel refuses such a path too; judging one would cost time
  // quadratic in its length.
  if (path.size() >= PATH_MAX) return refuse(kPathTooLong);

  // Components still to walk, the next one last.
  auto pending = split_components(path);
  std::reverse(pending.begin(), pending.end());
  // The walked part ("/a/b"), which holds no link, and where each of its
  // components begins.
  std::string current;
  // For "/a/b" these are 0 and 2; ".." cuts back to 2, leaving "/a". At the root ".." changes
  // nothing.
  std::vector<std::size_t> starts;
  int links = 0;
  while (!pending.empty()) {
    std::string part = std::move(pending.back());
    pending.pop_back();
    if (part == ".") continue;
    if (part == "..") {
      // The walked part holds no link, so its parent is the real parent.
      if (!starts.empty()) {
        current.resize(starts.back());
        starts.pop_back();
      }
      continue;
    }
    starts.push_back(current.size());
    current += '/';
    current += part;
    // Checked again, as link targets can lengthen a path that passed at the start.
    if (current.size() >= PATH_MAX) return refuse(kPathTooLong);
    struct stat st {};
    if (::lstat(current.c_str(), &st) != 0 || !S_ISLNK(st.st_mode)) {
      // Missing (or not reachable): taken as written, as a file created
      // there would be.
      continue;
    }
    // Counted over the whole walk, so a loop of links ends at the 41st.
    if (++links > kMaxLinks) return refuse("too many levels of symbolic links");
    // Some links, such as those under /proc, report size 0, so those start with 256 bytes.
    std::string target(static_cast<std::size_t>(st.st_size > 0 ? st.st_size : 256), '\0');
    for (;;) {
      ssize_t n = ::readlink(current.c_str(), target.data(), target.size());
      if (n < 0) return refuse("a symbolic link cannot be read");
      // A full buffer may hold a cut target, so it is doubled and read again. A 6-byte target
      // first fills its 6 bytes, then fits in 12.
      if (static_cast<std::size_t>(n) < target.size()) {
        target.resize(static_cast<std::size_t>(n));
        break;
      }
      target.resize(target.size() * 2);
    }
    // Followed even when its target does not exist: a write through it
    // would land there.
    current.resize(starts.back());
    // The link's own name goes, so a relative target continues from the link's directory; an
    // absolute one restarts at the root.
    starts.pop_back();
    if (!target.empty() && target.front() == '/') {
      current.clear();
      starts.clear();
    }
    auto more = split_components(target);
    // The target's components come before the rest: "/a/l/x" with l pointing to "b/c" walks on
    // through b, c, x. They take the same loop, so links inside the target are followed too.
    pending.insert(pending.end(), more.rbegin(), more.rend());
  }
  return fs::path(current.empty() ? "/" : current);
}

}  // namespace brindle::desktop::config

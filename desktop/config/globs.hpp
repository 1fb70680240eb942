#pragma once
// The two glob matchers of the capability. Text globs (window and web-view
// labels, addresses): "*" matches any run of characters, "/" included, "?"
// one character, "[...]" a character class ("[!...]" its complement), "\"
// quotes the next character. Path globs: the same within one path
// component, and "**" as a whole component matches any number of
// components, none included, so "DIR/**" matches DIR itself. Matching is
// case-sensitive and byte-wise; "*" and "**" also match names that begin
// with a dot.
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "error/error.hpp"

namespace brindle::desktop::config {

class TextGlob {
 public:
  // Fails for an unclosed class or a trailing "\".
  static Result<TextGlob> compile(std::string_view pattern);
  bool matches(std::string_view text) const;
  const std::string& pattern() const { return pattern_; }

 private:
  std::string pattern_;
};

class PathGlob {
 public:
  // `base`: a literal absolute directory (never read as a pattern), already
  // resolved; `tail`: the pattern's components after it ("**", "*.txt").
  // Fails for a bad component ("." or "..", "**" inside a name, an unclosed
  // class).
  static Result<PathGlob> compile(std::filesystem::path base, std::string_view tail);
  // `path`: absolute and resolved (see resolve_path).
  bool matches(const std::filesystem::path& path) const;

 private:
  std::vector<std::string> base_;
  std::vector<std::string> tail_;
};

// What an absolute path names as the kernel walks it: "." and ".." removed
// and every symbolic link of the part that exists followed (also a link
// whose target does not exist yet); the rest is taken as written. Fails for
// a relative path, a NUL byte or a loop of links.
Result<std::filesystem::path> resolve_path(std::string_view path);

}  // namespace brindle::desktop::config

/*
 * Answers the page's path questions by working on text: a handler reads its arguments, passes them
 * to the path_* functions and returns the result as JSON. None of them checks that a path exists;
 * resolve and resolve_directory merely ask the process for its working directory or a base
 * directory to start from. The functions build on each other: the extension is taken from what
 * path_basename leaves, and the two resolving commands join first and normalize after. An argument
 * that cannot be read ends the call with the reader's error, before any path work.
 */
#include "commands/path.hpp"

#include <unistd.h>

#include <fmt/format.h>

#include "commands/base_directories.hpp"
#include "shell/command_args.hpp"
#include "utils/formats/json_writer.hpp"

namespace brindle::desktop::shell {
namespace {

// Stops at one character, so "/" and "//" both end as "/" and the root never shrinks to nothing.
// The result is a view into the caller's text.
std::string_view without_trailing_slashes(std::string_view path) {
  while (path.size() > 1 && path.back() == '/') path.remove_suffix(1);
  return path;
}

// Drops empty parts, so leading, doubled and trailing slashes leave no trace: "/a//b/" gives "a"
// and "b". The parts are views into `path` and must not outlive it.
std::vector<std::string_view> components(std::string_view path) {
  std::vector<std::string_view> out;
  std::size_t start = 0;
  while (start <= path.size()) {
    auto slash = path.find('/', start);
    auto part = path.substr(start, slash == std::string_view::npos ? std::string_view::npos : slash - start);
    if (!part.empty()) out.push_back(part);
    if (slash == std::string_view::npos) break;
    start = slash + 1;
  }
  return out;
}

// Falls back to "/" when getcwd fails, for instance because the directory was removed or its path
// does not fit the buffer, so callers always get an absolute start.
std::string working_directory() {
  std::string dir(4096, '\0');
  if (::getcwd(dir.data(), dir.size()) == nullptr) return "/";
  // getcwd ends its text with a zero byte; without the cut the padding behind it would become part
  // of the path.
  dir.resize(std::char_traits<char>::length(dir.c_str()));
  return dir;
}

CommandAnswer text_answer(std::string_view text) { return utils::json_quote(text); }

using PathFunction = CommandAnswer (*)(const CommandArgs&);

// The closure holds `function`, not the coroutine's frame, so the handler must still exist when
// its task runs.
CommandHandler pure(PathFunction function) {
  return [function](CommandCall call) -> runtime::Task<CommandAnswer> {
    CommandArgs args(call);
    co_return function(args);
  };
}

}  // namespace

std::string path_basename(std::string_view path, std::string_view ext) {
  path = without_trailing_slashes(path);
  if (path == "/") return "";
  auto slash = path.rfind('/');
  auto name = slash == std::string_view::npos ? path : path.substr(slash + 1);
  // The extension goes only when something is left before it: ".txt" less ".txt" stays ".txt". It
  // is compared as given, dot included, so "b.txt" less "txt" is "b.".
  if (!ext.empty() && name.size() > ext.size() && name.ends_with(ext)) name.remove_suffix(ext.size());
  return std::string(name);
}

std::string path_dirname(std::string_view path) {
  path = without_trailing_slashes(path);
  auto slash = path.rfind('/');
  if (slash == std::string_view::npos) return ".";
  // For "/a" the text before the slash is empty, which means the root; for "a//b" it is "a/",
  // which still has a slash to lose.
  auto parent = without_trailing_slashes(path.substr(0, slash));
  return parent.empty() ? "/" : std::string(parent);
}

std::string path_extname(std::string_view path) {
  auto name = path_basename(path, "");
  auto dot = name.rfind('.');
  // A final dot passes this test but leaves nothing behind it, so "a." gives "" as well;
  // "a.tar.gz" gives "gz".
  if (dot == std::string::npos || dot == 0) return "";
  return name.substr(dot + 1);
}

std::string path_join(const std::vector<std::string>& parts) {
  std::string out;
  for (const auto& part : parts) {
    // Skipped, so that an empty part adds no slash; with nothing but empty parts the result is "".
    if (part.empty()) continue;
    if (part.front() == '/' || out.empty()) {
      out = part;
    } else {
      if (out.back() != '/') out.push_back('/');
      out += part;
    }
  }
  return out;
}

std::string path_normalize(std::string_view path) {
  const bool absolute = path.starts_with('/');
  std::vector<std::string_view> kept;
  for (auto part : components(path)) {
    if (part == ".") continue;
    if (part == "..") {
      // A ".." takes back the last kept name, but never another "..": "a/../../b" becomes "../b".
      // Above the root there is nothing, so "/a/../../b" becomes "/b".
      if (!kept.empty() && kept.back() != "..") {
        kept.pop_back();
      } else if (!absolute) {
        kept.push_back(part);
      }
      continue;
    }
    kept.push_back(part);
  }
  std::string out = absolute ? "/" : "";
  for (std::size_t i = 0; i < kept.size(); ++i) {
    if (i > 0) out.push_back('/');
    out.append(kept[i]);
  }
  return out.empty() ? "." : out;
}

CommandTable path_commands(std::string identifier) {
  CommandTable table;
  table["plugin:path|basename"] = pure([](const CommandArgs& args) -> CommandAnswer {
    auto path = args.text("path");
    if (!path) return error::unexpected(std::move(path.error()));
    auto ext = args.optional_text("ext");
    if (!ext) return error::unexpected(std::move(ext.error()));
    return text_answer(path_basename(*path, ext->value_or("")));
  });
  table["plugin:path|dirname"] = pure([](const CommandArgs& args) -> CommandAnswer {
    auto path = args.text("path");
    if (!path) return error::unexpected(std::move(path.error()));
    return text_answer(path_dirname(*path));
  });
  table["plugin:path|extname"] = pure([](const CommandArgs& args) -> CommandAnswer {
    auto path = args.text("path");
    if (!path) return error::unexpected(std::move(path.error()));
    return text_answer(path_extname(*path));
  });
  table["plugin:path|is_absolute"] = pure([](const CommandArgs& args) -> CommandAnswer {
    auto path = args.text("path");
    if (!path) return error::unexpected(std::move(path.error()));
    return std::string(path->starts_with('/') ? "true" : "false");
  });
  table["plugin:path|join"] = pure([](const CommandArgs& args) -> CommandAnswer {
    auto paths = args.texts("paths");
    if (!paths) return error::unexpected(std::move(paths.error()));
    return text_answer(path_join(*paths));
  });
  table["plugin:path|normalize"] = pure([](const CommandArgs& args) -> CommandAnswer {
    auto path = args.text("path");
    if (!path) return error::unexpected(std::move(path.error()));
    return text_answer(path_normalize(*path));
  });
  table["plugin:path|resolve"] = pure([](const CommandArgs& args) -> CommandAnswer {
    auto paths = args.texts("paths");
    if (!paths) return error::unexpected(std::move(paths.error()));
    // Put first, so that an absolute part further on replaces it. From "/w", the parts "a" and
    // "../b" join to "/w/a/../b" and end as "/w/b".
    paths->insert(paths->begin(), working_directory());
    return text_answer(path_normalize(path_join(*paths)));
  });
  table["plugin:path|resolve_directory"] = [identifier](CommandCall call) -> runtime::Task<CommandAnswer> {
    CommandArgs args(call);
    auto name = args.text("directory");
    if (!name) co_return error::unexpected(std::move(name.error()));
    auto path = args.optional_text("path");
    if (!path) co_return error::unexpected(std::move(path.error()));
    // A name that is no base directory and a known one that has no place on this system get
    // different errors, so this test comes before the look-up.
    if (!is_base_directory(*name)) co_return error::unexpected(fmt::format(kUnknownBaseDirectory, *name));
    auto dir = base_directory(*name, identifier, config::environment_value);
    if (!dir) co_return error::unexpected(fmt::format(kUnresolvedBaseDirectory, *name));
    if (!path->has_value() || (*path)->empty()) co_return text_answer(dir->string());
    // Lexical: a relative path stays below the directory only as far as
    // its ".." let it, which the file-system scope judges again.
    co_return text_answer(path_normalize(path_join({dir->string(), **path})));
  };
  return table;
}

}  // namespace brindle::desktop::shell

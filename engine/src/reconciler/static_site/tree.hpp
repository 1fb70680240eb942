#pragma once
// The unpacked tree of a static site as its two file services see it: its
// real root, what a path names, and reads of files whose real path lies
// inside the tree (links are followed, never out of it).
#include <sys/stat.h>

#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include "runtime/asio.hpp"

namespace brindle::reconciler {

struct SiteTree {
  std::filesystem::path dir;
  std::filesystem::path real_dir;
  std::filesystem::path root_index;
};

std::shared_ptr<const SiteTree> make_site_tree(std::filesystem::path dir, std::filesystem::path root_index);

enum class FileKind { Missing, File, Directory, Other };
// Links followed; `out` gets the status when given.
FileKind kind_of(const std::filesystem::path& path, struct stat* out = nullptr);

// A whole file, read on the calling thread.
std::optional<std::string> read_bytes(const std::filesystem::path& path);
// A regular file inside the tree, read on the blocking pool; nothing when it
// is missing, not regular, outside the tree or unreadable.
runtime::Task<std::optional<std::string>> read_inside(std::shared_ptr<const SiteTree> site, std::filesystem::path path);
// The same, and valid UTF-8.
runtime::Task<std::optional<std::string>> read_utf8_inside(std::shared_ptr<const SiteTree> site,
                                                           std::filesystem::path path);

}  // namespace brindle::reconciler

#pragma once
// The unpacked tree of a static site as its two file services see it: its
// real root and what a path names (links followed); and the rule that a real
// path lies inside a tree, which a binary service's start follows too.
#include <sys/stat.h>

#include <filesystem>
#include <memory>
#include <optional>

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

// The real path of `candidate` when it exists and lies inside `real_root`
// (itself a real path); links are followed.
std::optional<std::filesystem::path> resolve_inside(const std::filesystem::path& real_root,
                                                    const std::filesystem::path& candidate);

}  // namespace brindle::reconciler

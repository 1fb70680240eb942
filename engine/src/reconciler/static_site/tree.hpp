#pragma once
// The unpacked tree of a static site as its two file services see it: its
// real root and what a path names (links followed).
#include <sys/stat.h>

#include <filesystem>
#include <memory>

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

}  // namespace brindle::reconciler

#include "reconciler/static_site/tree.hpp"

#include <system_error>

namespace brindle::reconciler {

namespace fs = std::filesystem;

std::shared_ptr<const SiteTree> make_site_tree(fs::path dir, fs::path root_index) {
  std::error_code ec;
  fs::path real = fs::canonical(dir, ec);
  // A tree that cannot be resolved now serves nothing: no real path lies
  // inside a root that is not a real path itself.
  if (ec) real = fs::path("/nonexistent-site-root") / dir.relative_path();
  return std::make_shared<const SiteTree>(SiteTree{std::move(dir), std::move(real), std::move(root_index)});
}

FileKind kind_of(const fs::path& path, struct stat* out) {
  struct stat st{};
  if (::stat(path.c_str(), &st) != 0) return FileKind::Missing;
  if (out) *out = st;
  if (S_ISREG(st.st_mode)) return FileKind::File;
  if (S_ISDIR(st.st_mode)) return FileKind::Directory;
  return FileKind::Other;
}

std::optional<fs::path> resolve_inside(const fs::path& real_root, const fs::path& candidate) {
  std::error_code ec;
  fs::path real = fs::canonical(candidate, ec);
  if (ec) return std::nullopt;
  const std::string& r = real.native();
  const std::string& root = real_root.native();
  if (r == root) return real;
  if (!r.starts_with(root)) return std::nullopt;
  if (root.ends_with('/') || r[root.size()] == '/') return real;
  return std::nullopt;
}

}  // namespace brindle::reconciler

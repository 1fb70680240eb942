#include "reconciler/static_site/tree.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <system_error>

#include "reconciler/static_site/files.hpp"
#include "runtime/runtime.hpp"
#include "utils/os/unique_fd.hpp"
#include "utils/text/text.hpp"

namespace brindle::reconciler {

namespace fs = std::filesystem;

std::optional<std::string> read_bytes(const fs::path& path) {
  utils::os::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd) return std::nullopt;
  std::string out;
  std::array<char, 64 * 1024> buf{};
  for (;;) {
    const ssize_t n = ::read(fd.get(), buf.data(), buf.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::nullopt;
    }
    if (n == 0) return out;
    out.append(buf.data(), static_cast<std::size_t>(n));
  }
}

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

runtime::Task<std::optional<std::string>> read_inside(std::shared_ptr<const SiteTree> site, fs::path path) {
  auto real = resolve_inside(site->real_dir, path);
  if (!real) co_return std::nullopt;
  fs::path file = std::move(*real);
  if (kind_of(file) != FileKind::File) co_return std::nullopt;
  auto read = [file] { return read_bytes(file); };
  co_return co_await runtime::run_blocking(read);
}

runtime::Task<std::optional<std::string>> read_utf8_inside(std::shared_ptr<const SiteTree> site, fs::path path) {
  auto bytes = co_await read_inside(std::move(site), std::move(path));
  if (!bytes || !utils::is_valid_utf8(*bytes)) co_return std::nullopt;
  co_return bytes;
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

#include "utils/archive/archive.hpp"

#include <fcntl.h>
#include <locale.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdint>
#include <deque>
#include <iterator>
#include <memory>
#include <optional>
#include <string>
#include <system_error>
#include <utility>
#include <vector>

#include "utils/archive/archive_library.hpp"
#include "utils/log/log.hpp"
#include "utils/os/unique_fd.hpp"
#include "utils/text/text.hpp"

namespace brindle::reconciler {

namespace fs = std::filesystem;
using error::IoError;

namespace {

constexpr std::string_view kLogTarget = "brindle::reconciler::controller";

// A failure text of the unpacking, as the download task records it.
using Unpacked = error::Expected<void, std::string>;

std::string io_text(const std::error_code& code) { return IoError{code, {}}.to_string(); }

std::string create_directory_failed(const std::error_code& code) {
  return fmt::format("Failed to create extraction directory: {}", io_text(code));
}

// What differs between the formats: the failure texts, and what happens to an
// entry that would leave the tree.
struct FormatRules {
  ArchiveFormat format;
  std::string_view open_failed;     // format text taking the reader's error
  std::string_view extract_failed;  // likewise
  bool skip_unsafe;                 // tar skips such an entry, ZIP fails the whole extraction
  bool inner_dotdot;                // ZIP resolves "a/../b"; tar skips any ".." component
  bool keep_mtime;
};

constexpr FormatRules kTarGzRules{.format = ArchiveFormat::TarGz,
                                  .open_failed = "Failed to extract tar.gz: {}",
                                  .extract_failed = "Failed to extract tar.gz: {}",
                                  .skip_unsafe = true,
                                  .inner_dotdot = false,
                                  .keep_mtime = true};
constexpr FormatRules kTarRules{.format = ArchiveFormat::Tar,
                                .open_failed = "Failed to extract tar: {}",
                                .extract_failed = "Failed to extract tar: {}",
                                .skip_unsafe = true,
                                .inner_dotdot = false,
                                .keep_mtime = true};
constexpr FormatRules kZipRules{.format = ArchiveFormat::Zip,
                                .open_failed = "Failed to open zip: {}",
                                .extract_failed = "Failed to extract zip: {}",
                                .skip_unsafe = false,
                                .inner_dotdot = true,
                                .keep_mtime = false};

std::string failure(std::string_view pattern, std::string_view detail) {
  return fmt::format(fmt::runtime(pattern), detail);
}

std::string entry_leaves_tree(std::string_view path) {
  return fmt::format("Entry '{}' leads outside the extraction directory", utils::utf8_lossy(path));
}
std::string link_leaves_tree(std::string_view path, std::string_view target) {
  return fmt::format("Link '{}' -> '{}' leads outside the extraction directory", utils::utf8_lossy(path),
                     utils::utf8_lossy(target));
}
std::string link_target_missing(std::string_view path, std::string_view target) {
  return fmt::format("Hard link '{}' -> '{}' names no file unpacked before it", utils::utf8_lossy(path),
                     utils::utf8_lossy(target));
}
std::string not_a_plain_entry(std::string_view path) {
  return fmt::format("Entry '{}' is not a file, directory or link", utils::utf8_lossy(path));
}

void log_skipped(std::string_view reason) { log::warn(kLogTarget, "Skipped archive entry: {}", reason); }

// What an unpacking leaves free on the file system it writes to, so that an
// archive that expands beyond the disk (a zip bomb) fails alone instead of
// taking the space the engine's database and logs, and the rest of the
// machine, live on. 5 % as ext4 reserves for root by default, so a small
// disk keeps the share its owner already counts on; at most 1 GiB, so a
// large disk still takes any archive that fits with room to spare. Inodes
// likewise: 5 %, at most 65536 (1 GiB's worth at ext4's one per 16 KiB).
constexpr std::uint64_t kReservePercent = 5;
constexpr std::uint64_t kReserveBytesCap = 1ULL << 30;
constexpr std::uint64_t kReserveInodesCap = 65536;

// "409.6 KiB", "1.0 GiB".
std::string byte_size_text(std::uint64_t bytes) {
  constexpr std::string_view kUnits[] = {"bytes", "KiB", "MiB", "GiB", "TiB"};
  if (bytes < 1024) return fmt::format("{} bytes", bytes);
  double value = static_cast<double>(bytes);
  std::size_t unit = 0;
  while (value >= 1024 && unit + 1 < std::size(kUnits)) {
    value /= 1024;
    ++unit;
  }
  return fmt::format("{:.1f} {}", value, kUnits[unit]);
}

std::string space_reserve_reached(std::uint64_t reserve) {
  return fmt::format("unpacking would leave less than {} free on its file system", byte_size_text(reserve));
}
std::string inode_reserve_reached(std::uint64_t reserve) {
  return fmt::format("unpacking would leave fewer than {} free inodes on its file system", reserve);
}

// Asked before each entry and each block written, from the file system's
// own figures at that moment (other writers included).
class FreeSpaceReserve {
 public:
  explicit FreeSpaceReserve(fs::path dir) : dir_(std::move(dir)) {}

  // The failure text when `bytes` more (and `inodes` more) would go below
  // the reserve. A file system that cannot say lets the write decide.
  std::optional<std::string> exceeded_by(std::uint64_t bytes, std::uint64_t inodes) const {
    struct statvfs fs_info {};
    if (::statvfs(dir_.c_str(), &fs_info) != 0) return std::nullopt;
    const std::uint64_t unit = fs_info.f_frsize ? fs_info.f_frsize : fs_info.f_bsize;
    const std::uint64_t reserve_bytes =
        std::min<std::uint64_t>(fs_info.f_blocks * unit / 100 * kReservePercent, kReserveBytesCap);
    const std::uint64_t free_bytes = static_cast<std::uint64_t>(fs_info.f_bavail) * unit;
    if (free_bytes < reserve_bytes || free_bytes - reserve_bytes < bytes) return space_reserve_reached(reserve_bytes);
    // Some file systems (btrfs) have no inode table to run out of and say 0.
    if (inodes > 0 && fs_info.f_files > 0) {
      const std::uint64_t reserve_inodes =
          std::min<std::uint64_t>(fs_info.f_files / 100 * kReservePercent, kReserveInodesCap);
      if (fs_info.f_favail < reserve_inodes || fs_info.f_favail - reserve_inodes < inodes) {
        return inode_reserve_reached(reserve_inodes);
      }
    }
    return std::nullopt;
  }

 private:
  fs::path dir_;
};

// libarchive converts entry names from UTF-8 (pax, flagged ZIP names) to
// the current locale's charset, and in the C locale, where the engine runs,
// every non-ASCII name fails to convert. A UTF-8 locale for this thread alone
// (uselocale does not touch other threads) keeps the names' bytes as they are.
class Utf8LocaleForThisThread {
 public:
  Utf8LocaleForThisThread() : utf8_(::newlocale(LC_CTYPE_MASK, "C.UTF-8", locale_t{})) {
    if (utf8_) previous_ = ::uselocale(utf8_);
  }
  ~Utf8LocaleForThisThread() {
    if (!utf8_) return;
    ::uselocale(previous_);
    ::freelocale(utf8_);
  }
  Utf8LocaleForThisThread(const Utf8LocaleForThisThread&) = delete;
  Utf8LocaleForThisThread& operator=(const Utf8LocaleForThisThread&) = delete;

 private:
  locale_t utf8_;
  locale_t previous_{};
};

using ArchiveReader = std::unique_ptr<struct archive, decltype(ArchiveLibrary::archive_read_free)>;
using DiskWriter = std::unique_ptr<struct archive, decltype(ArchiveLibrary::archive_write_free)>;

std::string archive_error(const ArchiveLibrary& la, struct archive* a) {
  const char* text = la.archive_error_string(a);
  return text ? utils::utf8_lossy(text) : std::string("unknown error");
}

std::vector<std::string> split_path(std::string_view path) {
  std::vector<std::string> parts;
  std::size_t start = 0;
  while (start <= path.size()) {
    std::size_t end = path.find('/', start);
    if (end == std::string_view::npos) end = path.size();
    if (end > start) parts.emplace_back(path.substr(start, end - start));
    start = end + 1;
  }
  return parts;
}

// An entry's path as components below the root, or nullopt when it would
// leave the tree. A leading "/" only anchors the path at the root for tar;
// for ZIP it leaves the tree.
std::optional<std::vector<std::string>> entry_components(std::string_view path, const FormatRules& rules) {
  if (rules.inner_dotdot && path.starts_with('/')) return std::nullopt;
  std::vector<std::string> out;
  for (auto& part : split_path(path)) {
    if (part == ".") continue;
    if (part == "..") {
      if (!rules.inner_dotdot || out.empty()) return std::nullopt;
      out.pop_back();
      continue;
    }
    out.push_back(std::move(part));
  }
  return out;
}

// The tree being unpacked, judged by what is on disk at the moment: links
// already created are followed the way the kernel will follow them.
class Tree {
 public:
  explicit Tree(fs::path root) : root_(std::move(root)) {}

  const fs::path& root() const { return root_; }

  fs::path path_of(const std::vector<std::string>& components) const {
    fs::path out = root_;
    for (const auto& c : components) out /= c;
    return out;
  }

  // Whether `components`, with the links on the way resolved, stay below the
  // root. The last one is resolved only with `follow_last`: an entry replaces
  // whatever sits at its own path, except that a directory entry reuses an
  // existing directory, a link to one included.
  bool stays_inside(const std::vector<std::string>& components, bool follow_last) const {
    return walk({components.begin(), components.end()}, follow_last);
  }

  // Whether a link at `link` with this target resolves to a place below the
  // root. Absolute targets count as outside: they cannot point into a tree
  // that is renamed once complete.
  bool link_stays_inside(const std::vector<std::string>& link, std::string_view target) const {
    if (link.empty() || target.empty() || target.starts_with('/')) return false;
    std::deque<std::string> parts(link.begin(), link.end() - 1);
    for (auto& p : split_path(target)) parts.push_back(std::move(p));
    return walk(std::move(parts), true);
  }

 private:
  // As the kernel's own limit: a deeper chain would not resolve anyway.
  static constexpr int kMaxLinks = 40;

  bool walk(std::deque<std::string> todo, bool follow_last) const {
    std::vector<std::string> at;
    int links = 0;
    while (!todo.empty()) {
      std::string part = std::move(todo.front());
      todo.pop_front();
      if (part.empty() || part == ".") continue;
      if (part == "..") {
        // Climbing out and back in is refused too: the tree's own name is
        // about to change.
        if (at.empty()) return false;
        at.pop_back();
        continue;
      }
      if (!todo.empty() || follow_last) {
        fs::path here = path_of(at) / part;
        std::error_code ec;
        if (fs::is_symlink(fs::symlink_status(here, ec))) {
          fs::path target = fs::read_symlink(here, ec);
          if (ec || target.empty() || target.is_absolute() || ++links > kMaxLinks) return false;
          auto parts = split_path(target.native());
          todo.insert(todo.begin(), parts.begin(), parts.end());
          continue;
        }
      }
      at.push_back(std::move(part));
    }
    return true;
  }

  fs::path root_;
};

// The tree under construction, beside its final place; removed unless it was
// moved there.
class TemporaryTree {
 public:
  static error::Expected<TemporaryTree, std::string> create(const fs::path& destination) {
    const fs::path wanted_parent = destination.has_parent_path() ? destination.parent_path() : fs::path(".");
    std::error_code ec;
    fs::create_directories(wanted_parent, ec);
    if (ec) return unexpected(create_directory_failed(ec));
    // Built from the resolved parent, so that no path written below it passes
    // through a link the tree checks do not see.
    fs::path parent = fs::canonical(wanted_parent, ec);
    if (ec) return unexpected(create_directory_failed(ec));
    for (int attempt = 0;; ++attempt) {
      fs::path path =
          parent / fmt::format(".{}.tmp-{}", destination.filename().native(), utils::uuid_v4().substr(0, 8));
      // mkdir rather than mkdtemp: the tree keeps the usual mode (umask applied), not 0700.
      if (::mkdir(path.c_str(), 0777) == 0) return TemporaryTree(std::move(path));
      if (errno != EEXIST || attempt == 8)
        return unexpected(create_directory_failed({errno, std::generic_category()}));
    }
  }

  TemporaryTree(TemporaryTree&& other) noexcept : path_(std::exchange(other.path_, {})) {}
  TemporaryTree& operator=(TemporaryTree&&) = delete;
  ~TemporaryTree() {
    if (path_.empty()) return;
    make_removable(path_);
    std::error_code ec;
    fs::remove_all(path_, ec);
  }

  const fs::path& path() const { return path_; }

  // Moves the tree to `destination`. A tree that is already there was
  // completed by somebody else: it is kept, and this one dropped.
  error::Expected<void, std::string> move_to(const fs::path& destination) {
    if (::rename(path_.c_str(), destination.c_str()) == 0) {
      path_.clear();
      return {};
    }
    int err = errno;
    if (err == EEXIST || err == ENOTEMPTY) return {};
    return unexpected(create_directory_failed({err, std::generic_category()}));
  }

 private:
  explicit TemporaryTree(fs::path path) : path_(std::move(path)) {}

  // Directories the archive made read-only would keep their entries.
  static void make_removable(const fs::path& dir) {
    ::chmod(dir.c_str(), S_IRWXU);
    std::error_code ec;
    for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
      if (it->is_directory(ec) && !it->is_symlink(ec)) make_removable(it->path());
    }
  }

  fs::path path_;
};

ArchiveReader open_reader(const ArchiveLibrary& la, const FormatRules& rules, int fd,
                          std::string& failure_text) {
  ArchiveReader reader(la.archive_read_new(), la.archive_read_free);
  if (!reader) {
    failure_text = failure(rules.open_failed, "out of memory");
    return reader;
  }
  struct archive* a = reader.get();
  int r = ARCHIVE_OK;
  switch (rules.format) {
    case ArchiveFormat::TarGz:
      // Appended, not offered for bidding: a bid would fall back to reading
      // uncompressed data, and the name alone decides the format.
      r = la.archive_read_support_format_tar(a);
      if (r == ARCHIVE_OK) r = la.archive_read_append_filter(a, ARCHIVE_FILTER_GZIP);
      break;
    case ArchiveFormat::Tar: r = la.archive_read_support_format_tar(a); break;
    case ArchiveFormat::Zip:
      // The seekable reader goes by the central directory, not by the local
      // headers a streaming reader would trust.
      r = la.archive_read_support_format_zip_seekable(a);
      break;
    case ArchiveFormat::Unsupported: break;
  }
  if (r == ARCHIVE_OK) r = la.archive_read_open_fd(a, fd, 64 * 1024);
  if (r != ARCHIVE_OK) {
    failure_text = failure(rules.open_failed, archive_error(la, a));
    reader.reset();
  }
  return reader;
}

class Unpacker {
 public:
  Unpacker(const ArchiveLibrary& la, struct archive* reader, const FormatRules& rules, Tree tree)
      : la_(la),
        reader_(reader),
        rules_(rules),
        tree_(std::move(tree)),
        reserve_(tree_.root()),
        disk_(nullptr, la.archive_write_free) {}

  Unpacked run() {
    disk_.reset(la_.archive_write_disk_new());
    if (!disk_) return unexpected(failure(rules_.extract_failed, "out of memory"));
    // Owners, ACLs, extended attributes and file flags are never restored:
    // the engine may run as root, and the archive is not trusted.
    int flags = ARCHIVE_EXTRACT_PERM | ARCHIVE_EXTRACT_SECURE_NODOTDOT;
    if (rules_.keep_mtime) flags |= ARCHIVE_EXTRACT_TIME;
    la_.archive_write_disk_set_options(disk_.get(), flags);

    for (bool first = true;; first = false) {
      struct archive_entry* entry = nullptr;
      int r = la_.archive_read_next_header(reader_, &entry);
      if (r == ARCHIVE_EOF) break;
      // A warning here concerns the header's metadata (a name's charset and
      // the like), not the content: the entry is still usable.
      if (r != ARCHIVE_OK && r != ARCHIVE_WARN) {
        // The seekable ZIP reader reads the central directory with the first header.
        return unexpected(
            failure(first ? rules_.open_failed : rules_.extract_failed, archive_error(la_, reader_)));
      }
      BRINDLE_TRY_VOID(unpack_entry(entry));
    }
    // Before the close: until then the directories are still writable, and
    // their recorded times are set after these removals.
    BRINDLE_TRY_VOID(sweep_links());
    if (la_.archive_write_close(disk_.get()) < ARCHIVE_WARN) return disk_failure();
    return {};
  }

 private:
  Unpacked unsafe(std::string reason) {
    if (!rules_.skip_unsafe) return unexpected(failure(rules_.extract_failed, reason));
    log_skipped(reason);
    return {};
  }

  Unpacked disk_failure() {
    return unexpected(failure(rules_.extract_failed, archive_error(la_, disk_.get())));
  }

  Unpacked unpack_entry(struct archive_entry* entry) {
    const char* name = la_.archive_entry_pathname(entry);
    if (!name) name = la_.archive_entry_pathname_utf8(entry);
    if (!name) return unexpected(failure(rules_.extract_failed, "entry without a path"));
    auto components = entry_components(name, rules_);
    if (!components) return unsafe(entry_leaves_tree(name));
    // "./" and the like: the root is ours, its mode is not the archive's.
    if (components->empty()) return {};

    auto type = la_.archive_entry_filetype(entry);
    if (const char* hardlink = la_.archive_entry_hardlink(entry)) {
      auto target = entry_components(hardlink, rules_);
      if (!target || target->empty() || !tree_.stays_inside(*target, false)) {
        return unsafe(link_leaves_tree(name, hardlink));
      }
      // link(2) would fail the whole extraction, with the temporary
      // directory's name in its text; a directory cannot be linked either.
      const fs::path target_path = tree_.path_of(*target);
      std::error_code ec;
      const auto target_type = fs::symlink_status(target_path, ec).type();
      if (target_type != fs::file_type::regular && target_type != fs::file_type::symlink) {
        log_skipped(link_target_missing(name, hardlink));
        return {};
      }
      la_.archive_entry_set_hardlink(entry, target_path.c_str());
    } else if (type == AE_IFLNK) {
      const char* target = la_.archive_entry_symlink(entry);
      if (!target) target = la_.archive_entry_symlink_utf8(entry);
      if (!target || !tree_.link_stays_inside(*components, target)) {
        return unsafe(link_leaves_tree(name, target ? target : ""));
      }
    } else if (type != AE_IFREG && type != AE_IFDIR) {
      // Devices, FIFOs and sockets have no place in a service's files, and
      // as root the device nodes would be real.
      log_skipped(not_a_plain_entry(name));
      return {};
    }
    // Also catches writing through a link that a later entry turned outward.
    if (!tree_.stays_inside(*components, type == AE_IFDIR)) return unsafe(entry_leaves_tree(name));

    fs::path target_path = tree_.path_of(*components);
    // Longer paths make libarchive change the process's working directory
    // while it writes them, under every other thread's feet.
    if (target_path.native().size() >= PATH_MAX) {
      return unexpected(failure(rules_.extract_failed, io_text({ENAMETOOLONG, std::generic_category()})));
    }
    la_.archive_entry_set_pathname(entry, target_path.c_str());
    // Set-user-ID, set-group-ID and sticky bits are dropped: with the
    // owner not restored they would apply to the engine's own user.
    la_.archive_entry_set_perm(entry, la_.archive_entry_perm(entry) & 0777);

    // A size the header gives is judged before a byte is written: a bomb in
    // a tar fails at once rather than after filling the disk to its reserve.
    const bool sized = type == AE_IFREG && la_.archive_entry_size_is_set(entry) && la_.archive_entry_size(entry) > 0;
    const auto declared = sized ? static_cast<std::uint64_t>(la_.archive_entry_size(entry)) : 0;
    if (auto full = reserve_.exceeded_by(declared, 1)) return unexpected(failure(rules_.extract_failed, *full));
    if (la_.archive_write_header(disk_.get(), entry) < ARCHIVE_WARN) return disk_failure();
    for (;;) {
      const void* block = nullptr;
      std::size_t size = 0;
      la_int64_t offset = 0;
      // Warnings about the content count as failures: a bad CRC is only a
      // warning to libarchive, and so is data cut short on the disk side.
      int r = la_.archive_read_data_block(reader_, &block, &size, &offset);
      if (r == ARCHIVE_EOF) break;
      if (r != ARCHIVE_OK) return unexpected(failure(rules_.extract_failed, archive_error(la_, reader_)));
      // Sizes a format does not bind its data to are held to the reserve
      // block by block.
      if (auto full = reserve_.exceeded_by(size, 0)) return unexpected(failure(rules_.extract_failed, *full));
      if (la_.archive_write_data_block(disk_.get(), block, size, offset) != ARCHIVE_OK) return disk_failure();
    }
    if (la_.archive_write_finish_entry(disk_.get()) < ARCHIVE_WARN) return disk_failure();
    return {};
  }

  // Each link was checked when it was made, but a later entry can change
  // what the directories on its way resolve to (a directory replaced by a
  // link). Judged again on the finished tree, every link's target is final.
  Unpacked sweep_links() {
    std::error_code ec;
    fs::recursive_directory_iterator it(tree_.root(), ec), end;
    for (; !ec && it != end; it.increment(ec)) {
      if (!it->is_symlink(ec)) continue;
      fs::path relative = it->path().lexically_relative(tree_.root());
      auto components = split_path(relative.native());
      fs::path target = fs::read_symlink(it->path(), ec);
      if (ec) break;
      if (tree_.link_stays_inside(components, target.native())) continue;
      std::string reason = link_leaves_tree(relative.native(), target.native());
      if (!rules_.skip_unsafe) return unexpected(failure(rules_.extract_failed, reason));
      fs::remove(it->path(), ec);
      if (ec) break;
      log_skipped(reason);
    }
    if (ec) return unexpected(failure(rules_.extract_failed, io_text(ec)));
    return {};
  }

  const ArchiveLibrary& la_;
  struct archive* reader_;
  const FormatRules& rules_;
  Tree tree_;
  FreeSpaceReserve reserve_;
  DiskWriter disk_;
};

const FormatRules* rules_for(ArchiveFormat format) {
  switch (format) {
    case ArchiveFormat::TarGz: return &kTarGzRules;
    case ArchiveFormat::Tar: return &kTarRules;
    case ArchiveFormat::Zip: return &kZipRules;
    case ArchiveFormat::Unsupported: return nullptr;
  }
  return nullptr;
}

// Unpacks into a fresh temporary tree and moves it into place.
Unpacked extract(const fs::path& archive_path, std::string_view file_name, const fs::path& destination,
                 UnsafeEntries unsafe_entries) {
  auto temporary = TemporaryTree::create(destination);
  if (!temporary) return unexpected(std::move(temporary).error());

  utils::os::UniqueFd fd(::open(archive_path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd) {
    return unexpected(fmt::format("Failed to open archive: {}", io_text({errno, std::generic_category()})));
  }

  const FormatRules* known = rules_for(archive_format(file_name));
  if (!known) return unexpected(fmt::format("Unsupported archive format: {}", utils::utf8_lossy(file_name)));
  FormatRules chosen = *known;
  if (unsafe_entries == UnsafeEntries::Refuse) chosen.skip_unsafe = false;
  const FormatRules* rules = &chosen;

  // Mapped at the first unpacking; without it no reader can be made.
  const auto& library = archive_library();
  if (!library) return unexpected(failure(rules->open_failed, library.error()));
  const ArchiveLibrary& la = *library;

  Utf8LocaleForThisThread names;
  std::string open_failure;
  ArchiveReader reader = open_reader(la, *rules, fd.get(), open_failure);
  if (!reader) return unexpected(std::move(open_failure));

  BRINDLE_TRY_VOID(Unpacker(la, reader.get(), *rules, Tree(temporary->path())).run());
  return temporary->move_to(destination);
}

}  // namespace

Result<fs::path> extract_archive(const fs::path& archive_path, std::string_view file_name,
                                 const fs::path& destination, UnsafeEntries unsafe_entries) {
  auto done = extract(archive_path, file_name, destination, unsafe_entries);
  if (!done) return unexpected(BrindleError::file_system(archive_path, std::move(done).error()));
  return destination;
}

}  // namespace brindle::reconciler

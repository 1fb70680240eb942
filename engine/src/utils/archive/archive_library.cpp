#include "utils/archive/archive_library.hpp"

#include <utility>

#include "utils/os/shared_library.hpp"

namespace brindle::reconciler {

namespace {

constexpr const char* kLibarchiveSoname = "libarchive.so.13";

error::Expected<ArchiveLibrary, std::string> load_archive_library() {
  auto opened = utils::os::SharedLibrary::open(kLibarchiveSoname);
  if (!opened) return error::unexpected(std::move(opened).error());
  utils::os::SharedLibrary& library = *opened;
  ArchiveLibrary table{};
  library.bind(table.archive_error_string, "archive_error_string");

  library.bind(table.archive_read_new, "archive_read_new");
  library.bind(table.archive_read_free, "archive_read_free");
  library.bind(table.archive_read_support_format_tar, "archive_read_support_format_tar");
  library.bind(table.archive_read_support_format_zip_seekable, "archive_read_support_format_zip_seekable");
  library.bind(table.archive_read_append_filter, "archive_read_append_filter");
  library.bind(table.archive_read_open_fd, "archive_read_open_fd");
  library.bind(table.archive_read_next_header, "archive_read_next_header");
  library.bind(table.archive_read_data_block, "archive_read_data_block");

  library.bind(table.archive_write_disk_new, "archive_write_disk_new");
  library.bind(table.archive_write_disk_set_options, "archive_write_disk_set_options");
  library.bind(table.archive_write_header, "archive_write_header");
  library.bind(table.archive_write_data_block, "archive_write_data_block");
  library.bind(table.archive_write_finish_entry, "archive_write_finish_entry");
  library.bind(table.archive_write_close, "archive_write_close");
  library.bind(table.archive_write_free, "archive_write_free");

  library.bind(table.archive_entry_pathname, "archive_entry_pathname");
  library.bind(table.archive_entry_pathname_utf8, "archive_entry_pathname_utf8");
  library.bind(table.archive_entry_set_pathname, "archive_entry_set_pathname");
  library.bind(table.archive_entry_filetype, "archive_entry_filetype");
  library.bind(table.archive_entry_hardlink, "archive_entry_hardlink");
  library.bind(table.archive_entry_set_hardlink, "archive_entry_set_hardlink");
  library.bind(table.archive_entry_symlink, "archive_entry_symlink");
  library.bind(table.archive_entry_symlink_utf8, "archive_entry_symlink_utf8");
  library.bind(table.archive_entry_perm, "archive_entry_perm");
  library.bind(table.archive_entry_set_perm, "archive_entry_set_perm");
  library.bind(table.archive_entry_size, "archive_entry_size");
  library.bind(table.archive_entry_size_is_set, "archive_entry_size_is_set");

  auto complete = library.complete();
  if (!complete) return error::unexpected(std::move(complete).error());
  return table;
}

}  // namespace

const error::Expected<ArchiveLibrary, std::string>& archive_library() {
  // A function-local static: the first unpackings, on several threads at
  // once, load it once and all wait for it.
  static const error::Expected<ArchiveLibrary, std::string> loaded = load_archive_library();
  return loaded;
}

}  // namespace brindle::reconciler

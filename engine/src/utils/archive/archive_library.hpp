#pragma once
// libarchive's functions that the unpacking calls, bound when an archive is
// first unpacked: libarchive brings XML, ACL, crypto and five compression
// libraries into the process, which an engine that only supervises never
// needs. Its headers still give the types and constants.
#include <archive.h>
#include <archive_entry.h>

#include <string>

#include "error/expected.hpp"

namespace brindle::reconciler {

// Named as libarchive names them, so that a call reads as the library's
// documentation does.
struct ArchiveLibrary {
  decltype(&::archive_error_string) archive_error_string;

  decltype(&::archive_read_new) archive_read_new;
  decltype(&::archive_read_free) archive_read_free;
  decltype(&::archive_read_support_format_tar) archive_read_support_format_tar;
  decltype(&::archive_read_support_format_zip_seekable) archive_read_support_format_zip_seekable;
  decltype(&::archive_read_append_filter) archive_read_append_filter;
  decltype(&::archive_read_open_fd) archive_read_open_fd;
  decltype(&::archive_read_next_header) archive_read_next_header;
  decltype(&::archive_read_data_block) archive_read_data_block;

  decltype(&::archive_write_disk_new) archive_write_disk_new;
  decltype(&::archive_write_disk_set_options) archive_write_disk_set_options;
  decltype(&::archive_write_header) archive_write_header;
  decltype(&::archive_write_data_block) archive_write_data_block;
  decltype(&::archive_write_finish_entry) archive_write_finish_entry;
  decltype(&::archive_write_close) archive_write_close;
  decltype(&::archive_write_free) archive_write_free;

  decltype(&::archive_entry_pathname) archive_entry_pathname;
  decltype(&::archive_entry_pathname_utf8) archive_entry_pathname_utf8;
  decltype(&::archive_entry_set_pathname) archive_entry_set_pathname;
  decltype(&::archive_entry_filetype) archive_entry_filetype;
  decltype(&::archive_entry_hardlink) archive_entry_hardlink;
  decltype(&::archive_entry_set_hardlink) archive_entry_set_hardlink;
  decltype(&::archive_entry_symlink) archive_entry_symlink;
  decltype(&::archive_entry_symlink_utf8) archive_entry_symlink_utf8;
  decltype(&::archive_entry_perm) archive_entry_perm;
  decltype(&::archive_entry_set_perm) archive_entry_set_perm;
  decltype(&::archive_entry_size) archive_entry_size;
  decltype(&::archive_entry_size_is_set) archive_entry_size_is_set;
};

// The table, loaded by the first call of the process and kept; a failure
// (libarchive absent, or older than the one the engine was built against)
// is kept too, as the loader's text naming the library.
const error::Expected<ArchiveLibrary, std::string>& archive_library();

}  // namespace brindle::reconciler

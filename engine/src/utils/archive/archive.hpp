#pragma once
// Unpacking a service's downloaded archive into its `extracted` tree. The
// names and formats are the engine's (archive_names.cpp); the unpacking
// itself belongs to the transfer library, which the fetch helper runs.
#include <filesystem>
#include <string>
#include <string_view>

#include "error/error.hpp"

namespace brindle::reconciler {

enum class ArchiveFormat { TarGz, Tar, Zip, Unsupported };

// The name the archive of `source_url` is stored under: the text after the
// last "/", unchanged (query and fragment included), or "archive.tar.gz".
std::string archive_file_name(std::string_view source_url);

// Decided by the end of the file name alone, case-sensitively; the content
// is never sniffed.
ArchiveFormat archive_format(std::string_view file_name);

// What happens to a tar entry that would leave the tree.
enum class UnsafeEntries {
  // Skipped with a warning: a service archive still unpacks.
  Skip,
  // The whole extraction fails, as it always does for ZIP: an update
  // package of the application is taken whole or not at all.
  Refuse,
};

// Unpacks `archive_path`, whose format follows from `file_name`, into
// `destination` and returns `destination`. The tree is built beside it under
// a temporary name and renamed into place only when complete, so a failure
// leaves no `destination` behind. When `destination` appeared meanwhile (a
// concurrent unpacking of the same archive finished first), that tree is kept
// and returned.
//
// Entries stay below `destination`: tar entries that would leave it (a ".."
// component, a link leading outside) are skipped (or, with
// UnsafeEntries::Refuse, fail the whole extraction), and such a ZIP entry
// fails the whole extraction. Only regular files, directories and links are
// created; other entries are skipped. Only the permission bits are kept (no
// set-user-ID, set-group-ID or sticky bit).
//
// On failure the error is BrindleError::FileSystem whose message() is the
// failure text ("Failed to extract zip: ..." and so on).
Result<std::filesystem::path> extract_archive(const std::filesystem::path& archive_path,
                                              std::string_view file_name,
                                              const std::filesystem::path& destination,
                                              UnsafeEntries unsafe_entries = UnsafeEntries::Skip);

}  // namespace brindle::reconciler

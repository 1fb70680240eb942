// The archive's name and format, which the engine decides itself; the
// unpacking (archive.cpp) runs in the fetch helper.
#include "utils/archive/archive.hpp"

namespace brindle::reconciler {

std::string archive_file_name(std::string_view source_url) {
  std::size_t slash = source_url.rfind('/');
  std::string_view name = slash == std::string_view::npos ? source_url : source_url.substr(slash + 1);
  return name.empty() ? std::string("archive.tar.gz") : std::string(name);
}

ArchiveFormat archive_format(std::string_view file_name) {
  if (file_name.ends_with(".tar.gz") || file_name.ends_with(".tgz")) return ArchiveFormat::TarGz;
  if (file_name.ends_with(".tar")) return ArchiveFormat::Tar;
  if (file_name.ends_with(".zip")) return ArchiveFormat::Zip;
  return ArchiveFormat::Unsupported;
}

}  // namespace brindle::reconciler

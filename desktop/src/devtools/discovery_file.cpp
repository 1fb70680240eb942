/*
 * Turns a process id and a port into one line of JSON on disk, and back again. Writing fills a
 * temporary file in the target directory and renames it over the final name; reading checks the
 * file's type, owner and mode before it looks at the contents. The reader insists on the schema
 * text that the writer puts in, so a record of another schema is turned away. Failures come back
 * as text that names the path concerned.
 */
#include "devtools/discovery_file.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include <fmt/format.h>

#include "utils/formats/json_reader.hpp"
#include "utils/formats/json_writer.hpp"
#include "utils/os/private_files.hpp"
#include "utils/os/read_file.hpp"
#include "utils/os/unique_fd.hpp"

namespace brindle::desktop::devtools {
namespace {

constexpr std::size_t kDiscoveryFileLimit = 4096;

std::string system_text(int err) { return fmt::format("{} (os error {})", std::strerror(err), err); }

// Scans in order, so of two members with the same name the first one wins. The pointer leads into
// `object` and is good only while that value lives; an absent name gives nullptr.
const utils::Value* member(const utils::Value& object, std::string_view name) {
  for (const auto& m : object.members) {
    if (m.key.text == name) return &m.value;
  }
  return nullptr;
}

}  // namespace

std::string discovery_json(const DiscoveryRecord& record) {
  utils::JsonWriter w;
  w.begin_object().field("pid", record.pid).field("port", record.port).field("schema", kSchema).end_object();
  return w.take();
}

error::Expected<void, std::string> write_discovery_file(const std::filesystem::path& dir,
                                                        const DiscoveryRecord& record) {
  const auto path = dir / kDiscoveryFileName;
  // In the same directory as the target, so that the rename stays within one filesystem. The
  // process id keeps two running applications from writing to one temporary file: process 1234
  // uses ".devtools.json.1234".
  const auto temporary = dir / fmt::format(".{}.{}", kDiscoveryFileName, ::getpid());
  const std::string text = discovery_json(record) + "\n";
  utils::os::UniqueFd fd(
      utils::os::open_private_file(temporary, O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC));
  if (!fd) return error::unexpected(fmt::format("cannot write {}: {}", temporary.string(), system_text(errno)));
  std::size_t written = 0;
  // write() may take only part of the text, so each round continues from what has been written. A
  // result of 0 sets no errno and is reported as EIO, which also keeps the loop from spinning.
  while (written < text.size()) {
    ssize_t n = ::write(fd.get(), text.data() + written, text.size() - written);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      int err = n < 0 ? errno : EIO;
      ::unlink(temporary.c_str());
      return error::unexpected(fmt::format("cannot write {}: {}", temporary.string(), system_text(err)));
    }
    written += static_cast<std::size_t>(n);
  }
  fd.reset();
  if (::rename(temporary.c_str(), path.c_str()) != 0) {
    // Kept before unlink(), which may change errno.
    int err = errno;
    ::unlink(temporary.c_str());
    return error::unexpected(fmt::format("cannot write {}: {}", path.string(), system_text(err)));
  }
  return {};
}

error::Expected<DiscoveryRecord, std::string> read_discovery_file(const std::filesystem::path& path) {
  // Whoever could write it could send this user's inspector elsewhere.
  struct stat st {};
  // lstat() does not follow a symbolic link, so a link fails the regular-file test below whatever
  // it points to.
  if (::lstat(path.c_str(), &st) != 0) {
    return error::unexpected(fmt::format("cannot read {}: {}", path.string(), system_text(errno)));
  }
  if (!S_ISREG(st.st_mode) || st.st_uid != ::geteuid() || (st.st_mode & (S_IWGRP | S_IWOTH)) != 0) {
    return error::unexpected(fmt::format("{} is not a private file of this user", path.string()));
  }
  auto text = utils::os::read_whole_file(path, kDiscoveryFileLimit);
  if (!text) return error::unexpected(fmt::format("cannot read {}: {}", path.string(), text.error().to_string()));
  auto invalid = [&] { return error::unexpected(fmt::format("{} is not a {} record", path.string(), kSchema)); };
  auto value = utils::parse_json(*text);
  if (!value || value->kind != utils::ValueKind::Object) return invalid();
  const auto* schema = member(*value, "schema");
  const auto* pid = member(*value, "pid");
  const auto* port = member(*value, "port");
  if (!schema || schema->kind != utils::ValueKind::String || schema->text != kSchema) return invalid();
  // The range is tested before the value is narrowed: 65536 cast to 16 bits would become port 0.
  if (!port || port->kind != utils::ValueKind::Unsigned || port->unsigned_value == 0 || port->unsigned_value > 65535) {
    return invalid();
  }
  DiscoveryRecord record;
  record.port = static_cast<std::uint16_t>(port->unsigned_value);
  // The process id is optional: when it is missing or not an unsigned number, the record keeps 0
  // and is still valid.
  if (pid && pid->kind == utils::ValueKind::Unsigned) record.pid = static_cast<pid_t>(pid->unsigned_value);
  return record;
}

std::filesystem::path runtime_directory(std::string_view identifier) {
  const char* runtime_dir = std::getenv("XDG_RUNTIME_DIR");
  if (runtime_dir != nullptr && runtime_dir[0] == '/') return std::filesystem::path(runtime_dir) / identifier;
  std::error_code ec;
  auto temp = std::filesystem::temp_directory_path(ec);
  if (ec || temp.empty()) temp = "/tmp";
  // The user id keeps users apart in a temporary directory they share: "app" for user 1000 under
  // /tmp gives /tmp/app-1000.
  return temp / fmt::format("{}-{}", identifier, ::getuid());
}

}  // namespace brindle::desktop::devtools

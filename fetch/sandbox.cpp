/*
 * Limits the calling process's memory and processor time, then confines its file access with a
 * Landlock ruleset. confine() drives it in a fixed order: set_limit() first, then no_new_privs,
 * then allow() for the paths to stay reachable, and restrict_self() last, since file access stays
 * open until that call. A failing step returns its text at once and undoes nothing, so the limits
 * already set remain.
 */
#include "sandbox.hpp"

#include <fcntl.h>
#include <linux/landlock.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string_view>

#include <fmt/format.h>

#include "utils/os/unique_fd.hpp"

// Newer than some kernel headers still in use.
#ifndef LANDLOCK_ACCESS_FS_TRUNCATE
#define LANDLOCK_ACCESS_FS_TRUNCATE (1ULL << 14)
#endif

namespace brindle::fetch {
namespace {

namespace fs = std::filesystem;
using utils::os::UniqueFd;

constexpr std::uint64_t kRead = LANDLOCK_ACCESS_FS_READ_FILE | LANDLOCK_ACCESS_FS_READ_DIR;
// Every right the unpacking needs in its tree; no devices, FIFOs, sockets or
// execution even there.
constexpr std::uint64_t kWriteTree = kRead | LANDLOCK_ACCESS_FS_WRITE_FILE | LANDLOCK_ACCESS_FS_REMOVE_DIR |
                                     LANDLOCK_ACCESS_FS_REMOVE_FILE | LANDLOCK_ACCESS_FS_MAKE_DIR |
                                     LANDLOCK_ACCESS_FS_MAKE_REG | LANDLOCK_ACCESS_FS_MAKE_SYM |
                                     LANDLOCK_ACCESS_FS_REFER | LANDLOCK_ACCESS_FS_TRUNCATE;
// A right handled by the ruleset is denied wherever no rule grants it. Execution and the making of
// devices, sockets and FIFOs are listed here but in no grant, so they are refused everywhere.
constexpr std::uint64_t kAllV1 = LANDLOCK_ACCESS_FS_EXECUTE | LANDLOCK_ACCESS_FS_WRITE_FILE | kRead |
                                 LANDLOCK_ACCESS_FS_REMOVE_DIR | LANDLOCK_ACCESS_FS_REMOVE_FILE |
                                 LANDLOCK_ACCESS_FS_MAKE_CHAR | LANDLOCK_ACCESS_FS_MAKE_DIR |
                                 LANDLOCK_ACCESS_FS_MAKE_REG | LANDLOCK_ACCESS_FS_MAKE_SOCK |
                                 LANDLOCK_ACCESS_FS_MAKE_FIFO | LANDLOCK_ACCESS_FS_MAKE_BLOCK |
                                 LANDLOCK_ACCESS_FS_MAKE_SYM;

// The CA store in the places the common distributions keep it.
constexpr std::array<std::string_view, 7> kCaStore{
    "/etc/ssl", "/etc/pki", "/etc/ca-certificates", "/usr/share/ca-certificates", "/usr/local/share/ca-certificates",
    "/usr/lib/ssl", "/etc/crypto-policies"};
// What the resolver, the loader (NSS modules and OpenSSL's providers are
// loaded at the first lookup and handshake) and the locale read later.
constexpr std::array<std::string_view, 15> kSystemReads{
    "/etc/nsswitch.conf", "/etc/hosts", "/etc/resolv.conf", "/etc/host.conf", "/etc/gai.conf", "/etc/services",
    "/etc/protocols", "/etc/ld.so.cache", "/usr/lib", "/usr/lib64", "/lib", "/lib64", "/usr/share/zoneinfo",
    "/usr/lib/locale", "/dev/urandom"};

constexpr std::array<const char*, 3> kCaVariables{"SSL_CERT_FILE", "SSL_CERT_DIR", "CURL_CA_BUNDLE"};

// Returns a descriptor for the new ruleset, or the ABI number when asked for the version; -1 with
// errno on failure.
int create_ruleset(const landlock_ruleset_attr* attr, std::size_t size, std::uint32_t flags) {
  return static_cast<int>(::syscall(SYS_landlock_create_ruleset, attr, size, flags));
}

// The kernel ties the rule to the inode behind `parent_fd`, so the caller may close that
// descriptor afterwards.
int add_path_rule(int ruleset, const landlock_path_beneath_attr& rule) {
  return static_cast<int>(::syscall(SYS_landlock_add_rule, ruleset, LANDLOCK_RULE_PATH_BENEATH, &rule, 0));
}

// Binds the calling thread and what it starts later; threads already running stay unconfined, so
// this has to come before any are started.
int restrict_self(int ruleset) { return static_cast<int>(::syscall(SYS_landlock_restrict_self, ruleset, 0)); }

std::string os_text(std::string_view what, int err) { return fmt::format("{}: {}", what, std::strerror(err)); }

// Regular files take only file rights; a path that is not there takes none.
error::Expected<void, std::string> allow(int ruleset, const fs::path& path, std::uint64_t rights, std::uint64_t handled) {
  // O_PATH needs no read permission on the target, and symlinks are followed, so the rule lands on
  // what the path resolves to.
  UniqueFd fd(::open(path.c_str(), O_PATH | O_CLOEXEC));
  if (!fd) {
    if (errno == ENOENT || errno == ENOTDIR || errno == EACCES) return {};
    return error::unexpected(os_text(fmt::format("cannot open {}", path.string()), errno));
  }
  struct stat st{};
  if (::fstat(fd.get(), &st) != 0) return error::unexpected(os_text("fstat", errno));
  // The kernel rejects directory rights on a non-directory with EINVAL. For /etc/hosts, kRead
  // shrinks to READ_FILE.
  if (!S_ISDIR(st.st_mode)) {
    rights &= LANDLOCK_ACCESS_FS_READ_FILE | LANDLOCK_ACCESS_FS_WRITE_FILE | LANDLOCK_ACCESS_FS_TRUNCATE |
              LANDLOCK_ACCESS_FS_EXECUTE;
  }
  landlock_path_beneath_attr rule{};
  // Rights outside the handled set are an EINVAL as well: on ABI 1, kWriteTree loses REFER and
  // TRUNCATE here.
  rule.allowed_access = rights & handled;
  rule.parent_fd = fd.get();
  if (add_path_rule(ruleset, rule) != 0) {
    return error::unexpected(os_text(fmt::format("landlock rule for {}", path.string()), errno));
  }
  return {};
}

error::Expected<void, std::string> set_limit(int resource, rlim_t soft, rlim_t hard, std::string_view name) {
  rlimit limit{};
  // An unprivileged process cannot raise its hard limit. With an inherited CPU maximum of 300, the
  // requested 600 and 605 both become 300.
  if (::getrlimit(resource, &limit) == 0 && limit.rlim_max != RLIM_INFINITY) {
    // A lower limit the engine already had stays.
    soft = std::min(soft, limit.rlim_max);
    hard = std::min(hard, limit.rlim_max);
  }
  limit.rlim_cur = soft;
  limit.rlim_max = hard;
  if (::setrlimit(resource, &limit) != 0) return error::unexpected(os_text(fmt::format("setrlimit {}", name), errno));
  return {};
}

}  // namespace

// Landlock does not govern access(), so a path returned here may still be refused when opened.
std::optional<fs::path> ca_bundle() {
  for (const char* file : {"/etc/ssl/certs/ca-certificates.crt", "/etc/pki/tls/certs/ca-bundle.crt",
                           "/etc/ssl/ca-bundle.pem", "/etc/ssl/cert.pem"}) {
    if (::access(file, R_OK) == 0) return fs::path(file);
  }
  return std::nullopt;
}

// AddressSanitizer reserves terabytes of address space for its shadow.
#if defined(__SANITIZE_ADDRESS__)
constexpr bool kLimitAddressSpace = false;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
// The feature test is nested because a preprocessor without __has_feature could not parse the
// call.
constexpr bool kLimitAddressSpace = false;
#else
constexpr bool kLimitAddressSpace = true;
#endif
#else
constexpr bool kLimitAddressSpace = true;
#endif

error::Expected<Confinement, std::string> confine(const std::optional<fs::path>& writable) {
  if (kLimitAddressSpace) {
    if (auto r = set_limit(RLIMIT_AS, kMemoryLimitBytes, kMemoryLimitBytes, "RLIMIT_AS"); !r) {
      return error::unexpected(r.error());
    }
  }
  // SIGXCPU at the soft limit, SIGKILL at the hard one.
  if (auto r = set_limit(RLIMIT_CPU, kCpuLimitSeconds, kCpuLimitSeconds + 5, "RLIMIT_CPU"); !r) {
    return error::unexpected(r.error());
  }
  // Without this, or CAP_SYS_ADMIN, landlock_restrict_self fails with EPERM.
  if (::prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0) return error::unexpected(os_text("PR_SET_NO_NEW_PRIVS", errno));

  const int abi = create_ruleset(nullptr, 0, LANDLOCK_CREATE_RULESET_VERSION);
  if (abi < 0) {
    // Landlock is not built into the kernel, or is disabled at boot; the limits and no_new_privs
    // already hold.
    if (errno == ENOSYS || errno == EOPNOTSUPP) return Confinement::WithoutLandlock;
    return error::unexpected(os_text("landlock_create_ruleset", errno));
  }
  // Asking for a right the kernel does not know fails, so the set grows with the ABI: 2 adds
  // REFER, 3 adds TRUNCATE as well.
  std::uint64_t handled = kAllV1;
  if (abi >= 2) handled |= LANDLOCK_ACCESS_FS_REFER;
  if (abi >= 3) handled |= LANDLOCK_ACCESS_FS_TRUNCATE;
  landlock_ruleset_attr attr{};
  attr.handled_access_fs = handled;
  UniqueFd ruleset(create_ruleset(&attr, sizeof attr, 0));
  if (!ruleset) return error::unexpected(os_text("landlock_create_ruleset", errno));

  for (auto dir : kCaStore) {
    if (auto r = allow(ruleset.get(), dir, kRead, handled); !r) return error::unexpected(r.error());
  }
  for (auto path : kSystemReads) {
    if (auto r = allow(ruleset.get(), path, kRead, handled); !r) return error::unexpected(r.error());
  }
  for (const char* variable : kCaVariables) {
    const char* value = std::getenv(variable);
    if (value == nullptr || *value == '\0') continue;
    if (auto r = allow(ruleset.get(), value, kRead, handled); !r) return error::unexpected(r.error());
  }
  if (writable) {
    // O_DIRECTORY makes a regular file fail here too, so write rights go to a directory or
    // nowhere.
    UniqueFd probe(::open(writable->c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
    // A directory that is not there stays closed: what would be written in
    // it fails as it would have (ENOENT), not as a refusal.
    if (probe) {
      if (auto r = allow(ruleset.get(), *writable, kWriteTree, handled); !r) return error::unexpected(r.error());
    }
  }
  // Descriptors opened earlier keep their access, the report pipe among them. Closing the ruleset
  // on return does not lift the restriction.
  if (restrict_self(ruleset.get()) != 0) return error::unexpected(os_text("landlock_restrict_self", errno));
  return Confinement::Landlock;
}

}  // namespace brindle::fetch

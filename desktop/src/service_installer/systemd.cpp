/*
 * Installs, removes, starts, stops and queries services through systemd unit files and runs of
 * systemctl. An installation checks the request, renders the unit, renames it into place, then has
 * systemd reload and, if asked, enables the unit. The level held by the manager decides both the
 * unit directory and the `--user` switch, so it has to be set before the call it is meant for and
 * stay the same for later calls on that service. Failures come back as text, and a unit already
 * written stays when a later systemctl run fails.
 */
#include "service_installer/systemd.hpp"

#include <fcntl.h>
#include <poll.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <vector>

#include <fmt/format.h>

#include "service_installer/program_path.hpp"
#include "utils/os/spawn.hpp"
#include "utils/os/unique_fd.hpp"
#include "utils/text/text.hpp"

namespace brindle::desktop::service_installer {
namespace fs = std::filesystem;

namespace {

constexpr mode_t kUnitFileMode = 0644;
constexpr std::string_view kWhitespace = " \t\r\n";

// The result is a view into `text` and must not outlive it; blank input gives an empty view.
std::string_view trimmed(std::string_view text) {
  const auto first = text.find_first_not_of(kWhitespace);
  if (first == std::string_view::npos) return {};
  const auto last = text.find_last_not_of(kWhitespace);
  return text.substr(first, last - first + 1);
}

std::string errno_text(int err) { return std::strerror(err); }

// Specifiers (%n, %h, …) are expanded everywhere in a unit, quoted or not.
std::string doubled_percent(std::string_view text) {
  // "/opt/a%n" becomes "/opt/a%%n", which systemd reads back as the original path.
  std::string out;
  for (char c : text) {
    out.push_back(c);
    if (c == '%') out.push_back('%');
  }
  return out;
}

// The executable of ExecStart, quoted: systemd expands specifiers in it but
// no variables (a "$$" would stay two dollars), and refuses quotes and
// backslashes in it, which unit_program_path has kept out.
std::string exec_program(const fs::path& program) {
  std::string out = "\"";
  out += doubled_percent(program.native());
  out += '"';
  return out;
}

// An argument of ExecStart (argv[0] included): as it is when plain, else
// double-quoted with C escapes, specifiers and variables kept literal
// (systemd expands both in every word of argv).
std::string exec_argument(std::string_view arg, bool quoted = false) {
  // An empty argument is never plain: it comes out as a pair of quotes and keeps its place in
  // argv, where a bare one would vanish. `a $b` becomes `"a $$b"`.
  const bool plain = !quoted && !arg.empty() && std::all_of(arg.begin(), arg.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
           std::string_view("-_./:=+,@").find(c) != std::string_view::npos;
  });
  if (plain) return std::string(arg);
  std::string out = "\"";
  for (char c : arg) {
    switch (c) {
      case '\\': out += "\\\\"; break;
      case '"': out += "\\\""; break;
      case '%': out += "%%"; break;
      case '$': out += "$$"; break;
      default: out.push_back(c);
    }
  }
  return out + "\"";
}

// HOME counts only when absolute; otherwise the password entry of the effective user answers.
// Empty when neither gives a directory, which unit_directory turns into a failure.
std::string home_directory() {
  if (const char* home = std::getenv("HOME"); home != nullptr && home[0] == '/') return home;
  if (const passwd* pw = ::getpwuid(::geteuid()); pw != nullptr && pw->pw_dir != nullptr) return pw->pw_dir;
  return {};
}

// The temporary file of one write, removed on every way out unless renamed.
struct TemporaryFile {
  // mkstemp replaces the X's in this very string, so the destructor unlinks the name that was
  // really made.
  std::string path;
  // Means "nothing left to remove", so it is also set when no file was made.
  bool renamed = false;
  ~TemporaryFile() {
    if (!renamed) ::unlink(path.c_str());
  }
};

// Written beside the unit and renamed over it: systemd never reads half a
// unit, and an existing one is replaced whole.
TextResult<void> write_unit_file(const fs::path& path, std::string_view text) {
  const std::string shown = utils::utf8_lossy(path.native());
  auto failed = [&shown](int err) {
    return error::unexpected(fmt::format("Failed to write {}: {}", shown, errno_text(err)));
  };
  std::error_code ec;
  fs::create_directories(path.parent_path(), ec);
  if (ec) return failed(ec.value());
  // "x.service" is written as ".x.service." plus six characters. The same directory means the same
  // file system, without which rename would fail, and the ending keeps systemd from taking the
  // file for a unit.
  TemporaryFile temp{(path.parent_path() / ("." + path.filename().native() + ".XXXXXX")).native()};
  utils::os::UniqueFd fd(::mkstemp(temp.path.data()));
  if (!fd) {
    temp.renamed = true;  // nothing was made
    return failed(errno);
  }
  // mkstemp makes the file accessible to its owner alone. Setting the mode on the descriptor
  // ignores the umask and is done before the final name exists. errno is read here before the
  // destructors close and unlink, which could change it.
  if (::fchmod(fd.get(), kUnitFileMode) != 0) return failed(errno);
  // A write may take less than it was given: of 300 bytes the first may take 200, and the next
  // then starts at offset 200 with 100 left.
  for (std::size_t done = 0; done < text.size();) {
    const ssize_t n = ::write(fd.get(), text.data() + done, text.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return failed(errno);
    done += static_cast<std::size_t>(n);
  }
  // The data reaches the disk before the rename, so a crash cannot leave the final name on an
  // empty file. close can still report a write error, hence the check; release() keeps the
  // descriptor from being closed twice.
  if (::fsync(fd.get()) != 0 || ::close(fd.release()) != 0) return failed(errno);
  if (::rename(temp.path.c_str(), path.c_str()) != 0) return failed(errno);
  temp.renamed = true;
  // Makes the rename itself durable. The unit is already in place, so a failure here is not
  // reported.
  utils::os::UniqueFd dir(::open(path.parent_path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (dir) ::fsync(dir.get());
  return {};
}

// Both pipes read together: a child that fills one while the other is read
// would block for ever.
void drain(int out_fd, int err_fd, std::string& out, std::string& err) {
  std::array<pollfd, 2> fds = {pollfd{out_fd, POLLIN, 0}, pollfd{err_fd, POLLIN, 0}};
  // Same order as `fds`: index k pairs a pipe with its string.
  std::array<std::string*, 2> sinks = {&out, &err};
  std::array<char, 4096> buf{};
  for (int open = 2; open > 0;) {
    if (::poll(fds.data(), fds.size(), -1) < 0) {
      if (errno == EINTR) continue;
      return;
    }
    for (std::size_t k = 0; k < fds.size(); ++k) {
      // poll skips negative descriptors and clears their revents, so a finished pipe can stay in
      // the array. Any event leads to a read, a hang-up too, since that is how the end is seen.
      if (fds[k].fd < 0 || fds[k].revents == 0) continue;
      const ssize_t n = ::read(fds[k].fd, buf.data(), buf.size());
      if (n < 0 && errno == EINTR) continue;
      // A read error counts as the end of that pipe, and what was read before is kept. The
      // descriptor is only dropped from the set; closing it is left to the caller.
      if (n <= 0) {
        fds[k].fd = -1;
        --open;
        continue;
      }
      sinks[k]->append(buf.data(), static_cast<std::size_t>(n));
    }
  }
}

// Holds nothing but the systemctl path and the level. What is installed or running is asked of
// systemd at each call.
class SystemdManager final : public ServiceManager {
 public:
  explicit SystemdManager(fs::path systemctl) : systemctl_(std::move(systemctl)) {}

  ManagerKind kind() const override { return ManagerKind::Systemd; }

  TextResult<void> set_level(ServiceLevel level) override {
    level_ = level;
    return {};
  }

  TextResult<void> install(const ServiceInstallRequest& request) override {
    // Refused before the first write, so a rejected request changes nothing on disk.
    if (request.username || request.working_directory || !request.environment.empty()) {
      return error::unexpected(std::string(kUnsupportedFields));
    }
    auto program = unit_program_path(request.program);
    if (!program) return error::unexpected(std::move(program).error());
    auto dir = unit_directory(level_);
    if (!dir) return error::unexpected(std::move(dir).error());
    const std::string name = unit_name(request.label);
    if (auto written = write_unit_file(*dir / name, render_systemd_unit(request, *program, level_)); !written) {
      return written;
    }
    // Without the reload systemd would go on using the unit it had loaded before. Enabling then
    // makes the link that starts the service with its target; it does not start it now.
    if (auto reloaded = run({"daemon-reload"}); !reloaded) return error::unexpected(std::move(reloaded).error());
    if (request.autostart) {
      if (auto enabled = run({"enable", name}); !enabled) return error::unexpected(std::move(enabled).error());
    }
    return {};
  }

  TextResult<void> uninstall(const ServiceLabel& label) override {
    auto dir = unit_directory(level_);
    if (!dir) return error::unexpected(std::move(dir).error());
    const std::string name = unit_name(label);
    // Disabled first, so that no enabling link is left pointing at a removed file. If this fails,
    // the unit file stays. A running service is not stopped here.
    if (auto disabled = run({"disable", name}); !disabled) return error::unexpected(std::move(disabled).error());
    std::error_code ec;
    // A file that is already gone sets no error, so the removal goes on to the reload.
    fs::remove(*dir / name, ec);
    if (ec) {
      return error::unexpected(
          fmt::format("Failed to remove {}: {}", utils::utf8_lossy((*dir / name).native()), ec.message()));
    }
    if (auto reloaded = run({"daemon-reload"}); !reloaded) return error::unexpected(std::move(reloaded).error());
    return {};
  }

  // With Type=exec, success means that the program was executed, not that the daemon answers yet.
  TextResult<void> start(const ServiceLabel& label) override { return done(run({"start", unit_name(label)})); }
  TextResult<void> stop(const ServiceLabel& label) override { return done(run({"stop", unit_name(label)})); }

  TextResult<ServiceState> status(const ServiceLabel& label) override {
    // `show` succeeds for an unknown unit too and reports it as "not-found", so a missing service
    // arrives as an answer and not as a failure.
    auto shown = run({"show", "-p", "LoadState", "-p", "ActiveState", "-p", "SubState", unit_name(label)});
    if (!shown) return error::unexpected(std::move(shown).error());
    return parse_systemctl_show(*shown);
  }

 private:
  static TextResult<void> done(TextResult<std::string> ran) {
    if (!ran) return error::unexpected(std::move(ran).error());
    return {};
  }

  // Standard output, or the failure: standard error trimmed, else the status.
  TextResult<std::string> run(std::vector<std::string> args) const {
    utils::os::SpawnOptions options;
    options.program = systemctl_;
    // Goes before the verb; without it systemctl talks to the system manager.
    if (level_ == ServiceLevel::User) args.insert(args.begin(), "--user");
    options.args = std::move(args);
    options.stdout_to = utils::os::Output::pipe();
    options.stderr_to = utils::os::Output::pipe();
    auto child = utils::os::spawn(options);
    if (!child) {
      return error::unexpected(
          fmt::format("Failed to run {}: {}", utils::utf8_lossy(systemctl_.native()), child.error().to_string()));
    }
    std::string out;
    std::string err;
    // Read to the end before reaping: a child blocked on a full pipe would never exit, and the
    // wait would never return.
    drain(child->stdout_pipe.get(), child->stderr_pipe.get(), out, err);
    auto status = utils::os::reap(child->pid);
    if (!status) return error::unexpected(fmt::format("Failed to wait for systemctl: {}", status.error().to_string()));
    if (!status->signaled && status->code == 0) return out;
    const std::string said = utils::utf8_lossy(trimmed(err));
    if (!said.empty()) return error::unexpected(said);
    // The shell's convention: a systemctl killed by signal 9 is reported as status 137.
    const int code = status->signaled ? 128 + status->signal : status->code;
    return error::unexpected(fmt::format(fmt::runtime(kSystemctlExited), code));
  }

  fs::path systemctl_;
  ServiceLevel level_ = ServiceLevel::System;
};

}  // namespace

std::string unit_name(const ServiceLabel& label) { return label.to_string() + ".service"; }

// With XDG_CONFIG_HOME=/srv/c the user level gives /srv/c/systemd/user; with the relative value
// "c" it falls back to the home directory.
TextResult<fs::path> unit_directory(ServiceLevel level) {
  if (level == ServiceLevel::System) return fs::path("/etc/systemd/system");
  // XDG: a relative value is to be ignored.
  if (const char* config = std::getenv("XDG_CONFIG_HOME"); config != nullptr && config[0] == '/') {
    return fs::path(config) / "systemd" / "user";
  }
  const std::string home = home_directory();
  if (home.empty()) return error::unexpected(std::string("no home directory for the user's unit files"));
  return fs::path(home) / ".config" / "systemd" / "user";
}

// For /opt/d with the arguments `-v` and `a b`, the line reads ExecStart=@"/opt/d" "/opt/d" -v "a
// b".
std::string render_systemd_unit(const ServiceInstallRequest& request, const fs::path& program, ServiceLevel level) {
  // "@": the executable, then argv[0] of its own. systemd substitutes
  // variables in argv[0] but not in the executable's path, so the path
  // alone would start the right file under a name with "${HOME}" or "$$"
  // replaced; doubling its dollars would make systemd look for a file that
  // does not exist.
  std::string exec = "@" + exec_program(program) + " " + exec_argument(program.native(), true);
  for (const auto& arg : request.args) {
    exec += ' ';
    exec += exec_argument(arg);
  }
  // The values below fill the braces in order, so a new line needs its value at the same place. A
  // daemon that dies at once starts at about seconds 0, 1, 2, 3 and 4; the sixth start falls
  // within the same 60 seconds and is refused. User managers have no multi-user.target, hence
  // default.target.
  return fmt::format(
      "[Unit]\n"
      "Description={}\n"
      "StartLimitIntervalSec={}\n"
      "StartLimitBurst={}\n"
      "ConditionFileIsExecutable={}\n"
      "\n"
      "[Service]\n"
      "Type=exec\n"
      "ExecStart={}\n"
      "Restart={}\n"
      "RestartSec={}\n"
      "\n"
      "[Install]\n"
      "WantedBy={}\n",
      kUnitDescription, kStartLimitIntervalSec, kStartLimitBurst, doubled_percent(program.native()), exec,
      request.disable_restart_on_failure ? "no" : "on-failure", kRestartSec,
      level == ServiceLevel::User ? "default.target" : "multi-user.target");
}

// The lines may come in any order, and unknown keys are ignored. LoadState=loaded,
// ActiveState=activating and SubState=auto-restart give Stopped with the reason "auto-restart".
TextResult<ServiceState> parse_systemctl_show(std::string_view output) {
  std::optional<std::string> load;
  std::optional<std::string> active;
  std::optional<std::string> sub;
  while (!output.empty()) {
    const auto end = output.find('\n');
    const std::string_view line = trimmed(output.substr(0, end));
    // A last line without a line feed is still read; the empty rest then ends the loop.
    output = end == std::string_view::npos ? std::string_view() : output.substr(end + 1);
    const auto eq = line.find('=');
    if (eq == std::string_view::npos) continue;
    const std::string_view key = line.substr(0, eq);
    std::string value(line.substr(eq + 1));
    if (key == "LoadState") load = std::move(value);
    if (key == "ActiveState") active = std::move(value);
    if (key == "SubState") sub = std::move(value);
  }
  if (!load || !active) return error::unexpected(std::string("systemctl show gave no LoadState or ActiveState"));
  // Tested before "active": a service whose unit file was removed can still be running, and it
  // counts as not installed.
  if (*load == "not-found") return ServiceState{ServiceState::Kind::NotInstalled, std::nullopt};
  if (*active == "active") return ServiceState{ServiceState::Kind::Running, std::nullopt};
  if (sub && !sub->empty()) return ServiceState{ServiceState::Kind::Stopped, std::move(sub)};
  return ServiceState{ServiceState::Kind::Stopped, std::nullopt};
}

std::unique_ptr<ServiceManager> make_systemd_manager(fs::path systemctl) {
  return std::make_unique<SystemdManager>(std::move(systemctl));
}

}  // namespace brindle::desktop::service_installer

#include "reconciler/state/log_notices.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <iterator>
#include <string_view>
#include <utility>

#include "utils/os/private_files.hpp"
#include "utils/os/unique_fd.hpp"

namespace brindle::reconciler {
namespace {

// The notices as lines at the log's end, after a line end when the log ends
// inside a line. All or nothing: a write cut short is taken back, so that
// the notices never stand half in the file.
bool append_lines(const std::filesystem::path& log, const std::vector<KeptNotice>& notices) {
  utils::os::UniqueFd fd(utils::os::open_private_file(log, O_RDWR | O_CREAT | O_APPEND));
  if (!fd) return false;
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) return false;
  std::string lines;
  char last = '\n';
  if (st.st_size > 0 && (::pread(fd.get(), &last, 1, st.st_size - 1) != 1 || last != '\n')) lines.push_back('\n');
  for (const auto& n : notices) {
    lines.append(n.text);
    lines.push_back('\n');
  }
  std::string_view rest = lines;
  while (!rest.empty()) {
    const ssize_t written = ::write(fd.get(), rest.data(), rest.size());
    if (written < 0 && errno == EINTR) continue;
    if (written <= 0) {
      (void)::ftruncate(fd.get(), st.st_size);
      return false;
    }
    rest.remove_prefix(static_cast<std::size_t>(written));
  }
  return true;
}

}  // namespace

void LogNotices::keep(std::filesystem::path log, std::string text, utils::Timestamp at) {
  std::lock_guard lock(mutex_);
  by_log_[std::move(log)].push_back(KeptNotice{at, std::move(text)});
}

std::vector<KeptNotice> LogNotices::kept(const std::filesystem::path& log) const {
  std::lock_guard lock(mutex_);
  auto it = by_log_.find(log);
  return it == by_log_.end() ? std::vector<KeptNotice>{} : it->second;
}

bool LogNotices::empty() const {
  std::lock_guard lock(mutex_);
  return by_log_.empty();
}

void LogNotices::write_out(const std::vector<std::filesystem::path>& only) {
  std::map<std::filesystem::path, std::vector<KeptNotice>> taken;
  {
    std::lock_guard lock(mutex_);
    for (auto it = by_log_.begin(); it != by_log_.end();) {
      if (only.empty() || std::find(only.begin(), only.end(), it->first) != only.end()) {
        taken.insert(by_log_.extract(it++));
      } else {
        ++it;
      }
    }
  }
  for (auto it = taken.begin(); it != taken.end();) {
    it = append_lines(it->first, it->second) ? taken.erase(it) : std::next(it);
  }
  if (taken.empty()) return;
  // Back in front of any kept meanwhile: they came later.
  std::lock_guard lock(mutex_);
  for (auto& [log, notices] : taken) {
    auto& now = by_log_[log];
    notices.insert(notices.end(), std::make_move_iterator(now.begin()), std::make_move_iterator(now.end()));
    now = std::move(notices);
  }
}

}  // namespace brindle::reconciler

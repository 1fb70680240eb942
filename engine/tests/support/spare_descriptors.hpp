#pragma once
// Lowers this process's soft descriptor limit so that exactly `spare` more
// descriptors can be opened (every lower number is taken, up to the limit),
// for tests of what runs out of them; the limit is restored at the end.
#include <fcntl.h>
#include <sys/resource.h>
#include <unistd.h>

#include <vector>

namespace brindle::testing {

class SpareDescriptors {
 public:
  explicit SpareDescriptors(int spare) {
    ::getrlimit(RLIMIT_NOFILE, &saved_);
    // Each open takes the lowest free number: once the last one is open,
    // every number below it is in use.
    std::vector<int> opened;
    for (int i = 0; i <= spare; ++i) opened.push_back(::open("/dev/null", O_RDONLY | O_CLOEXEC));
    rlimit lowered = saved_;
    lowered.rlim_cur = static_cast<rlim_t>(opened.back());
    for (int fd : opened) ::close(fd);
    ok_ = opened.front() >= 0 && ::setrlimit(RLIMIT_NOFILE, &lowered) == 0;
  }
  ~SpareDescriptors() { restore(); }
  SpareDescriptors(const SpareDescriptors&) = delete;
  SpareDescriptors& operator=(const SpareDescriptors&) = delete;

  bool ok() const { return ok_; }
  void restore() { ::setrlimit(RLIMIT_NOFILE, &saved_); }

 private:
  rlimit saved_{};
  bool ok_ = false;
};

}  // namespace brindle::testing

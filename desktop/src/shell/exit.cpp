#include "shell/exit.hpp"

#include <unistd.h>

#include <cstdio>

namespace brindle::desktop::shell {

void exit_process(int code) {
  std::fflush(stdout);
  std::fflush(stderr);
  _exit(code);
}

}  // namespace brindle::desktop::shell

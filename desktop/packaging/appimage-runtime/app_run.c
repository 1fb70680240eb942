/* AppRun: the AppImage's entry, run from the mounted or extracted image.
 * It becomes the application (exec, same process) with its arguments. */
#define _GNU_SOURCE
#include <errno.h>
#include <libgen.h>
#include <limits.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

int main(int argc, char **argv) {
  char self[PATH_MAX];
  ssize_t length = readlink("/proc/self/exe", self, sizeof self - 1);
  if (length <= 0) {
    fprintf(stderr, "AppRun: cannot read its own path\n");
    return 127;
  }
  self[length] = '\0';
  char program[PATH_MAX];
  if ((size_t)snprintf(program, sizeof program, "%s/usr/lib/brindle/brindle-desktop", dirname(self)) >=
      sizeof program) {
    fprintf(stderr, "AppRun: path too long\n");
    return 127;
  }
  argv[0] = program;
  (void)argc;
  execv(program, argv);
  fprintf(stderr, "AppRun: cannot run %s: %s\n", program, strerror(errno));
  return 127;
}

/* AppRun: the AppImage's entry, run from the mounted or extracted image.
 * It becomes the application (exec, same process) with its arguments.
 *
 * The image carries no libraries: GTK, WebKitGTK and the rest come from the
 * system. Before the exec it asks the dynamic loader which of them the two
 * programs (the application and the engine daemon it starts) cannot find,
 * and tries the two that the engine loads at first use; when any is
 * missing it names them all in one line and ends with 127, instead of the
 * loader's error about the first one. */
#define _GNU_SOURCE
#include <dlfcn.h>
#include <errno.h>
#include <fcntl.h>
#include <libgen.h>
#include <limits.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/wait.h>
#include <unistd.h>

#define MISSING_STATUS 127
#define MAX_UNKNOWN 256
/* Beyond these, only their number: a root without GTK lacks dozens. */
#define UNKNOWN_NAMED 4

/* What a user installs, for the libraries whose names do not say it, in
 * the order the line names them. */
static const struct {
  const char *soname;
  const char *label;
} kLabels[] = {
    {"libgtk-3.so.0", "GTK 3"},
    {"libgdk-3.so.0", "GTK 3"},
    {"libwebkit2gtk-4.1.so.0", "WebKitGTK 4.1"},
    {"libjavascriptcoregtk-4.1.so.0", "WebKitGTK 4.1"},
    {"libglib-2.0.so.0", "GLib"},
    {"libgobject-2.0.so.0", "GLib"},
    {"libgio-2.0.so.0", "GLib"},
    {"libayatana-appindicator3.so.1", "the Ayatana indicator library"},
    {"libcurl.so.4", "libcurl"},
    {"libarchive.so.13", "libarchive"},
};
#define LABEL_COUNT (sizeof kLabels / sizeof kLabels[0])

/* Loaded by the engine at the first download and the first unpacking (as
 * its kCurlSoname and kLibarchiveSoname), so no loader trace shows them. */
static const char *const kLoadedAtFirstUse[] = {"libcurl.so.4", "libarchive.so.13"};

static int label_missing[LABEL_COUNT];
static const char *unknown[MAX_UNKNOWN];
static size_t unknown_count = 0;
static size_t missing_count = 0;

static void note_missing(const char *soname) {
  for (size_t i = 0; i < LABEL_COUNT; ++i) {
    if (strcmp(kLabels[i].soname, soname) != 0) continue;
    /* The first row of its label stands for it. */
    size_t first = i;
    while (first > 0 && strcmp(kLabels[first - 1].label, kLabels[i].label) == 0) --first;
    if (!label_missing[first]) ++missing_count;
    label_missing[first] = 1;
    return;
  }
  for (size_t i = 0; i < unknown_count; ++i)
    if (strcmp(unknown[i], soname) == 0) return;
  ++missing_count;
  if (unknown_count < MAX_UNKNOWN) {
    char *copy = strdup(soname);
    if (copy != NULL) unknown[unknown_count++] = copy;
  }
}

/* "Brindle cannot start: this system lacks GTK 3, WebKitGTK 4.1, libfoo.so.1
 * and 3 more libraries (install them with its package manager)". */
static void print_missing(void) {
  fputs("Brindle cannot start: this system lacks ", stderr);
  size_t named = 0;
  for (size_t i = 0; i < LABEL_COUNT; ++i)
    if (label_missing[i]) fprintf(stderr, "%s%s", named++ > 0 ? ", " : "", kLabels[i].label);
  size_t shown = unknown_count < UNKNOWN_NAMED ? unknown_count : UNKNOWN_NAMED;
  for (size_t i = 0; i < shown; ++i) fprintf(stderr, "%s%s", named++ > 0 ? ", " : "", unknown[i]);
  size_t rest = missing_count - named;
  if (rest > 0) fprintf(stderr, " and %zu more %s", rest, rest == 1 ? "library" : "libraries");
  fputs(" (install them with its package manager)\n", stderr);
}

/* The libraries the loader reports "not found" for `program`: it lists
 * them and stops before running anything (LD_TRACE_LOADED_OBJECTS, as ldd
 * does). Nothing is noted when the trace cannot be made. */
static void trace_program(const char *program) {
  int pipe_fds[2];
  if (pipe2(pipe_fds, O_CLOEXEC) != 0) return;
  pid_t pid = fork();
  if (pid < 0) {
    close(pipe_fds[0]);
    close(pipe_fds[1]);
    return;
  }
  if (pid == 0) {
    dup2(pipe_fds[1], STDOUT_FILENO);
    int null = open("/dev/null", O_WRONLY);
    if (null >= 0) dup2(null, STDERR_FILENO);
    setenv("LD_TRACE_LOADED_OBJECTS", "1", 1);
    char *args[] = {(char *)program, NULL};
    execv(program, args);
    _exit(127);
  }
  close(pipe_fds[1]);
  FILE *out = fdopen(pipe_fds[0], "r");
  if (out == NULL) {
    close(pipe_fds[0]);
  } else {
    /* Lines such as "\tlibgtk-3.so.0 => not found". */
    char *line = NULL;
    size_t size = 0;
    while (getline(&line, &size, out) >= 0) {
      char *arrow = strstr(line, " => not found");
      if (arrow == NULL) continue;
      *arrow = '\0';
      char *name = line + strspn(line, " \t");
      if (*name != '\0') note_missing(name);
    }
    free(line);
    fclose(out);
  }
  while (waitpid(pid, NULL, 0) < 0 && errno == EINTR) {
  }
}

int main(int argc, char **argv) {
  char self[PATH_MAX];
  ssize_t length = readlink("/proc/self/exe", self, sizeof self - 1);
  if (length <= 0) {
    fprintf(stderr, "AppRun: cannot read its own path\n");
    return 127;
  }
  self[length] = '\0';
  const char *top = dirname(self);
  char program[PATH_MAX];
  char daemon[PATH_MAX];
  if ((size_t)snprintf(program, sizeof program, "%s/usr/lib/brindle/brindle-desktop", top) >= sizeof program ||
      (size_t)snprintf(daemon, sizeof daemon, "%s/usr/lib/brindle/brindle", top) >= sizeof daemon) {
    fprintf(stderr, "AppRun: path too long\n");
    return 127;
  }

  trace_program(program);
  trace_program(daemon);
  for (size_t i = 0; i < sizeof kLoadedAtFirstUse / sizeof kLoadedAtFirstUse[0]; ++i) {
    void *handle = dlopen(kLoadedAtFirstUse[i], RTLD_LAZY | RTLD_LOCAL);
    if (handle == NULL)
      note_missing(kLoadedAtFirstUse[i]);
    else
      dlclose(handle);
  }
  if (missing_count > 0) {
    print_missing();
    return MISSING_STATUS;
  }

  argv[0] = program;
  (void)argc;
  execv(program, argv);
  fprintf(stderr, "AppRun: cannot run %s: %s\n", program, strerror(errno));
  return 127;
}

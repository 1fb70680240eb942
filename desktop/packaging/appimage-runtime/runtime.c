/* The AppImage's runtime: an ELF with the squashfs image of the AppDir
 * appended after its section header table (its last bytes as the linker
 * writes it). By default it mounts the image read-only through FUSE and runs
 * AppRun from the mount; without FUSE (or with APPIMAGE_EXTRACT_AND_RUN=1)
 * it extracts the image into a private directory and runs from there.
 *
 *   --appimage-offset   print the image's offset in this file
 *   --appimage-extract  extract the image into ./squashfs-root
 */
#define _GNU_SOURCE
#include <elf.h>
#include <errno.h>
#include <fcntl.h>
#include <ftw.h>
#include <limits.h>
#include <pthread.h>
#include <signal.h>
#include <stdbool.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <squashfuse/ll.h>

#define PREFIX "brindle AppImage: "
#define NO_IMAGE_STATUS 127
#define USAGE_STATUS 2

static const char kOptionList[] =
    "brindle AppImage options:\n"
    "  --appimage-extract  extract the image into ./squashfs-root\n"
    "  --appimage-offset   print the offset of the image in this file\n";

/* The end of the ELF part of `path`: the end of its section header table
 * (also the end of everything else the linker wrote); 0 when unreadable. */
static uint64_t elf_end(const char *path) {
  int fd = open(path, O_RDONLY | O_CLOEXEC);
  if (fd < 0) return 0;
  Elf64_Ehdr header;
  ssize_t n = pread(fd, &header, sizeof header, 0);
  close(fd);
  if (n != (ssize_t)sizeof header || memcmp(header.e_ident, ELFMAG, SELFMAG) != 0 ||
      header.e_ident[EI_CLASS] != ELFCLASS64)
    return 0;
  return header.e_shoff + (uint64_t)header.e_shentsize * header.e_shnum;
}

/* The image opened at `offset`, or false with nothing printed. */
static bool open_image(sqfs *fs, const char *path, uint64_t offset) {
  sqfs_fd_t fd;
  if (sqfs_fd_open(path, &fd, false) != SQFS_OK) return false;
  if (sqfs_init(fs, fd, (size_t)offset) != SQFS_OK) {
    sqfs_fd_close(fd);
    return false;
  }
  return true;
}

/* ---- Extraction ---------------------------------------------------------- */

/* Whether a link at `path` (relative to the tree's top, "/"-separated)
 * pointing at `target` stays inside the tree, read lexically. */
static bool link_stays_inside(const char *path, const char *target) {
  if (target[0] == '/' || target[0] == '\0') return false;
  int depth = 0;
  for (const char *p = path; *p; ++p)
    if (*p == '/') ++depth;
  const char *part = target;
  while (*part) {
    const char *slash = strchr(part, '/');
    size_t length = slash ? (size_t)(slash - part) : strlen(part);
    if (length == 2 && part[0] == '.' && part[1] == '.') {
      if (--depth < 0) return false;
    } else if (!(length == 0 || (length == 1 && part[0] == '.'))) {
      ++depth;
    }
    part += length + (slash ? 1 : 0);
  }
  return true;
}

static bool refused_name(const char *name) {
  return name[0] == '\0' || strcmp(name, ".") == 0 || strcmp(name, "..") == 0 || strchr(name, '/') != NULL;
}

static int refuse(const char *path, const char *why) {
  fprintf(stderr, PREFIX "refusing to extract %s: %s\n", path, why);
  return -1;
}

static int extract_file(sqfs *fs, sqfs_inode *inode, const char *target, mode_t mode) {
  int out = open(target, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (out < 0) return -1;
  static char buffer[1 << 16];
  uint64_t size = inode->xtra.reg.file_size;
  for (uint64_t done = 0; done < size;) {
    sqfs_off_t chunk = (sqfs_off_t)(size - done < sizeof buffer ? size - done : sizeof buffer);
    if (sqfs_read_range(fs, inode, (sqfs_off_t)done, &chunk, buffer) != SQFS_OK || chunk <= 0) {
      close(out);
      return -1;
    }
    for (ssize_t written = 0; written < chunk;) {
      ssize_t n = write(out, buffer + written, (size_t)(chunk - written));
      if (n < 0) {
        close(out);
        return -1;
      }
      written += n;
    }
    done += (uint64_t)chunk;
  }
  /* No set-user-ID, set-group-ID or sticky bits. */
  int result = fchmod(out, mode & 0777);
  return close(out) == 0 ? result : -1;
}

/* The whole image into `top` (made here, or existing and empty); 0 or -1
 * with a line on standard error. */
static int extract_image(sqfs *fs, const char *top) {
  if (mkdir(top, 0755) != 0 && errno != EEXIST) {
    fprintf(stderr, PREFIX "cannot make %s: %s\n", top, strerror(errno));
    return -1;
  }
  sqfs_traverse trv;
  if (sqfs_traverse_open(&trv, fs, sqfs_inode_root(fs)) != SQFS_OK) {
    fprintf(stderr, PREFIX "cannot read the image\n");
    return -1;
  }
  sqfs_err err = SQFS_OK;
  int result = 0;
  char target[PATH_MAX];
  while (result == 0 && sqfs_traverse_next(&trv, &err)) {
    if (trv.dir_end) continue;
    const char *name = sqfs_dentry_name(&trv.entry);
    if (refused_name(name)) {
      result = refuse(trv.path, "a name that leaves the tree");
      break;
    }
    if ((size_t)snprintf(target, sizeof target, "%s/%s", top, trv.path) >= sizeof target) {
      result = refuse(trv.path, "name too long");
      break;
    }
    sqfs_inode inode;
    if (sqfs_inode_get(fs, &inode, sqfs_dentry_inode(&trv.entry)) != SQFS_OK) {
      result = refuse(trv.path, "unreadable entry");
      break;
    }
    mode_t type = sqfs_mode(inode.base.inode_type) & S_IFMT;
    mode_t mode = inode.base.mode & 07777;
    if (type == S_IFDIR) {
      if (mkdir(target, (mode & 0777) | 0700) != 0) result = -1;
    } else if (type == S_IFREG) {
      result = extract_file(fs, &inode, target, mode);
    } else if (type == S_IFLNK) {
      size_t size = inode.xtra.symlink_size + 1;
      char *link = malloc(size);
      if (link == NULL || sqfs_readlink(fs, &inode, link, &size) != SQFS_OK) {
        result = refuse(trv.path, "unreadable link");
      } else if (!link_stays_inside(trv.path, link)) {
        result = refuse(trv.path, "a link that leaves the tree");
      } else if (symlink(link, target) != 0) {
        result = -1;
      }
      free(link);
    }
    /* Devices, fifos and sockets are left out. */
    if (result != 0 && errno != 0 && type != S_IFLNK)
      fprintf(stderr, PREFIX "cannot extract %s: %s\n", trv.path, strerror(errno));
  }
  if (result == 0 && err != SQFS_OK) {
    fprintf(stderr, PREFIX "cannot read the image\n");
    result = -1;
  }
  sqfs_traverse_close(&trv);
  return result;
}

static int remove_entry(const char *path, const struct stat *st, int flag, struct FTW *ftw) {
  (void)st, (void)flag, (void)ftw;
  return remove(path);
}

static void remove_tree(const char *path) { nftw(path, remove_entry, 16, FTW_DEPTH | FTW_PHYS); }

/* ---- Running AppRun -------------------------------------------------------- */

static volatile pid_t child_pid = 0;

static void forward_signal(int sig) {
  if (child_pid > 0) kill(child_pid, sig);
}

/* A fresh 0700 directory below $XDG_RUNTIME_DIR, else the temporary one. */
static char *private_directory(void) {
  const char *base = getenv("XDG_RUNTIME_DIR");
  struct stat st;
  if (base == NULL || base[0] != '/' || stat(base, &st) != 0 || !S_ISDIR(st.st_mode)) {
    base = getenv("TMPDIR");
    if (base == NULL || base[0] != '/') base = "/tmp";
  }
  char *path = NULL;
  if (asprintf(&path, "%s/brindle-appimage-XXXXXX", base) < 0) return NULL;
  if (mkdtemp(path) == NULL) {
    free(path);
    return NULL;
  }
  return path;
}

/* AppRun of `appdir` as a child with APPIMAGE and APPDIR; its exit status
 * (128 + the signal that ended it). SIGINT and SIGTERM go on to it. */
static int run_app(const char *image, const char *appdir, int argc, char **argv) {
  char *app_run = NULL;
  if (asprintf(&app_run, "%s/AppRun", appdir) < 0) return 1;
  struct sigaction forward = {0};
  forward.sa_handler = forward_signal;
  sigemptyset(&forward.sa_mask);
  forward.sa_flags = SA_RESTART;
  // Held from before the fork until the handlers are in place: a SIGINT or
  // SIGTERM that came between the two used to end the runtime and leave its
  // child running, with the extracted tree or the mount behind.
  sigset_t stops, before;
  sigemptyset(&stops);
  sigaddset(&stops, SIGINT);
  sigaddset(&stops, SIGTERM);
  sigprocmask(SIG_BLOCK, &stops, &before);
  pid_t pid = fork();
  if (pid < 0) {
    fprintf(stderr, PREFIX "cannot start AppRun: %s\n", strerror(errno));
    sigprocmask(SIG_SETMASK, &before, NULL);
    return 1;
  }
  if (pid == 0) {
    sigprocmask(SIG_SETMASK, &before, NULL);
    setenv("APPIMAGE", image, 1);
    setenv("APPDIR", appdir, 1);
    char **args = calloc((size_t)argc + 1, sizeof *args);
    if (args == NULL) _exit(127);
    args[0] = app_run;
    for (int i = 1; i < argc; ++i) args[i] = argv[i];
    execv(app_run, args);
    fprintf(stderr, PREFIX "cannot run %s: %s\n", app_run, strerror(errno));
    _exit(127);
  }
  child_pid = pid;
  sigaction(SIGINT, &forward, NULL);
  sigaction(SIGTERM, &forward, NULL);
  // One that came meanwhile is handled now: it goes on to the child.
  sigprocmask(SIG_SETMASK, &before, NULL);
  int status = 0;
  while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  child_pid = 0;
  free(app_run);
  if (WIFEXITED(status)) return WEXITSTATUS(status);
  if (WIFSIGNALED(status)) return 128 + WTERMSIG(status);
  return 1;
}

static int extract_and_run(sqfs *fs, const char *image, const char *why, int argc, char **argv) {
  char *dir = private_directory();
  if (dir == NULL) {
    fprintf(stderr, PREFIX "cannot make a private directory: %s\n", strerror(errno));
    return 1;
  }
  fprintf(stderr, PREFIX "%s: extracting into %s and running from there\n", why, dir);
  int status = 1;
  if (extract_image(fs, dir) == 0) status = run_app(image, dir, argc, argv);
  remove_tree(dir);
  free(dir);
  return status;
}

static void *serve_mount(void *session) {
  fuse_session_loop((struct fuse_session *)session);
  return NULL;
}

/* Mounted and run: the status, or -1 when the image could not be mounted
 * (nothing is left behind then). */
static int mount_and_run(const char *image, uint64_t offset, int argc, char **argv) {
  char *dir = private_directory();
  if (dir == NULL) return -1;
  sqfs_ll *ll = sqfs_ll_open(image, (size_t)offset);
  if (ll == NULL) {
    rmdir(dir);
    free(dir);
    return -1;
  }
  struct fuse_lowlevel_ops ops = {0};
  ops.getattr = sqfs_ll_op_getattr;
  ops.opendir = sqfs_ll_op_opendir;
  ops.releasedir = sqfs_ll_op_releasedir;
  ops.readdir = sqfs_ll_op_readdir;
  ops.lookup = sqfs_ll_op_lookup;
  ops.open = sqfs_ll_op_open;
  ops.create = sqfs_ll_op_create;
  ops.release = sqfs_ll_op_release;
  ops.read = sqfs_ll_op_read;
  ops.readlink = sqfs_ll_op_readlink;
  ops.listxattr = sqfs_ll_op_listxattr;
  ops.getxattr = sqfs_ll_op_getxattr;
  ops.forget = sqfs_ll_op_forget;
  ops.statfs = stfs_ll_op_statfs;
  char *fuse_argv[] = {(char *)"brindle-appimage", (char *)"-o", (char *)"ro,nodev,nosuid", NULL};
  struct fuse_args args = FUSE_ARGS_INIT(3, fuse_argv);
  sqfs_ll_chan channel;
  if (sqfs_ll_mount(&channel, dir, &args, &ops, sizeof ops, ll) != SQFS_OK) {
    sqfs_ll_destroy(ll);
    rmdir(dir);
    free(dir);
    return -1;
  }
  /* The child gets no descriptor of the mount's channel. */
  fcntl(fuse_session_fd(channel.session), F_SETFD, FD_CLOEXEC);
  pthread_t server;
  sigset_t all, previous;
  sigfillset(&all);
  pthread_sigmask(SIG_BLOCK, &all, &previous);
  int started = pthread_create(&server, NULL, serve_mount, channel.session);
  pthread_sigmask(SIG_SETMASK, &previous, NULL);
  int status = 1;
  if (started == 0) {
    status = run_app(image, dir, argc, argv);
    fuse_session_exit(channel.session);
  }
  /* Unmounting ends the serving thread's read; the session goes with it. */
  if (started == 0) {
    fuse_session_unmount(channel.session);
    pthread_join(server, NULL);
  }
  sqfs_ll_unmount(&channel, dir);
  sqfs_ll_destroy(ll);
  rmdir(dir);
  free(dir);
  return status;
}

int main(int argc, char **argv) {
  char image[PATH_MAX];
  ssize_t length = readlink("/proc/self/exe", image, sizeof image - 1);
  if (length <= 0) {
    fprintf(stderr, PREFIX "cannot read its own path\n");
    return 1;
  }
  image[length] = '\0';
  uint64_t offset = elf_end(image);

  const char *option = argc > 1 && strncmp(argv[1], "--appimage-", 11) == 0 ? argv[1] : NULL;
  if (option != NULL && strcmp(option, "--appimage-offset") == 0) {
    printf("%llu\n", (unsigned long long)offset);
    return 0;
  }
  if (option != NULL && strcmp(option, "--appimage-extract") != 0) {
    fputs(kOptionList, stderr);
    return USAGE_STATUS;
  }

  sqfs fs;
  if (offset == 0 || !open_image(&fs, image, offset)) {
    fprintf(stderr, PREFIX "no squashfs image at offset %llu\n", (unsigned long long)offset);
    return NO_IMAGE_STATUS;
  }
  if (option != NULL) return extract_image(&fs, "squashfs-root") == 0 ? 0 : 1;

  const char *requested = getenv("APPIMAGE_EXTRACT_AND_RUN");
  if (requested != NULL && strcmp(requested, "1") == 0)
    return extract_and_run(&fs, image, "APPIMAGE_EXTRACT_AND_RUN=1", argc, argv);
  if (access("/dev/fuse", R_OK | W_OK) != 0)
    return extract_and_run(&fs, image, "FUSE is unavailable (no usable /dev/fuse)", argc, argv);
  int status = mount_and_run(image, offset, argc, argv);
  if (status < 0) return extract_and_run(&fs, image, "FUSE is unavailable (the mount failed)", argc, argv);
  return status;
}

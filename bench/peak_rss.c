/* Runs a program and writes its peak resident memory in KiB to a file:

     bench_peak_rss OUT-FILE PROGRAM [ARGUMENT...]

   The program's standard input and output are the null device, standard error is kept; the exit
   status is the program's (127 when it cannot start).

   Why a separate launcher: on Linux a child's peak, as wait4 reports it, is at least the resident
   size of the process it was started from, because exec records the replaced address space's
   peak too. A benchmark's own few MiB would hide a small program's figure. This launcher is
   linked statically where it can be, so the address space it hands over is a few pages. */
#include <errno.h>
#include <fcntl.h>
#include <spawn.h>
#include <stdio.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

extern char** environ;

int main(int argc, char** argv) {
  if (argc < 3) {
    (void)fprintf(stderr, "usage: bench_peak_rss OUT-FILE PROGRAM [ARGUMENT...]\n");
    return 2;
  }
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  pid_t pid;
  const int error = posix_spawnp(&pid, argv[2], &actions, NULL, argv + 2, environ);
  posix_spawn_file_actions_destroy(&actions);
  if (error != 0) return 127;
  int status = 0;
  struct rusage usage;
  while (wait4(pid, &status, 0, &usage) < 0) {
    if (errno != EINTR) return 127;
  }
  long kib = usage.ru_maxrss;
#ifdef __APPLE__
  kib /= 1024; /* bytes there */
#endif
  FILE* out = fopen(argv[1], "w");
  if (out != NULL) {
    (void)fprintf(out, "%ld\n", kib);
    (void)fclose(out);
  }
  return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

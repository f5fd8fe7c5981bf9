/* A stand-in for `ps -axo pid=,comm=` on a busy Mac: 400 processes, 300 of them the system's own
   (never sent to codesign) and 100 applications in /Applications, each at a path of its own
   (bench_listing.h creates those files, so that the sentry reads their signers once and then
   finds them in its cache). Prints the listing at once and succeeds; with BENCH_CALL_LOG set it
   first records its call, like recording_fake. */
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include "bench_listing.h"

int main(int argc, char** argv) {
  (void)argc;
  (void)argv;
  const char* log = getenv("BENCH_CALL_LOG");
  if (log != NULL && *log != '\0') {
    static const char kCall[] = "ps -axo pid=,comm=\n";
    int fd = open(log, O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
    if (fd >= 0) {
      ssize_t written = write(fd, kCall, sizeof kCall - 1);
      (void)written;
      close(fd);
    }
  }
  static char listing[BENCH_LISTED_PROCESSES * 96];
  size_t used = 0;
  for (int i = 0; i < BENCH_LISTED_PROCESSES; ++i) {
    char path[80];
    BenchListedPath(i, path, sizeof path);
    int n = snprintf(listing + used, sizeof listing - used, "%5d %s\n", 100 + i, path);
    if (n < 0 || (size_t)n >= sizeof listing - used) break;
    used += (size_t)n;
  }
  size_t done = 0;
  while (done < used) {
    ssize_t n = write(STDOUT_FILENO, listing + done, used - done);
    if (n <= 0) return 1;
    done += (size_t)n;
  }
  return 0;
}

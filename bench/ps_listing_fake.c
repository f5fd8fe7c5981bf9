/* A stand-in for `ps -axww -o pid=,uid=,lstart=,comm=` on a busy Mac: 400 processes, 300 of them
   the system's own (never sent to codesign) and 100 applications in /Applications, each at a path
   of its own (bench_listing.h creates those files, so that the sentry reads their signers once
   and then finds them in its cache). With BENCH_LIST_BROWSER set, Safari runs too. Prints the
   listing at once and succeeds; with BENCH_CALL_LOG set it first records its call, like
   recording_fake. */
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
    static const char kCall[] = "ps -axww -o pid=,uid=,lstart=,comm=\n";
    int fd = open(log, O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
    if (fd >= 0) {
      ssize_t written = write(fd, kCall, sizeof kCall - 1);
      (void)written;
      close(fd);
    }
  }
  static char listing[(BENCH_LISTED_PROCESSES + 1) * 128];
  size_t used = 0;
  const int browser = getenv("BENCH_LIST_BROWSER") != NULL;
  for (int i = 0; i < BENCH_LISTED_PROCESSES + browser; ++i) {
    char path[80];
    if (i < BENCH_LISTED_PROCESSES) {
      BenchListedPath(i, path, sizeof path);
    } else {
      (void)snprintf(path, sizeof path, "/Applications/Safari.app/Contents/MacOS/Safari");
    }
    int n = snprintf(listing + used, sizeof listing - used, "%5d %5d Wed Dec 16 08:57:59 2026 %s\n",
                     100 + i, i < 300 ? 0 : 501, path);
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

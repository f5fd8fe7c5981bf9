/* The macOS tools of the time-to-alert benchmark, one program under every tool's name (told apart
   by argv[0]). Times are nanoseconds of the system's real-time clock, written as decimal text.
     ps         lists Safari running, nothing else;
     osascript  the browser query: answers Safari's one window, titled as a scam page once the
                moment in $BENCH_ALERT_DIR/arrival has come, and notes each query's moment in
                `queries` and the first query that saw the scam in `seen`;
                an alert: notes its start in `alert` (the first only) and exits at once, as if
                declined; anything else (the mute): exits at once;
     the rest   exit at once. */
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>
#include <unistd.h>

static long long Now(void) {
  struct timespec t;
  clock_gettime(CLOCK_REALTIME, &t);
  return (long long)t.tv_sec * 1000000000LL + t.tv_nsec;
}

/* Writes `moment` to dir/name: appended, or only when the file does not exist yet. */
static void Note(const char* name, long long moment, int first_only) {
  const char* dir = getenv("BENCH_ALERT_DIR");
  if (dir == NULL) return;
  char path[4096];
  (void)snprintf(path, sizeof path, "%s/%s", dir, name);
  const int flags = O_WRONLY | O_CREAT | O_CLOEXEC | (first_only ? O_EXCL : O_APPEND);
  const int fd = open(path, flags, 0600);
  if (fd < 0) return;
  char line[32];
  const int n = snprintf(line, sizeof line, "%lld\n", moment);
  if (n > 0) (void)!write(fd, line, (size_t)n);
  (void)close(fd);
}

static long long Arrival(void) {
  const char* dir = getenv("BENCH_ALERT_DIR");
  if (dir == NULL) return -1;
  char path[4096];
  (void)snprintf(path, sizeof path, "%s/arrival", dir);
  FILE* f = fopen(path, "r");
  if (f == NULL) return -1;
  long long arrival = -1;
  if (fscanf(f, "%lld", &arrival) != 1) arrival = -1;
  (void)fclose(f);
  return arrival;
}

int main(int argc, char** argv) {
  const long long started = Now();
  const char* name = strrchr(argv[0], '/');
  name = name != NULL ? name + 1 : argv[0];
  if (strcmp(name, "ps") == 0) {
    static const char listing[] =
        "  300   501 Wed Dec 16 08:57:59 2026 /Applications/Safari.app/Contents/MacOS/Safari\n";
    return write(1, listing, sizeof listing - 1) == (ssize_t)(sizeof listing - 1) ? 0 : 1;
  }
  if (strcmp(name, "osascript") != 0) return 0;
  int query = 0;
  int alert = 0;
  for (int i = 1; i < argc; ++i) {
    if (strcmp(argv[i], "set sep to tab") == 0) query = 1;
    if (strncmp(argv[i], "display alert ", 14) == 0) alert = 1;
  }
  if (alert) {
    Note("alert", started, 1);
    return 0;
  }
  if (!query) return 0;
  Note("queries", started, 0);
  const long long arrival = Arrival();
  if (arrival < 0 || started < arrival) return 0;
  Note("seen", started, 1);
  static const char record[] = "1\tCRITICAL ALERT: call now\t\n";
  return write(1, record, sizeof record - 1) == (ssize_t)(sizeof record - 1) ? 0 : 1;
}

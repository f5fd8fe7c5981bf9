/* A command stand-in that prints nothing and succeeds, like fast_fake, but first appends its call
   (the name it was started by and its arguments, joined by blanks) as one line to the file named
   by BENCH_CALL_LOG. Benchmarks use it to count a daemon's cycles and to check that a floor loop
   runs exactly the commands the program does. One write per call, so lines never interleave. */
#include <fcntl.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

int main(int argc, char** argv) {
  const char* log = getenv("BENCH_CALL_LOG");
  if (log == NULL || *log == '\0') return 0;
  char line[4096];
  size_t used = 0;
  for (int i = 0; i < argc; ++i) {
    const char* text = argv[i];
    if (i == 0) {
      const char* slash = strrchr(text, '/');
      if (slash != NULL) text = slash + 1;
    }
    size_t room = sizeof line - used - 1; /* one byte stays for the line break */
    if (i > 0) {
      if (room == 0) break;
      line[used++] = ' ';
      --room;
    }
    size_t length = strlen(text);
    if (length > room) length = room;
    /* The line is written out by its length, never read as a C string. */
    memcpy(line + used, text, length); /* NOLINT(bugprone-not-null-terminated-result) */
    used += length;
  }
  line[used++] = '\n';
  int fd = open(log, O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
  if (fd < 0) return 0;
  ssize_t written = write(fd, line, used);
  (void)written;
  close(fd);
  return 0;
}

/* The process listing the benchmarks give the sentry (see ps_listing_fake.c): which paths it
   holds, shared by the fake that prints them and the benchmark that creates the application
   files. C, so that both can include it. */
#ifndef TRELLAX_BENCH_LISTING_H
#define TRELLAX_BENCH_LISTING_H

#include <stddef.h>
#include <stdio.h>

enum { BENCH_LISTED_PROCESSES = 400, BENCH_LISTED_SYSTEM = 300 };

/* The executable path of listed process `i`: the system's own first, then the applications. */
static inline void BenchListedPath(int i, char* out, size_t size) {
  if (i < BENCH_LISTED_SYSTEM / 2) {
    (void)snprintf(out, size, "/System/Library/PrivateFrameworks/Bench.framework/d%03d", i);
  } else if (i < BENCH_LISTED_SYSTEM) {
    (void)snprintf(out, size, "/usr/libexec/benchd%03d", i);
  } else {
    int app = i - BENCH_LISTED_SYSTEM;
    (void)snprintf(out, size, "/Applications/BenchTool%03d.app/Contents/MacOS/BenchTool%03d", app,
                   app);
  }
}

#endif

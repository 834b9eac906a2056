/* Stands in for the host application in the agent's black-box tests.
 *
 * Each start appends "start <pid> <unix ms> <args...>" to $KV_STUB_LOG. With
 * $KV_STUB_LIFETIME_MS it exits after that long (logging "exit <pid> <ms>"),
 * otherwise it waits until it is killed. It is a compiled program so that
 * the kernel reports its own path, not an interpreter's, as its executable. */
#include <stdio.h>
#include <stdlib.h>
#include <time.h>
#include <unistd.h>

static long long nowMillis(void) {
  struct timespec t;
  clock_gettime(CLOCK_REALTIME, &t);
  return (long long)t.tv_sec * 1000 + t.tv_nsec / 1000000;
}

static void logLine(const char* what, int argc, char** argv) {
  const char* path = getenv("KV_STUB_LOG");
  if (!path) return;
  FILE* log = fopen(path, "a");
  if (!log) return;
  fprintf(log, "%s %d %lld", what, (int)getpid(), nowMillis());
  for (int i = 1; i < argc; ++i) fprintf(log, " %s", argv[i]);
  fputc('\n', log);
  fclose(log);
}

int main(int argc, char** argv) {
  logLine("start", argc, argv);
  const char* lifetime = getenv("KV_STUB_LIFETIME_MS");
  if (lifetime) {
    usleep((useconds_t)atoi(lifetime) * 1000);
    logLine("exit", 1, argv);
    return 0;
  }
  for (;;) pause();
}

/* load_probe LIBRARY [entry]: times one dlopen(LIBRARY, RTLD_LAZY) in this
 * fresh process and prints the nanoseconds it took. With "entry" it then
 * checks that the Node-API version query answers 8, so a library that opened
 * but cannot serve its host is not counted as a fast load.
 *
 * Built twice: plain, and linked against libstdc++ so the C++ runtime is
 * already in the process before the timer starts, as it is in Node.js. */
#include <dlfcn.h>
#include <stdint.h>
#include <stdio.h>
#include <string.h>
#include <time.h>

static int64_t now_ns(void) {
  struct timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return (int64_t)ts.tv_sec * 1000000000 + ts.tv_nsec;
}

int main(int argc, char** argv) {
  if (argc < 2) {
    fprintf(stderr, "usage: %s LIBRARY [entry]\n", argv[0]);
    return 64;
  }
  int64_t start = now_ns();
  void* lib = dlopen(argv[1], RTLD_LAZY | RTLD_LOCAL);
  int64_t end = now_ns();
  if (lib == NULL) {
    fprintf(stderr, "%s\n", dlerror());
    return 2;
  }
  if (argc > 2 && strcmp(argv[2], "entry") == 0) {
    int32_t (*version)(void) =
        (int32_t(*)(void))dlsym(lib, "node_api_module_get_api_version_v1");
    if (version == NULL || version() != 8) {
      fprintf(stderr, "%s: no Node-API version 8\n", argv[1]);
      return 3;
    }
  }
  printf("%lld\n", (long long)(end - start));
  return 0;
}

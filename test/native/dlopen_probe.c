/* dlopen_probe MODULE [FLAGS]: opens MODULE with RTLD_LAZY (or RTLD_NOW when
 * FLAGS is "now"), asks its Node-API version twice and prints
 * "version N N", or the loader's error on stderr with exit status 2. */
#include <dlfcn.h>
#include <stdint.h>
#include <stdio.h>
#include <string.h>

int main(int argc, char** argv) {
  if (argc < 2) {
    fprintf(stderr, "usage: %s MODULE [now]\n", argv[0]);
    return 64;
  }
  int mode = (argc > 2 && strcmp(argv[2], "now") == 0) ? RTLD_NOW : RTLD_LAZY;
  void* lib = dlopen(argv[1], mode | RTLD_LOCAL);
  if (lib == NULL) {
    fprintf(stderr, "%s\n", dlerror());
    return 2;
  }
  int32_t (*version)(void) =
      (int32_t(*)(void))dlsym(lib, "node_api_module_get_api_version_v1");
  if (version == NULL) {
    fprintf(stderr, "%s\n", dlerror());
    return 3;
  }
  int32_t first = version();
  int32_t second = version();
  printf("version %d %d\n", (int)first, (int)second);
  if (dlclose(lib) != 0) {
    fprintf(stderr, "%s\n", dlerror());
    return 4;
  }
  return 0;
}

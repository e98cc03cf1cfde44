/* The start every C host shares: libquendix.so is loaded the way an installer
   loads it, by the absolute path given as the first argument. */
#ifndef QUENDIX_SRC_CORE_TESTS_C_HOST_LIBRARY_H_
#define QUENDIX_SRC_CORE_TESTS_C_HOST_LIBRARY_H_

#include <dlfcn.h>
#include <stdio.h>

/* The library's handle, or NULL once the reason is on stderr (a load error
   names the host) and *exit_code holds the status to leave with: 2 for a
   missing or relative path, 1 when the load fails. */
static inline void* LoadHostLibrary(int argc, char** argv, const char* host, int* exit_code) {
  if (argc < 2 || argv[1][0] != '/') {
    fprintf(stderr, "usage: %s /absolute/path/libquendix.so\n", argv[0]);
    *exit_code = 2;
    return NULL;
  }
  void* lib = dlopen(argv[1], RTLD_NOW | RTLD_LOCAL);
  if (lib == NULL) {
    fprintf(stderr, "%s: %s\n", host, dlerror());
    *exit_code = 1;
  }
  return lib;
}

#endif /* QUENDIX_SRC_CORE_TESTS_C_HOST_LIBRARY_H_ */

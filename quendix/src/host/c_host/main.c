/* A C host that loads libquendix.so the way the installer does: by absolute
   path, binding six exports by name. Exit status 0 when every call answers
   as the host expects; the first failing step is printed. */
#include <dlfcn.h>
#include <stdint.h>
#include <stdio.h>
#include <string.h>

#include "../../core/tests/c_host_library.h"

/* dlsym returns an untyped pointer, so the compiler can't check these types against the library;
   each has to match its export's real signature. */
typedef int (*OpenFn)(const char*);
typedef int (*CloseFn)(void);
typedef int (*RewriteFn)(const char*, char*, size_t, int);
typedef int (*LogLevelFn)(int);
typedef int (*KeyValueFn)(const char*, int, int64_t);
typedef int (*ConfigPathFn)(const char*);

/* The return leaves the calling function, so the macro fits only where returning 1 means failure.
   The do-while wrapper makes it act as a single statement. */
#define EXPECT(cond)                                         \
  do {                                                       \
    if (!(cond)) {                                           \
      fprintf(stderr, "c_host: failed: %s\n", #cond);        \
      return 1;                                              \
    }                                                        \
  } while (0)

int main(int argc, char** argv) {
  int exit_code = 0;
  void* lib = LoadHostLibrary(argc, argv, "c_host", &exit_code);
  /* LoadHostLibrary supplies the exit status for this case through exit_code. */
  if (lib == NULL) return exit_code;
  OpenFn open_sdk = (OpenFn)dlsym(lib, "zq_open_sdk");
  CloseFn close_sdk = (CloseFn)dlsym(lib, "zq_close_sdk");
  RewriteFn rewrite = (RewriteFn)dlsym(lib, "zq_rewrite_url");
  LogLevelFn set_log_level = (LogLevelFn)dlsym(lib, "zq_set_log_level");
  KeyValueFn set_key_value = (KeyValueFn)dlsym(lib, "zq_set_key_value");
  ConfigPathFn set_config_path = (ConfigPathFn)dlsym(lib, "zq_set_config_path");
  /* All six pointers are checked before the first call, since calling a missing export would jump
     to null. */
  EXPECT(open_sdk && close_sdk && rewrite && set_log_level && set_key_value && set_config_path);

  /* The calls below depend on their order: close gives -2 while nothing is open, and a second open
     gives -1. */
  EXPECT(close_sdk() == -2);
  EXPECT(set_log_level(4) == 0);
  EXPECT(open_sdk(NULL) == 0);
  EXPECT(open_sdk(NULL) == -1);
  char buf[2048];
  const char* origin = "https://origin.example/pkg/setup.bin?x=1";
  EXPECT(rewrite(origin, buf, sizeof(buf), 2) == 0);
  EXPECT(strlen(buf) < sizeof(buf));
  EXPECT(rewrite(NULL, buf, sizeof(buf), 2) == -4);
  /* An empty string is accepted here, while NULL gives -4; the same empty-string call gives -3
     once the library is closed. */
  EXPECT(set_key_value("", 15, 0) == 0);
  EXPECT(set_key_value(NULL, 15, 0) == -4);
  /* The path is refused because the library is already open. */
  EXPECT(set_config_path("/tmp/quendix-c-host") == -1);
  EXPECT(close_sdk() == 0);
  EXPECT(close_sdk() == -2);
  EXPECT(set_key_value("", 15, 0) == -3);
  printf("c_host: ok\n");
  return 0;
}

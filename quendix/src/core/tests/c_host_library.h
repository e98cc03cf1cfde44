/* The start every C host shares: libquendix.so is loaded the way an installer
   loads it, by the absolute path given as the first argument. */
#ifndef QUENDIX_SRC_CORE_TESTS_C_HOST_LIBRARY_H_
#define QUENDIX_SRC_CORE_TESTS_C_HOST_LIBRARY_H_

#include <dlfcn.h>
#include <stddef.h>
#include <stdint.h>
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

/* The exports the test hosts call, bound by name; a missing one is NULL and
   each host checks the ones it calls. */
struct HostExports {
  int (*open_sdk)(const char* device_id);
  int (*close_sdk)(void);
  const char* (*get_version)(void);
  int (*rewrite_url)(const char* url, char* buf, size_t buf_size, int mode);
  int (*get_info)(const char* url, char* buf, size_t buf_size);
  int (*stop_task)(const char* url);
  int (*set_preload_url)(const char* url, int64_t start, int64_t end);
  int (*set_config_path)(const char* path);
  int (*set_key_value)(const char* url, int key, int64_t value);
  int (*set_str_value)(const char* url, int key, const char* value);
  int (*set_log_level)(int level);
  int (*network_changed)(int type);
};

static inline void BindHostExports(void* lib, struct HostExports* zq) {
  /* POSIX lets dlsym's object pointer stand for a function. */
#define QUENDIX_BIND(field) *(void**)(&zq->field) = dlsym(lib, "zq_" #field)
  QUENDIX_BIND(open_sdk);
  QUENDIX_BIND(close_sdk);
  QUENDIX_BIND(get_version);
  QUENDIX_BIND(rewrite_url);
  QUENDIX_BIND(get_info);
  QUENDIX_BIND(stop_task);
  QUENDIX_BIND(set_preload_url);
  QUENDIX_BIND(set_config_path);
  QUENDIX_BIND(set_key_value);
  QUENDIX_BIND(set_str_value);
  QUENDIX_BIND(set_log_level);
  QUENDIX_BIND(network_changed);
#undef QUENDIX_BIND
}

#endif /* QUENDIX_SRC_CORE_TESTS_C_HOST_LIBRARY_H_ */

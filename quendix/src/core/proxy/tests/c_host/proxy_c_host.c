/* A C host for the proxy's end-to-end test: loads libquendix.so by absolute
   path and runs one command per stdin line, answering one line each:
     open                      -> "open <rc>"
     version                   -> "version <text>"
     rewrite <mode> <url>      -> "rewrite <rc> <url or ->"
     info [<url>]              -> "info <rc> <text>" (no url: all tasks)
     stop <url>                -> "stop <rc>"
     preload <start> <end> <url> -> "preload <rc>"
     close                     -> "close <rc>"
     path <dir>                -> "path <rc>" (zq_set_config_path)
     key <key> <value> [<url>] -> "key <rc>" (zq_set_key_value)
     str <key> <value> [<url>] -> "str <rc>" (zq_set_str_value)
     log <level>               -> "log <rc>" (zq_set_log_level; lines go to stderr)
     heap                      -> "heap <in use> <free> <mapped> <top>" (allocator, KiB)
   Exits at end of input. */
#include <malloc.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "../../../tests/c_host_library.h"

int main(int argc, char** argv) {
  int exit_code = 0;
  void* lib = LoadHostLibrary(argc, argv, "proxy_c_host", &exit_code);
  if (lib == NULL) return exit_code;
  struct HostExports zq;
  BindHostExports(lib, &zq);
  if (!zq.open_sdk || !zq.close_sdk || !zq.rewrite_url || !zq.get_info || !zq.stop_task ||
      !zq.set_preload_url || !zq.get_version || !zq.set_config_path || !zq.set_key_value ||
      !zq.set_str_value || !zq.set_log_level) {
    fprintf(stderr, "proxy_c_host: missing export\n");
    return 1;
  }
  static char line[8192];
  static char out[65536];
  while (fgets(line, sizeof(line), stdin) != NULL) {
    line[strcspn(line, "\r\n")] = '\0';
    if (strcmp(line, "open") == 0) {
      printf("open %d\n", zq.open_sdk(NULL));
    } else if (strcmp(line, "version") == 0) {
      printf("version %s\n", zq.get_version());
    } else if (strncmp(line, "rewrite ", 8) == 0) {
      char* rest = line + 8;
      int mode = atoi(rest);
      char* url = strchr(rest, ' ');
      int rc = zq.rewrite_url(url ? url + 1 : "", out, sizeof(out), mode);
      printf("rewrite %d %s\n", rc, rc == 0 ? out : "-");
    } else if (strncmp(line, "info", 4) == 0) {
      const char* url = line[4] == ' ' ? line + 5 : "";
      out[0] = 'x';
      int rc = zq.get_info(url, out, sizeof(out));
      printf("info %d %s\n", rc, out);
    } else if (strncmp(line, "stop ", 5) == 0) {
      printf("stop %d\n", zq.stop_task(line + 5));
    } else if (strncmp(line, "preload ", 8) == 0) {
      char* end = NULL;
      long long start = strtoll(line + 8, &end, 10);
      long long stop = strtoll(end, &end, 10);
      printf("preload %d\n", zq.set_preload_url(end + 1, start, stop));
    } else if (strncmp(line, "path ", 5) == 0) {
      printf("path %d\n", zq.set_config_path(line + 5));
    } else if (strncmp(line, "key ", 4) == 0) {
      char* end = NULL;
      long key = strtol(line + 4, &end, 10);
      long long value = strtoll(end, &end, 10);
      const char* url = *end == ' ' ? end + 1 : "";
      printf("key %d\n", zq.set_key_value(url, (int)key, value));
    } else if (strncmp(line, "str ", 4) == 0) {
      char* end = NULL;
      long key = strtol(line + 4, &end, 10);
      while (*end == ' ') ++end;
      char* value = end;
      char* space = strchr(value, ' ');
      const char* url = "";
      if (space != NULL) {
        *space = '\0';
        url = space + 1;
      }
      printf("str %d\n", zq.set_str_value(url, (int)key, value));
    } else if (strncmp(line, "log ", 4) == 0) {
      printf("log %d\n", zq.set_log_level(atoi(line + 4)));
    } else if (strcmp(line, "heap") == 0) {
      struct mallinfo2 m = mallinfo2();
      printf("heap %zu %zu %zu %zu\n", m.uordblks >> 10, m.fordblks >> 10, m.hblkhd >> 10,
             m.keepcost >> 10);
    } else if (strcmp(line, "close") == 0) {
      printf("close %d\n", zq.close_sdk());
    } else {
      printf("unknown\n");
    }
    fflush(stdout);
  }
  return 0;
}

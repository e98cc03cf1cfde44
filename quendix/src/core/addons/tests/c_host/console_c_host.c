/* A C host for the console's end-to-end test: loads libquendix.so by absolute
   path and runs one command per stdin line, answering one line each:
     path <dir>           -> "path <rc>"     (zq_set_config_path)
     open                 -> "open <rc>"
     level <n>            -> "level <rc>"
     str <key> <value>    -> "str <rc>"      (zq_set_str_value, global)
     net <type>           -> "net <rc>"      (zq_network_changed)
     rewrite <url>        -> "rewrite <rc> <url or ->" (mode 0)
     close                -> "close <rc>"
   Exits at end of input. */
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "../../../tests/c_host_library.h"

int main(int argc, char** argv) {
  int exit_code = 0;
  void* lib = LoadHostLibrary(argc, argv, "console_c_host", &exit_code);
  if (lib == NULL) return exit_code;
  struct HostExports zq;
  BindHostExports(lib, &zq);
  if (!zq.open_sdk || !zq.close_sdk || !zq.set_log_level || !zq.set_str_value || !zq.network_changed ||
      !zq.rewrite_url || !zq.set_config_path) {
    fprintf(stderr, "console_c_host: missing export\n");
    return 1;
  }
  static char line[65536];
  while (fgets(line, sizeof(line), stdin) != NULL) {
    line[strcspn(line, "\r\n")] = '\0';
    if (strcmp(line, "open") == 0) {
      printf("open %d\n", zq.open_sdk(NULL));
    } else if (strncmp(line, "path ", 5) == 0) {
      printf("path %d\n", zq.set_config_path(line + 5));
    } else if (strncmp(line, "level ", 6) == 0) {
      printf("level %d\n", zq.set_log_level(atoi(line + 6)));
    } else if (strncmp(line, "str ", 4) == 0) {
      int key = atoi(line + 4);
      char* value = strchr(line + 4, ' ');
      printf("str %d\n", zq.set_str_value("", key, value ? value + 1 : ""));
    } else if (strncmp(line, "net ", 4) == 0) {
      printf("net %d\n", zq.network_changed(atoi(line + 4)));
    } else if (strncmp(line, "rewrite ", 8) == 0) {
      static char out[65536];
      int rc = zq.rewrite_url(line + 8, out, sizeof(out), 0);
      printf("rewrite %d %s\n", rc, rc == 0 ? out : "-");
    } else if (strcmp(line, "close") == 0) {
      printf("close %d\n", zq.close_sdk());
    } else {
      printf("unknown\n");
    }
    fflush(stdout);
  }
  return 0;
}

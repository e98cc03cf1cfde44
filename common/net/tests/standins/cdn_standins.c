/* Stand-in libraries for the CDN-switch tests, one source built twice:
   - STANDIN_QUENDIX_NO_REWRITE: a Quendix build lacking zq_rewrite_url, the
     export the binding cannot do without;
   - STANDIN_SWITCH_OFF: a plug-in whose global configuration forbids the
     Quendix path ("dlbyquenvo" is "0"). */
#include <stdint.h>
#include <stddef.h>
#include <string.h>

#define EXPORT __attribute__((visibility("default")))

#ifdef STANDIN_QUENDIX_NO_REWRITE
EXPORT int zq_open_sdk(const char* device_id) { (void)device_id; return 0; }
EXPORT int zq_close_sdk(void) { return 0; }
EXPORT int zq_set_log_level(int level) { (void)level; return 0; }
EXPORT int zq_set_key_value(const char* url, int key, int64_t value) {
  (void)url; (void)key; (void)value;
  return 0;
}
EXPORT int zq_set_config_path(const char* path) { (void)path; return 0; }
#endif

#ifdef STANDIN_SWITCH_OFF
EXPORT const char* ZK_GetGlobalConfigNew(const char* key) {
  return (key != NULL && strcmp(key, "dlbyquenvo") == 0) ? "0" : "";
}
#endif

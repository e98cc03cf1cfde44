#ifndef QUENDIX_SRC_API_QUENDIX_API_H_
#define QUENDIX_SRC_API_QUENDIX_API_H_

/* The exported C interface of libquendix.so. Only NUL-terminated strings,
   integers and caller-owned buffers cross it; the library never keeps a
   pointer into the caller's memory and never hands out memory to free. */

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

#define ZQ_EXPORT __attribute__((visibility("default")))

/* Results of the exports. Exported values: never renumber or reuse. */
enum ZqApiResult {
  kZqOk = 0,
  kZqAlreadyOpen = -1,     /* open twice; config path after open; URL that cannot be rewritten */
  kZqNotOpenAtClose = -2,  /* zq_close_sdk without zq_open_sdk */
  kZqNotOpen = -3,         /* not open, or the network thread has no Context / ProxyManager */
  kZqBadArgument = -4,     /* null pointer, zero-sized buffer, bad range */
  kZqBufferTooSmall = -6,  /* rewrite, get_info: no room for the text + NUL; open: building the Context threw */
  kZqListenFailed = -7,    /* the local proxy found no port */
  kZqBlankPath = -8,       /* zq_set_config_path with a blank path */
  kZqStartFailed = -9,     /* construction or thread creation failed */
  kZqNoEventBase = -10,    /* the event base could not be created */
};

/* Parameter record of zq_rewrite_url_compact_parms (288 bytes). */
struct zq_rewrite_parms {
  int32_t mode;
  uint64_t range_size; /* when not 0: zqrangesize */
  uint64_t file_size;  /* when not 0: zqfs */
  char text[256];      /* copied, not used */
  int32_t p2pmfc;      /* when > 0: zqp2pmfc */
};

/* Opens the library: starts its network thread and the local proxy on
   127.0.0.1 (first free port from 20017). device_id may be NULL. An open
   that fails waits for worker threads as zq_close_sdk does. */
ZQ_EXPORT int zq_open_sdk(const char* device_id);
/* Stops the thread and the proxy (unless the settings keep the library open).
   It may wait on the network: up to 3 s for worker threads
   (name lookups, file work) still running, which it then lets go. Those
   end in the library's code: a dlclose leaves the library mapped, and the
   process's exit waits up to 3 s more for them. */
ZQ_EXPORT int zq_close_sdk(void);
/* The proxy URL for an http(s) origin URL; mode: 0 as download, 1 play,
   2 download, 3 HLS, 4 preload, 8 pure download, 9 DASH. A URL the settings
   exclude comes back unchanged; one over 8,192 bytes is refused (-1). */
ZQ_EXPORT int zq_rewrite_url(const char* url, char* buf, size_t buf_size, int mode);
/* As zq_rewrite_url; a and b are kept, not used. */
ZQ_EXPORT int zq_rewrite_url_ex(const char* url, char* buf, size_t buf_size, int mode, int a,
                                int b);
/* As zq_rewrite_url with the mode and sizes of a parameter record. */
ZQ_EXPORT int zq_rewrite_url_compact_parms(const char* url, char* buf, size_t buf_size,
                                           const struct zq_rewrite_parms* params);
/* The task's figures since the previous read as JSON (url: the rewritten
   URL); "" when there are none. With url "": the unread reports of recent
   tasks, running or ended (a cache of the last 50), as a JSON array; "[]"
   when there are none. A read consumes them, except when they do not fit:
   then kZqBufferTooSmall and they stay. */
ZQ_EXPORT int zq_get_info(const char* url, char* buf, size_t buf_size);
/* Always 0: a reserved field. */
ZQ_EXPORT int zq_get_sdk_fd(void);
/* Always 0: a reserved field, not the proxy's port (which the rewritten URL carries). */
ZQ_EXPORT int zq_get_sdk_port(void);
/* Always 0; reads nothing and writes nothing. */
ZQ_EXPORT int zq_get_str_value(const char* url, int key, char* buf, size_t buf_size);
/* The version text, in the library's storage ("rv_3.0.36.7", then "." and
   the address source once the network thread has applied one: not yet when
   zq_set_ip_source has just returned). */
ZQ_EXPORT const char* zq_get_version(void);
/* The host's network changed: settings are asked again, pooled connections dropped. */
ZQ_EXPORT int zq_network_changed(int type);
/* Addresses ("a|b|...") of a CDN domain, given to the library's DNS cache. */
ZQ_EXPORT int zq_set_cdn_ip(const char* domain, const char* ips);
/* Before opening: the folder for cached settings, logs and unsent reports. */
ZQ_EXPORT int zq_set_config_path(const char* path);
/* The address source; the network thread appends it to the version text
   shortly after this returns. */
ZQ_EXPORT int zq_set_ip_source(const char* source);
/* An integer for a key (0..19, see the README), per URL or global for "". */
ZQ_EXPORT int zq_set_key_value(const char* url, int key, int64_t value);
/* The log level: 0 none, 1 errors, 2 warnings, 3 information, 4 debug. */
ZQ_EXPORT int zq_set_log_level(int level);
/* Fetches bytes start..end of a URL ahead of play (end -1: to the end). */
ZQ_EXPORT int zq_set_preload_url(const char* url, int64_t start, int64_t end);
/* A string for a key (9 local address, 10 host settings document, ...). */
ZQ_EXPORT int zq_set_str_value(const char* url, int key, const char* value);
/* The player has played the URL. */
ZQ_EXPORT int zq_set_url_played(const char* url);
/* Stops the task of a URL. */
ZQ_EXPORT int zq_stop_task(const char* url);

#ifdef __cplusplus
}
#endif

#ifdef __cplusplus
static_assert(sizeof(struct zq_rewrite_parms) == 288, "host record layout");
static_assert(offsetof(struct zq_rewrite_parms, p2pmfc) == 280, "host record layout");
#endif

#endif  /* QUENDIX_SRC_API_QUENDIX_API_H_ */

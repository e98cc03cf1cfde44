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
  kZqBufferTooSmall = -6,  /* rewrite: no room for URL + NUL; open: building the Context threw */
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

ZQ_EXPORT int zq_open_sdk(const char* device_id);
ZQ_EXPORT int zq_close_sdk(void);
ZQ_EXPORT int zq_rewrite_url(const char* url, char* buf, size_t buf_size, int mode);
ZQ_EXPORT int zq_rewrite_url_ex(const char* url, char* buf, size_t buf_size, int mode, int a,
                                int b);
ZQ_EXPORT int zq_rewrite_url_compact_parms(const char* url, char* buf, size_t buf_size,
                                           const struct zq_rewrite_parms* params);
ZQ_EXPORT int zq_get_info(const char* url, char* buf, size_t buf_size);
ZQ_EXPORT int zq_get_sdk_fd(void);
ZQ_EXPORT int zq_get_sdk_port(void);
ZQ_EXPORT int zq_get_str_value(const char* url, int key, char* buf, size_t buf_size);
ZQ_EXPORT const char* zq_get_version(void);
ZQ_EXPORT int zq_network_changed(int type);
ZQ_EXPORT int zq_set_cdn_ip(const char* domain, const char* ips);
ZQ_EXPORT int zq_set_config_path(const char* path);
ZQ_EXPORT int zq_set_ip_source(const char* source);
ZQ_EXPORT int zq_set_key_value(const char* url, int key, int64_t value);
ZQ_EXPORT int zq_set_log_level(int level);
ZQ_EXPORT int zq_set_preload_url(const char* url, int64_t start, int64_t end);
ZQ_EXPORT int zq_set_str_value(const char* url, int key, const char* value);
ZQ_EXPORT int zq_set_url_played(const char* url);
ZQ_EXPORT int zq_stop_task(const char* url);

#ifdef __cplusplus
}
#endif

#ifdef __cplusplus
static_assert(sizeof(struct zq_rewrite_parms) == 288, "host record layout");
static_assert(offsetof(struct zq_rewrite_parms, p2pmfc) == 280, "host record layout");
#endif

#endif  /* QUENDIX_SRC_API_QUENDIX_API_H_ */

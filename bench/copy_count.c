// Counts the bytes a process copies in user space: an LD_PRELOAD library
// that wraps memcpy, memmove and mempcpy (and their checked forms) and adds
// each call's size to a counter in the file COPY_COUNT_FILE (one 64-bit
// little-endian number, mapped shared, so a script reads it with od while the
// process runs). Copies the compiler inlined (small constant sizes) and those
// inside libc itself are not seen; every bulk copy of a buffer goes through
// these calls. The benchmarks build it on the spot:
//   cc -O2 -shared -fPIC -fno-builtin -o copy_count.so copy_count.c -ldl
#define _GNU_SOURCE
#include <dlfcn.h>
#include <fcntl.h>
#include <stddef.h>
#include <stdint.h>
#include <stdlib.h>
#include <sys/mman.h>
#include <unistd.h>

typedef void* (*copy_fn)(void*, const void*, size_t);

static volatile uint64_t* counter;
static copy_fn real_memcpy;
static copy_fn real_memmove;
static copy_fn real_mempcpy;

// Used only while the real functions are being looked up (dlsym may copy).
static void* slow_move(void* dst, const void* src, size_t n) {
  unsigned char* d = dst;
  const unsigned char* s = src;
  if (d < s) {
    for (size_t i = 0; i < n; ++i) d[i] = s[i];
  } else {
    for (size_t i = n; i > 0; --i) d[i - 1] = s[i - 1];
  }
  return dst;
}

__attribute__((constructor)) static void copy_count_init(void) {
  real_memcpy = (copy_fn)dlsym(RTLD_NEXT, "memcpy");
  real_memmove = (copy_fn)dlsym(RTLD_NEXT, "memmove");
  real_mempcpy = (copy_fn)dlsym(RTLD_NEXT, "mempcpy");
  const char* path = getenv("COPY_COUNT_FILE");
  if (path == NULL) return;
  int fd = open(path, O_RDWR);
  if (fd < 0) return;
  void* map = mmap(NULL, sizeof(uint64_t), PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
  close(fd);
  if (map != MAP_FAILED) counter = map;
}

static void count(size_t n) {
  if (counter != NULL) __atomic_fetch_add(counter, n, __ATOMIC_RELAXED);
}

void* memcpy(void* dst, const void* src, size_t n) {
  count(n);
  return real_memcpy != NULL ? real_memcpy(dst, src, n) : slow_move(dst, src, n);
}

void* memmove(void* dst, const void* src, size_t n) {
  count(n);
  return real_memmove != NULL ? real_memmove(dst, src, n) : slow_move(dst, src, n);
}

void* mempcpy(void* dst, const void* src, size_t n) {
  count(n);
  if (real_mempcpy != NULL) return real_mempcpy(dst, src, n);
  return (char*)slow_move(dst, src, n) + n;
}

void* __memcpy_chk(void* dst, const void* src, size_t n, size_t dst_len) {
  if (n > dst_len) abort();
  return memcpy(dst, src, n);
}

void* __memmove_chk(void* dst, const void* src, size_t n, size_t dst_len) {
  if (n > dst_len) abort();
  return memmove(dst, src, n);
}

void* __mempcpy_chk(void* dst, const void* src, size_t n, size_t dst_len) {
  if (n > dst_len) abort();
  return mempcpy(dst, src, n);
}

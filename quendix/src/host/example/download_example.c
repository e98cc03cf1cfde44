/* Downloads one file through libquendix.so: open the library, rewrite the
   origin URL, fetch the rewritten URL from the local proxy (here with the
   curl program; a host's own player or downloader does the same), read the
   task's figures, close. Exit status 0 once the whole file is in the output
   file, 1 otherwise. The download goes to a temporary file beside the output
   file and takes its name only when whole: on a failure a file already there
   is left as it was. Built from the clone's root:
     cc quendix/src/host/example/download_example.c -I quendix/src/api \
       -L build/bin -lquendix -Wl,-rpath,"$PWD/build/bin" -o download_example
     ./download_example https://origin.example/file.bin file.bin [cache-folder] */
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include "quendix_api.h"

enum { kModeDownload = 2, kLogErrors = 1, kCurlTooManyRedirects = 47 };

/* curl's exit status for url saved to path; -1 when it could not run. When
   the library cannot fetch the file (origin down, certificate refused) the
   proxy answers 302 to the origin URL: curl is allowed no redirect, so that
   answer fails with 47 and nothing bypasses the library. A host that would
   rather fetch the origin itself then follows the Location. */
static int Fetch(const char* url, const char* path) {
  pid_t pid = fork();
  if (pid == 0) {
    execlp("curl", "curl", "-sS", "--fail", "--location", "--max-redirs", "0", "-o", path, url,
           (char*)NULL);
    _exit(127);
  }
  int status = 0;
  if (pid < 0 || waitpid(pid, &status, 0) != pid || !WIFEXITED(status)) return -1;
  return WEXITSTATUS(status);
}

/* Fetches url into a new temporary file beside path, then renames it over
   path: a failure leaves path as it was. Returns curl's exit status, -1 when
   the temporary file could not be made or named. */
static int FetchReplacing(const char* url, const char* path) {
  size_t size = strlen(path) + sizeof(".XXXXXX");
  char* temp = malloc(size);
  if (temp == NULL) return -1;
  snprintf(temp, size, "%s.XXXXXX", path);
  int fd = mkstemp(temp); /* in the output's folder, so the rename stays there */
  if (fd < 0) {
    perror("temporary file");
    free(temp);
    return -1;
  }
  mode_t mask = umask(0); /* a downloaded file gets the usual mode, not 0600 */
  umask(mask);
  fchmod(fd, 0666 & ~mask);
  close(fd);
  int fetched = Fetch(url, temp);
  if (fetched == 0 && rename(temp, path) != 0) {
    perror("rename");
    fetched = -1;
  }
  if (fetched != 0) remove(temp); /* a cut or empty file is no download */
  free(temp);
  return fetched;
}

/* The task's figures since the previous read, as JSON ("" when it has not
   reported since). A buffer too small leaves them in the library: grow it
   and ask again. */
static int ReadInfo(const char* proxy_url, char** text) {
  for (size_t size = 64;; size *= 4) {
    char* buf = malloc(size);
    if (buf == NULL) return kZqBadArgument;
    int rc = zq_get_info(proxy_url, buf, size);
    if (rc == kZqOk) {
      *text = buf;
      return rc;
    }
    free(buf);
    if (rc != kZqBufferTooSmall || size >= (1u << 20)) return rc;
  }
}

int main(int argc, char** argv) {
  if (argc < 3) {
    fprintf(stderr, "usage: %s <origin url> <output file> [cache folder]\n", argv[0]);
    return 2;
  }
  if (argc > 3 && zq_set_config_path(argv[3]) != kZqOk) return 1; /* before opening */
  zq_set_log_level(kLogErrors); /* lines go to stderr */
  int rc = zq_open_sdk(NULL);
  if (rc != kZqOk) {
    fprintf(stderr, "open failed: %d\n", rc);
    return 1;
  }
  char proxy_url[2048];
  rc = zq_rewrite_url(argv[1], proxy_url, sizeof(proxy_url), kModeDownload);
  if (rc != kZqOk) {
    fprintf(stderr, "rewrite failed: %d\n", rc);
    zq_close_sdk();
    return 1;
  }
  printf("proxy url: %s\n", proxy_url);
  int fetched = FetchReplacing(proxy_url, argv[2]);
  if (fetched == kCurlTooManyRedirects) {
    fprintf(stderr, "the library could not fetch the file: the proxy sent the player to the origin\n");
  }
  /* The task reports every second while it runs and once as it ends. */
  char* info = NULL;
  for (int tries = 0; tries < 50; ++tries) {
    rc = ReadInfo(proxy_url, &info);
    if (rc != kZqOk || info[0] != '\0') break;
    free(info);
    info = NULL;
    usleep(100 * 1000);
  }
  if (info != NULL) printf("info: %s\n", info);
  if (rc != kZqOk) fprintf(stderr, "info failed: %d\n", rc);
  free(info);
  zq_close_sdk();
  return fetched == 0 ? 0 : 1;
}

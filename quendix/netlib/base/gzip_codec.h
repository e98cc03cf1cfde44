#ifndef QUENDIX_NETLIB_BASE_GZIP_CODEC_H_
#define QUENDIX_NETLIB_BASE_GZIP_CODEC_H_

#include <cstddef>
#include <string>
#include <utility>

namespace zq {

// Codes of GzipCompress / GzipDecompress. Every non-zero code leaves `out`
// empty, so partial output is never seen together with a failure.
enum GzipResult : int {
  kGzipOk = 0,            // "OK"
  kGzipInitFailed = -1,   // "deflate init failed" / "inflate init failed."
  kGzipDataError = -2,    // zlib refused the data; zlib's own message
  kGzipTruncated = -3,    // the input ended before the end of the stream
  kGzipTooLarge = -4,     // the output would exceed the caller's cap
  kGzipEmptyInput = -5,   // nothing to decompress
};

// Texts of the results that are not zlib's own.
constexpr char kGzipOkMessage[] = "OK";
constexpr char kDeflateInitFailedMessage[] = "deflate init failed";
constexpr char kInflateInitFailedMessage[] = "inflate init failed.";
constexpr char kGzipTruncatedMessage[] = "unexpected end of compressed stream";
constexpr char kGzipTooLargeMessage[] = "decompressed size exceeds limit";
constexpr char kGzipEmptyInputMessage[] = "empty input";

// Bodies this library inflates (configuration, tracker, HTTP-DNS and
// schedule answers) are far below this; callers with other needs pass a cap.
constexpr size_t kGzipDefaultMaxOutBytes = 64u << 20;

// One gzip member (default level, 32 KiB window, memory level 8). Replaces
// `out`. Returns (code, message).
std::pair<int, std::string> GzipCompress(std::string& out, const void* data, size_t size);

// Inflates one gzip- or zlib-wrapped stream (header detected); input after the
// end of the first stream is ignored. The output never grows past
// `max_out_bytes`: a larger result is kGzipTooLarge. Replaces `out`.
std::pair<int, std::string> GzipDecompress(std::string& out, const void* data, size_t size,
                                           size_t max_out_bytes = kGzipDefaultMaxOutBytes);

}  // namespace zq

#endif  // QUENDIX_NETLIB_BASE_GZIP_CODEC_H_

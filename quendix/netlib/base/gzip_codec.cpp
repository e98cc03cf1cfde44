#include "quendix/netlib/base/gzip_codec.h"

#include <zlib.h>

#include <algorithm>
#include <climits>
#include <cstdint>

namespace zq {
namespace {

constexpr int kGzipWindowBits = 15 + 16;  // 32 KiB window, gzip wrapper
constexpr int kAutoWindowBits = 15 + 32;  // 32 KiB window, gzip or zlib detected
constexpr int kMemLevel = 8;
constexpr size_t kMinGzipMemberBytes = 18;  // header 10, empty block 0, trailer 8

std::pair<int, std::string> Fail(std::string& out, int code, const char* msg) {
  out.clear();
  out.shrink_to_fit();
  return {code, msg ? msg : ""};
}

// Feeds the next slice of the input once zlib has used up the previous one;
// avail_in is 32-bit, inputs may not be.
void Feed(z_stream& zs, const uint8_t*& in, size_t& in_left) {
  if (zs.avail_in != 0 || in_left == 0) return;
  const size_t n = std::min<size_t>(in_left, UINT_MAX);
  zs.next_in = const_cast<Bytef*>(in);
  zs.avail_in = static_cast<uInt>(n);
  in += n;
  in_left -= n;
}

// One deflate state per thread, reset between uses: a fresh one is about
// 256 KiB allocated and cleared, once per tracker request or report.
class DeflateState {
 public:
  DeflateState() = default;
  DeflateState(const DeflateState&) = delete;
  DeflateState& operator=(const DeflateState&) = delete;
  ~DeflateState() { Drop(); }

  // The stream ready for a new member; null when it cannot be set up.
  z_stream* Take() {
    if (ready_) {
      if (deflateReset(&zs_) == Z_OK) return &zs_;
      Drop();
    }
    zs_ = z_stream{};
    if (deflateInit2(&zs_, Z_DEFAULT_COMPRESSION, Z_DEFLATED, kGzipWindowBits, kMemLevel,
                     Z_DEFAULT_STRATEGY) != Z_OK) {
      return nullptr;
    }
    ready_ = true;
    return &zs_;
  }
  // After a failure the stream is not trusted again.
  void Drop() {
    if (!ready_) return;
    deflateEnd(&zs_);
    ready_ = false;
  }

 private:
  z_stream zs_{};
  bool ready_ = false;
};

thread_local DeflateState t_deflate;

}  // namespace

std::pair<int, std::string> GzipCompress(std::string& out, const void* data, size_t size) {
  z_stream* stream = t_deflate.Take();
  if (stream == nullptr) return Fail(out, kGzipInitFailed, kDeflateInitFailedMessage);
  z_stream& zs = *stream;
  out.clear();
  const size_t step = size / 2 + 1024;
  const auto* in = static_cast<const uint8_t*>(data);
  size_t in_left = size;
  size_t produced = 0;
  for (;;) {
    if (produced == out.size()) out.resize(out.size() + step);
    const size_t room = std::min<size_t>(out.size() - produced, UINT_MAX);
    zs.next_out = reinterpret_cast<Bytef*>(&out[produced]);
    zs.avail_out = static_cast<uInt>(room);
    Feed(zs, in, in_left);
    const int ret = deflate(&zs, in_left == 0 ? Z_FINISH : Z_NO_FLUSH);
    produced += room - zs.avail_out;
    if (ret == Z_STREAM_END) break;
    // Z_OK always means progress; anything else (Z_BUF_ERROR included, as
    // there was room and input) would loop forever or is a real failure.
    if (ret != Z_OK) {
      std::string msg = zs.msg ? zs.msg : "deflate failed";
      t_deflate.Drop();
      return Fail(out, kGzipDataError, msg.c_str());
    }
  }
  out.resize(produced);
  return {kGzipOk, kGzipOkMessage};
}

std::pair<int, std::string> GzipDecompress(std::string& out, const void* data, size_t size,
                                           size_t max_out_bytes) {
  if (size == 0) return Fail(out, kGzipEmptyInput, kGzipEmptyInputMessage);
  z_stream zs{};
  if (inflateInit2(&zs, kAutoWindowBits) != Z_OK) {
    return Fail(out, kGzipInitFailed, kInflateInitFailedMessage);
  }
  out.clear();
  // A gzip member ends with its content size mod 2^32. Reserving that much (at
  // most the cap, and untouched pages cost nothing) spares the copies of
  // growing; a false size only costs the reservation.
  const auto* bytes = static_cast<const uint8_t*>(data);
  if (size >= kMinGzipMemberBytes && bytes[0] == 0x1f && bytes[1] == 0x8b) {
    const uint8_t* t = bytes + size - 4;
    const size_t hint = t[0] | (t[1] << 8) | (t[2] << 16) | (static_cast<size_t>(t[3]) << 24);
    out.reserve(std::min(hint, max_out_bytes));
  }
  const size_t step = size > SIZE_MAX / 2 ? SIZE_MAX : size * 2;
  const auto* in = static_cast<const uint8_t*>(data);
  size_t in_left = size;
  size_t produced = 0;
  int code = kGzipOk;
  std::string msg;
  for (;;) {
    if (produced == out.size() && produced < max_out_bytes) {
      out.resize(produced + std::min(step, max_out_bytes - produced));
    }
    // At the cap, inflate into a one-byte probe: any byte landing there means
    // the content is larger than the caller allows.
    uint8_t probe = 0;
    const bool at_cap = produced == out.size();
    Bytef* dst = at_cap ? &probe : reinterpret_cast<Bytef*>(&out[produced]);
    const size_t room = at_cap ? 1 : std::min<size_t>(out.size() - produced, UINT_MAX);
    zs.next_out = dst;
    zs.avail_out = static_cast<uInt>(room);
    Feed(zs, in, in_left);
    const int ret = inflate(&zs, Z_NO_FLUSH);
    const size_t got = room - zs.avail_out;
    if (at_cap && got > 0) {
      code = kGzipTooLarge;
      msg = kGzipTooLargeMessage;
      break;
    }
    produced += got;
    if (ret == Z_STREAM_END) break;
    if (ret == Z_OK) continue;  // progress was made
    if (ret == Z_BUF_ERROR && zs.avail_in == 0 && in_left == 0) {
      code = kGzipTruncated;
      msg = kGzipTruncatedMessage;
    } else {
      // Z_NEED_DICT has no message of its own; nothing here supplies one.
      code = kGzipDataError;
      msg = zs.msg ? zs.msg : (ret == Z_NEED_DICT ? "need dictionary" : "");
    }
    break;
  }
  const int end = inflateEnd(&zs);
  if (code != kGzipOk) return Fail(out, code, msg.c_str());
  if (end != Z_OK) return Fail(out, kGzipDataError, "inflate end failed");
  out.resize(produced);
  return {kGzipOk, kGzipOkMessage};
}

}  // namespace zq

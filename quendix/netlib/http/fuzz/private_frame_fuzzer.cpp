/*
 * Feeds arbitrary bytes to the private frame decoder under one fixed key. Each frame that decodes
 * is encoded and decoded again, and its plain text must survive. The first failure to decode ends
 * the run.
 */
#include <cstddef>
#include <cstdint>
#include <string>

#include "quendix/netlib/http/private_frame.h"

namespace {

const zq::PrivateFrameKey& Key() {
  static const zq::PrivateFrameKey key = [] {
    zq::PrivateFrameKey k;
    for (int i = 0; i < 16; ++i) k.dictionary.push_back(static_cast<uint8_t>(i * 29));
    k.aes_key = "0123456789abcdef";
    k.aes_iv = "fedcba9876543210";
    k.index = 3;
    return k;
  }();
  return key;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // Decode frames back to back, as the connection does with its accumulation,
  // and re-encode what decoded: it must read back the same.
  for (size_t off = 0; off < size;) {
    zq::private_frame::Decoded r = zq::private_frame::Decode(data + off, size - off, Key());
    if (r.code != zq::private_frame::kOk) break;
    // A zero length would leave off unchanged and loop forever; too long a one would carry it past
    // size.
    if (r.frame_len == 0 || r.frame_len > size - off) __builtin_trap();
    std::string again;
    // Encode gets the high four bits of the frame's first byte, so 0x35 passes 3.
    if (zq::private_frame::Encode(reinterpret_cast<const uint8_t*>(r.plain.data()), r.plain.size(),
                                  Key(), data[off] >> 4, &again) <= 0) {
      __builtin_trap();
    }
    zq::private_frame::Decoded back = zq::private_frame::Decode(
        reinterpret_cast<const uint8_t*>(again.data()), again.size(), Key());
    if (back.code != zq::private_frame::kOk || back.plain != r.plain) __builtin_trap();
    off += r.frame_len;
  }
  return 0;
}

/*
 * Feeds arbitrary bytes to the WebSocket frame decoder, frame after frame, and passes each
 * complete one through the matching encoder and back. Payload, opcode and masking must survive; an
 * incomplete or refused frame ends the run.
 */
#include <cstddef>
#include <cstdint>
#include <string>

#include "quendix/netlib/http/websocket_frame.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // Decode frames back to back, as the connection does with its receive
  // buffer, and re-encode each one: the copy must read back the same.
  const uint8_t key[http::kFrameMaskKeyBytes] = {0x12, 0x34, 0x56, 0x78};
  for (size_t off = 0; off < size;) {
    http::DecodedFrame r = http::DecodeFrame(data + off, size - off);
    if (r.status == http::kFrameNeedMore) {
      // A need of zero would tell a reader to wait for nothing, and one above the largest frame
      // could not be met.
      if (r.need == 0 || r.need > http::kMaxFrameHeaderBytes + http::kMaxFramePayloadBytes) {
        __builtin_trap();
      }
      break;
    }
    if (r.status != http::kFrameComplete) break;
    if (r.consumed == 0 || r.consumed > size - off) __builtin_trap();
    if (r.payload.size() > http::kMaxFramePayloadBytes) __builtin_trap();
    std::string again = r.masked
        ? http::EncodeMaskedFrame(r.payload.data(), r.payload.size(), r.opcode, key)
        : http::EncodeFrame(r.payload.data(), r.payload.size(), r.opcode, false);
    http::DecodedFrame back =
        http::DecodeFrame(reinterpret_cast<const uint8_t*>(again.data()), again.size());
    // The copy's consumed count is held against its own size, not r.consumed, so the input may
    // have used another length.
    if (back.status != http::kFrameComplete || back.payload != r.payload ||
        back.opcode != r.opcode || back.masked != r.masked || back.consumed != again.size()) {
      __builtin_trap();
    }
    off += r.consumed;
  }
  return 0;
}

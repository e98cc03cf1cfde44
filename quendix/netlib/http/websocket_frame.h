#ifndef QUENDIX_NETLIB_HTTP_WEBSOCKET_FRAME_H_
#define QUENDIX_NETLIB_HTTP_WEBSOCKET_FRAME_H_

#include <cstddef>
#include <cstdint>
#include <string>

// WebSocket frames (RFC 6455): byte 0 FIN (bit 7) and opcode (bits 0-3);
// byte 1 MASK (bit 7) and a 7-bit length, where 126 is followed by a 16-bit
// and 127 by a 64-bit big-endian length; with MASK a 4-byte key; the payload.
namespace http {

// Largest frame payload accepted. The length comes from the peer and the
// frame is held whole before it is handed on, so it is bounded.
constexpr uint64_t kMaxFramePayloadBytes = 10485760;
// Control frames (close, ping, pong) carry at most this much.
constexpr uint64_t kMaxControlPayloadBytes = 125;
constexpr size_t kFrameMaskKeyBytes = 4;
// Longest header: 2 bytes, a 64-bit length and the mask key.
constexpr size_t kMaxFrameHeaderBytes = 14;

enum FrameOpcode : int {
  kOpContinuation = 0,
  kOpText = 1,
  kOpBinary = 2,
  kOpClose = 8,
  kOpPing = 9,
  kOpPong = 10,
};

enum FrameStatus : int {
  kFrameComplete = 0,    // one frame decoded; `consumed` bytes taken
  kFrameBadOpcode = 1,   // opcode outside 0, 1, 2, 8, 9, 10
  kFrameNeedMore = 2,    // incomplete; at least `need` more bytes
  kFrameTooLarge = 3,    // length above kMaxFramePayloadBytes (any 64-bit length with the top bit set)
  kFrameBadControl = 4,  // control frame longer than kMaxControlPayloadBytes
};

// Close codes this side sends or reports.
enum CloseCode : int {
  kCloseNormal = 1000,
  kCloseProtocolError = 1002,  // malformed frame, unmasked client frame
  kCloseNoStatus = 1006,       // reported for a close frame without a code
  kCloseTooLarge = 1009,       // frame or joined message above its limit
};

struct DecodedFrame {
  int status = kFrameNeedMore;
  std::string payload;  // unmasked; kFrameComplete and kFrameBadOpcode only
  size_t consumed = 0;  // bytes of the whole frame; 0 unless kFrameComplete
  size_t need = 0;      // kFrameNeedMore: bytes still missing at least
  int opcode = 0;
  bool fin = false;
  bool masked = false;
};

// Decodes the frame at the start of data.
DecodedFrame DecodeFrame(const uint8_t* data, size_t size);

// One frame carrying data. Byte 0 is 0x80 | opcode, except that opcode 0 (a
// continuation) goes out as not final. With mask the payload is masked with
// a fresh random key (as a client must); "" when no random key can be drawn.
std::string EncodeFrame(const char* data, size_t size, int opcode, bool mask);
// As above, masked with the given key.
std::string EncodeMaskedFrame(const char* data, size_t size, int opcode,
                              const uint8_t (&key)[kFrameMaskKeyBytes]);

// The code as two big-endian bytes, then the reason.
std::string BuildClosePayload(int code, const std::string& reason);
// code: the first two bytes big-endian, kCloseNoStatus when there are fewer
// than 2;
// reason: the bytes from the third on.
void ParseClosePayload(const std::string& payload, uint16_t& code, std::string& reason);

}  // namespace http

#endif  // QUENDIX_NETLIB_HTTP_WEBSOCKET_FRAME_H_

/*
 * Turns WebSocket frames into bytes and back, keeping no state between calls. DecodeFrame looks at
 * the front of a buffer and gives one payload with its masking removed and the byte count to skip,
 * or tells how much is missing or why the frame is refused. The caller keeps the buffer and, after
 * an incomplete result, calls again from the same offset with more bytes. Both encoders share one
 * header writer, and the close-payload functions convert between a code with a reason and the body
 * of a close frame.
 */
#include "quendix/netlib/http/websocket_frame.h"

#include <openssl/rand.h>

namespace http {

namespace {

constexpr uint8_t kFinBit = 0x80;
constexpr uint8_t kMaskBit = 0x80;
constexpr uint8_t kOpcodeBits = 0x0f;
constexpr uint8_t kLengthBits = 0x7f;
// In the 7-bit length field these two values are markers: the real length follows in 2 or 8 bytes.
constexpr uint8_t kLength16 = 126;
constexpr uint8_t kLength64 = 127;
constexpr size_t kBaseHeaderBytes = 2;
constexpr size_t kLength16HeaderBytes = 4;
constexpr size_t kLength64HeaderBytes = 10;

bool IsKnownOpcode(int opcode) {
  return opcode == kOpContinuation || opcode == kOpText || opcode == kOpBinary ||
         opcode == kOpClose || opcode == kOpPing || opcode == kOpPong;
}

// Tests the bit alone, so unknown opcodes from 0x0b to 0x0f fall under the control payload limit
// as well.
bool IsControlOpcode(int opcode) { return (opcode & 0x08) != 0; }

uint64_t ReadBigEndian(const uint8_t* p, size_t bytes) {
  uint64_t v = 0;
  for (size_t i = 0; i < bytes; ++i) v = (v << 8) | p[i];
  return v;
}

// Header without the mask key.
std::string EncodeHeader(size_t size, int opcode, bool mask) {
  std::string out;
  // Leaves room for the payload too, since the callers append it to this string.
  out.reserve(kMaxFrameHeaderBytes + size);
  out.push_back(static_cast<char>(opcode == kOpContinuation ? 0 : (kFinBit | (opcode & kOpcodeBits))));
  const uint8_t mask_bit = mask ? kMaskBit : 0;
  if (size <= kMaxControlPayloadBytes) {
    out.push_back(static_cast<char>(mask_bit | size));
  } else if (size <= 0xffff) {
    // A size of 300 goes out as the marker 126, then 0x01 0x2c.
    out.push_back(static_cast<char>(mask_bit | kLength16));
    out.push_back(static_cast<char>((size >> 8) & 0xff));
    out.push_back(static_cast<char>(size & 0xff));
  } else {
    out.push_back(static_cast<char>(mask_bit | kLength64));
    // Widened first, since a shift by 56 needs 64 bits and size_t may have fewer.
    const uint64_t len = size;
    for (int shift = 56; shift >= 0; shift -= 8) {
      out.push_back(static_cast<char>((len >> shift) & 0xff));
    }
  }
  return out;
}

}  // namespace

// `need` counts only what is known to be missing so far and can rise between calls: one byte gives
// 1, then a second byte announcing a 16-bit length asks for 2 more.
DecodedFrame DecodeFrame(const uint8_t* data, size_t size) {
  DecodedFrame r;
  // The shortest frame is the 2-byte header of an empty unmasked payload.
  if (size < kBaseHeaderBytes) {
    r.need = kBaseHeaderBytes - size;
    return r;
  }
  r.fin = (data[0] & kFinBit) != 0;
  r.opcode = data[0] & kOpcodeBits;
  r.masked = (data[1] & kMaskBit) != 0;
  const uint8_t len7 = data[1] & kLengthBits;

  size_t header = kBaseHeaderBytes;
  uint64_t length = len7;
  if (len7 == kLength16) {
    header = kLength16HeaderBytes;
  } else if (len7 == kLength64) {
    header = kLength64HeaderBytes;
  }
  if (size < header) {
    r.need = header - size;
    return r;
  }
  if (len7 == kLength16) {
    length = ReadBigEndian(data + 2, 2);
  } else if (len7 == kLength64) {
    length = ReadBigEndian(data + 2, 8);
  }
  // Checked before anything is added to or allocated for it: a 64-bit length
  // with its top bit set is refused here too.
  if (length > kMaxFramePayloadBytes) {
    r.status = kFrameTooLarge;
    return r;
  }
  if (IsControlOpcode(r.opcode) && length > kMaxControlPayloadBytes) {
    r.status = kFrameBadControl;
    return r;
  }
  // The mask key sits between the length and the payload: a masked 5-byte payload has a 6-byte
  // header and a total of 11.
  if (r.masked) header += kFrameMaskKeyBytes;
  const size_t total = header + static_cast<size_t>(length);
  if (size < total) {
    r.need = total - size;
    return r;
  }

  r.payload.assign(reinterpret_cast<const char*>(data + header), static_cast<size_t>(length));
  if (r.masked) {
    const uint8_t* key = data + header - kFrameMaskKeyBytes;
    for (size_t i = 0; i < r.payload.size(); ++i) {
      r.payload[i] = static_cast<char>(r.payload[i] ^ key[i % kFrameMaskKeyBytes]);
    }
  }
  // Reached only once the frame is whole; until then an unknown opcode reads as incomplete.
  if (!IsKnownOpcode(r.opcode)) {
    r.status = kFrameBadOpcode;
    return r;
  }
  r.consumed = total;
  r.status = kFrameComplete;
  return r;
}

// An empty result means that no random key could be drawn, as an encoded frame has at least its
// header.
std::string EncodeFrame(const char* data, size_t size, int opcode, bool mask) {
  if (mask) {
    uint8_t key[kFrameMaskKeyBytes];
    // A predictable key would let a page steer the masked bytes that
    // intermediaries see.
    if (RAND_bytes(key, sizeof(key)) != 1) return std::string();
    return EncodeMaskedFrame(data, size, opcode, key);
  }
  std::string out = EncodeHeader(size, opcode, /*mask=*/false);
  out.append(data, size);
  return out;
}

std::string EncodeMaskedFrame(const char* data, size_t size, int opcode,
                              const uint8_t (&key)[kFrameMaskKeyBytes]) {
  std::string out = EncodeHeader(size, opcode, /*mask=*/true);
  out.append(reinterpret_cast<const char*>(key), kFrameMaskKeyBytes);
  for (size_t i = 0; i < size; ++i) {
    out.push_back(static_cast<char>(data[i] ^ key[i % kFrameMaskKeyBytes]));
  }
  return out;
}

std::string BuildClosePayload(int code, const std::string& reason) {
  std::string out;
  out.reserve(2 + reason.size());
  // High byte first: 1000 goes out as 0x03 0xe8.
  out.push_back(static_cast<char>((code >> 8) & 0xff));
  out.push_back(static_cast<char>(code & 0xff));
  out += reason;
  return out;
}

void ParseClosePayload(const std::string& payload, uint16_t& code, std::string& reason) {
  // A single byte cannot hold a code and counts as no status.
  if (payload.size() < 2) {
    code = kCloseNoStatus;
    reason.clear();
    return;
  }
  // The casts keep a signed char from extending its sign: a low byte of 0xe8 would otherwise set
  // all the bits above it.
  code = static_cast<uint16_t>((static_cast<uint8_t>(payload[0]) << 8) |
                               static_cast<uint8_t>(payload[1]));
  reason = payload.substr(2);
}

}  // namespace http

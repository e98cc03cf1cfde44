/*
 * Encodes and decodes packets whose leading sec bytes are checksummed and then masked with a word
 * picked by that checksum. Byte 0 carries the sum unmasked, so the receiver can find the word,
 * undo the mask and verify. DecodePacket works in place, so the buffer may be altered even when it
 * returns false.
 */
#include "quendix/zqp/packet.h"

#include <algorithm>
#include <array>

#include "quendix/zqp/payload.h"
#include "quendix/zqp/util.h"

namespace zqp {
namespace proto {
namespace {

// 256 fixed words; both ends must agree, so they come from a fixed generator
// evaluated at compile time.
constexpr std::array<uint32_t, 256> MakeMaskTable() {
  std::array<uint32_t, 256> t{};
  uint32_t x = 0x9e3779b9u;
  for (auto& w : t) {
    x ^= x << 13;
    x ^= x >> 17;
    x ^= x << 5;
    w = x;
  }
  return t;
}
constexpr std::array<uint32_t, 256> kMaskTable = MakeMaskTable();

uint32_t Le32(const uint8_t* p) {
  return uint32_t{p[0]} | uint32_t{p[1]} << 8 | uint32_t{p[2]} << 16 | uint32_t{p[3]} << 24;
}

}  // namespace

std::string Header::Describe() const {
  return Format("|sum:%u|sec:%u|sid:%u|did:%u|type:%u|len:%u|pad:%u", sum, sec, sid, did, type(),
                length(), pad);
}

uint32_t MaskWord(uint8_t index) { return kMaskTable[index]; }

// Adds little-endian words, then a 16-bit pair, then a last odd byte: for n = 7 that is bytes 0-3,
// 4-5 and 6. The total is folded from 64 bits down to 8.
uint8_t Checksum(const uint8_t* b, size_t n) {
  if (n == 0) return 0;
  uint64_t acc = 0;
  size_t i = 0;
  for (; i + 3 < n; i += 4) acc += Le32(b + i);
  size_t k = n / 4 * 4;
  if (n % 4 >= 2) acc += uint32_t{b[k]} | uint32_t{b[k + 1]} << 8;
  if (n % 2 == 1) acc += b[n - 1];
  uint32_t s32 = static_cast<uint32_t>((acc >> 32) + (acc & 0xffffffffu));
  uint16_t s16 = static_cast<uint16_t>((s32 >> 16) + (s32 & 0xffff));
  return static_cast<uint8_t>((s16 >> 8) + (s16 & 0xff));
}

// XOR undoes itself, so the same call masks and unmasks when index and n are equal.
void Mask(uint8_t index, uint8_t* b, size_t n) {
  uint32_t word = kMaskTable[index];
  uint8_t w[4] = {static_cast<uint8_t>(word), static_cast<uint8_t>(word >> 8),
                  static_cast<uint8_t>(word >> 16), static_cast<uint8_t>(word >> 24)};
  size_t i = 0;
  for (; i + 3 < n; i += 4) {
    for (size_t j = 0; j < 4; ++j) b[i + j] ^= w[j];
  }
  size_t k = n / 4 * 4;
  if (n % 4 >= 2) {
    b[k] ^= w[0];
    b[k + 1] ^= w[1];
  }
  if (n % 2 == 1) b[n - 1] ^= w[0];
}

bool EncodePacket(Header* h, uint8_t* out, size_t capacity, PayloadBase* payload,
                  uint8_t requested_pad, size_t* size) {
  if (!h || !out || !payload || capacity < kHeaderSize) return false;
  out[0] = 0;
  out[2] = static_cast<uint8_t>(h->sid >> 8);
  out[3] = static_cast<uint8_t>(h->sid);
  out[4] = static_cast<uint8_t>(h->did >> 8);
  out[5] = static_cast<uint8_t>(h->did);
  size_t room = std::min<size_t>(capacity - kHeaderSize, kMaxPayloadLength);
  int len = payload->Encode(out + kHeaderSize, room);
  if (len < 0) return false;
  size_t L = static_cast<size_t>(len);
  // The type sits above an 11-bit length: type 3 with 100 bytes gives 6144 + 100 = 6244.
  h->type_len = static_cast<uint16_t>(payload->type() << 11 | L);
  out[6] = static_cast<uint8_t>(h->type_len >> 8);
  out[7] = static_cast<uint8_t>(h->type_len);
  uint64_t prot = payload->protected_len();
  size_t pad = 0;
  // Padding is added only when the whole payload is protected, and only as far as the buffer has
  // room.
  if (prot == L) pad = std::min<size_t>(requested_pad, capacity - kHeaderSize - L);
  h->pad = static_cast<uint8_t>(pad);
  h->sec = static_cast<uint8_t>(std::min<uint64_t>(255, kHeaderSize + prot + pad));
  out[1] = h->sec;
  // The sum covers the plain bytes with byte 0 still zero; masking then changes byte 0 too, so the
  // sum is written last.
  h->sum = Checksum(out, h->sec);
  Mask(h->sum, out, h->sec);
  out[0] = h->sum;
  h->payload = out + kHeaderSize;
  *size = kHeaderSize + L + pad;
  return true;
}

bool DecodePacket(Header* h, uint8_t* d, size_t n) {
  if (!h || !d || n < kHeaderSize) return false;
  uint8_t sum = d[0];
  uint8_t sec = d[1] ^ static_cast<uint8_t>(kMaskTable[sum] >> 8);
  if (sec > n) return false;
  Mask(sum, d, sec);
  // A sec below 2 leaves byte 1 masked, so the value found above is compared again after
  // unmasking.
  if (d[1] != sec) return false;
  d[0] = 0;
  if (Checksum(d, sec) != sum) return false;
  h->sum = sum;
  h->sec = sec;
  h->sid = static_cast<uint16_t>(d[2] << 8 | d[3]);
  h->did = static_cast<uint16_t>(d[4] << 8 | d[5]);
  h->type_len = static_cast<uint16_t>(d[6] << 8 | d[7]);
  if (h->length() > n - kHeaderSize) return false;
  h->payload = d + kHeaderSize;
  // Whatever follows the stated length counts as padding.
  h->pad = static_cast<uint8_t>(n - kHeaderSize - h->length());
  return true;
}

}  // namespace proto
}  // namespace zqp

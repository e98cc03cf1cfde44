// The 8-byte packet header, its checksum and mask, and the packet codec.
#ifndef QUENDIX_ZQP_PACKET_H_
#define QUENDIX_ZQP_PACKET_H_

#include <cstddef>
#include <cstdint>
#include <string>

namespace zqp {
namespace proto {

class PayloadBase;

constexpr size_t kHeaderSize = 8;
constexpr uint16_t kMaxPayloadLength = 0x7ff;  // 11 bits

// A view into a datagram buffer; owns nothing.
struct Header {
  uint8_t sum = 0;
  uint8_t sec = 0;  // leading bytes covered by checksum and mask
  uint16_t sid = 0;
  uint16_t did = 0;
  uint16_t type_len = 0;  // type << 11 | length
  const uint8_t* payload = nullptr;
  uint8_t pad = 0;

  uint8_t type() const { return static_cast<uint8_t>(type_len >> 11); }
  uint16_t length() const { return type_len & kMaxPayloadLength; }
  std::string Describe() const;
};

uint32_t MaskWord(uint8_t index);
uint8_t Checksum(const uint8_t* bytes, size_t count);
void Mask(uint8_t index, uint8_t* bytes, size_t count);  // its own inverse

// Writes header, payload and mask into `out`; on success `*size` is the
// datagram length 8 + L + pad. The pad bytes are whatever `out` holds.
bool EncodePacket(Header* header, uint8_t* out, size_t capacity, PayloadBase* payload,
                  uint8_t requested_pad, size_t* size);
// Unmasks in place. A declared payload length beyond the datagram makes it
// undecodable, so decoders never read past the received bytes.
bool DecodePacket(Header* header, uint8_t* data, size_t size);

}  // namespace proto
}  // namespace zqp

#endif  // QUENDIX_ZQP_PACKET_H_

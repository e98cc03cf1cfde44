// Field codecs every payload is built from. Each works on a cursor, checks
// the room first, and on success advances it; a failure leaves the payload
// to be abandoned by the caller.
#ifndef QUENDIX_ZQP_WIRE_H_
#define QUENDIX_ZQP_WIRE_H_

#include <cstddef>
#include <cstdint>
#include <string>

#include "quendix/zqp/address.h"

namespace zqp {
namespace proto {

constexpr uint64_t kMaxVarint = (uint64_t{1} << 62) - 1;

struct Reader {
  const uint8_t* p;
  size_t left;
};
struct Writer {
  uint8_t* p;
  size_t left;
};

bool ReadU8(Reader* r, uint8_t* v);
bool ReadU16(Reader* r, uint16_t* v);
bool ReadU32(Reader* r, uint32_t* v);
bool ReadU64(Reader* r, uint64_t* v);
bool ReadBytes(Reader* r, void* out, size_t n);
bool ReadStr(Reader* r, std::string* v);  // 16-bit length, then the bytes
bool ReadVarint(Reader* r, uint64_t* v);  // RFC 9000 variable-length integer
bool ReadVarint16(Reader* r, uint16_t* v);
bool ReadVarint32(Reader* r, uint32_t* v);
bool ReadAddress(Reader* r, Address* v);  // kind (1 IPv4, 0 IPv6), port, bytes

bool WriteU8(Writer* w, uint8_t v);
bool WriteU16(Writer* w, uint16_t v);
bool WriteU32(Writer* w, uint32_t v);
bool WriteU64(Writer* w, uint64_t v);
bool WriteBytes(Writer* w, const void* in, size_t n);
bool WriteStr(Writer* w, const std::string& v);
bool WriteVarint(Writer* w, uint64_t v);  // shortest form; fails above 2^62 - 1
bool WriteAddress(Writer* w, const Address& v);
size_t VarintSize(uint64_t v);  // 0 above 2^62 - 1

}  // namespace proto
}  // namespace zqp

#endif  // QUENDIX_ZQP_WIRE_H_

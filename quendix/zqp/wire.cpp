/*
 * Encodes and decodes big-endian integers, strings, variable-length integers and addresses through
 * a cursor of pointer and bytes left. Room is checked before the buffer is touched, then the
 * pointer advances and the count shrinks by the same amount. Composite reads chain simpler ones,
 * so one that fails midway can leave the cursor past the parts already taken.
 */
#include "quendix/zqp/wire.h"

#include <netinet/in.h>

#include <cstring>

namespace zqp {
namespace proto {
namespace {

// Comparing counts avoids forming a pointer past the buffer. A null cursor fails even when n is 0.
bool Take(Reader* r, size_t n) { return r && r->p && r->left >= n; }
bool Room(Writer* w, size_t n) { return w && w->p && w->left >= n; }

uint64_t ReadBe(const uint8_t* p, size_t n) {
  uint64_t v = 0;
  for (size_t i = 0; i < n; ++i) v = (v << 8) | p[i];
  return v;
}

bool WriteBe(Writer* w, uint64_t v, size_t n) {
  if (!Room(w, n)) return false;
  // Highest byte first: 0x1234 with n 2 stores 0x12, then 0x34.
  for (size_t i = 0; i < n; ++i) w->p[i] = static_cast<uint8_t>(v >> (8 * (n - 1 - i)));
  w->p += n;
  w->left -= n;
  return true;
}

template <typename T>
bool ReadInt(Reader* r, T* v) {
  if (!Take(r, sizeof(T))) return false;
  *v = static_cast<T>(ReadBe(r->p, sizeof(T)));
  r->p += sizeof(T);
  r->left -= sizeof(T);
  return true;
}

}  // namespace

bool ReadU8(Reader* r, uint8_t* v) { return ReadInt(r, v); }
bool ReadU16(Reader* r, uint16_t* v) { return ReadInt(r, v); }
bool ReadU32(Reader* r, uint32_t* v) { return ReadInt(r, v); }
bool ReadU64(Reader* r, uint64_t* v) { return ReadInt(r, v); }

bool ReadBytes(Reader* r, void* out, size_t n) {
  if (!Take(r, n)) return false;
  if (n > 0) std::memcpy(out, r->p, n);
  r->p += n;
  r->left -= n;
  return true;
}

bool ReadStr(Reader* r, std::string* v) {
  uint16_t len = 0;
  if (!ReadU16(r, &len) || r->left < len) return false;  // bounded before allocation
  v->assign(reinterpret_cast<const char*>(r->p), len);
  r->p += len;
  r->left -= len;
  return true;
}

bool ReadVarint(Reader* r, uint64_t* v) {
  if (!Take(r, 1)) return false;
  // The top two bits of the first byte select 1, 2, 4 or 8 bytes: 0x41 >> 6 is 1, so n is 2.
  size_t n = size_t{1} << (r->p[0] >> 6);
  if (r->left < n) return false;
  uint64_t value = ReadBe(r->p, n);
  // Clears the two length bits: bytes 0x41 0x00 read as 0x4100, and masking with 0x3fff leaves
  // 256.
  value &= n == 8 ? kMaxVarint : ((uint64_t{1} << (8 * n - 2)) - 1);
  *v = value;
  r->p += n;
  r->left -= n;
  return true;
}

bool ReadVarint16(Reader* r, uint16_t* v) {
  uint64_t x = 0;
  // A value too large for the target fails after the cursor has moved, with *v unchanged.
  if (!ReadVarint(r, &x) || x > UINT16_MAX) return false;
  *v = static_cast<uint16_t>(x);
  return true;
}

bool ReadVarint32(Reader* r, uint32_t* v) {
  uint64_t x = 0;
  if (!ReadVarint(r, &x) || x > UINT32_MAX) return false;
  *v = static_cast<uint32_t>(x);
  return true;
}

bool ReadAddress(Reader* r, Address* v) {
  uint8_t kind = 0;
  uint16_t port = 0;
  if (!ReadU8(r, &kind) || kind > 1 || !ReadU16(r, &port)) return false;
  // Filled locally so that *v changes only once the whole address has been read.
  Address a;
  a.ip.family = kind == 1 ? AF_INET : AF_INET6;
  if (!ReadBytes(r, a.ip.bytes, kind == 1 ? 4 : 16)) return false;
  a.port = port;
  *v = a;
  return true;
}

bool WriteU8(Writer* w, uint8_t v) { return WriteBe(w, v, 1); }
bool WriteU16(Writer* w, uint16_t v) { return WriteBe(w, v, 2); }
bool WriteU32(Writer* w, uint32_t v) { return WriteBe(w, v, 4); }
bool WriteU64(Writer* w, uint64_t v) { return WriteBe(w, v, 8); }

bool WriteBytes(Writer* w, const void* in, size_t n) {
  // An empty write accepts a null source but still needs a usable cursor.
  if (n == 0) return w != nullptr && w->p != nullptr;
  if (!in || !Room(w, n)) return false;
  std::memcpy(w->p, in, n);
  w->p += n;
  w->left -= n;
  return true;
}

bool WriteStr(Writer* w, const std::string& v) {
  if (!Room(w, v.size() + 2)) return false;
  WriteU16(w, static_cast<uint16_t>(v.size()));
  return WriteBytes(w, v.data(), v.size());
}

size_t VarintSize(uint64_t v) {
  if (v < 64) return 1;
  if (v <= 0x3fff) return 2;
  if (v <= 0x3fffffff) return 4;
  if (v <= kMaxVarint) return 8;
  return 0;
}

bool WriteVarint(Writer* w, uint64_t v) {
  size_t n = VarintSize(v);
  if (n == 0 || !Room(w, n)) return false;
  // The prefix goes into the top two bits, which VarintSize guarantees are free: 300 takes 2 bytes
  // and becomes 0x412c.
  uint64_t prefix = n == 1 ? 0 : n == 2 ? 1 : n == 4 ? 2 : 3;
  WriteBe(w, v | (prefix << (8 * n - 2)), n);
  return true;
}

bool WriteAddress(Writer* w, const Address& v) {
  if (!v.IsValid()) return false;
  size_t n = v.ip.Size();
  // Kind and port take 3 bytes. Checking the full size first means no partial address is written
  // for lack of room.
  if (!Room(w, 3 + n)) return false;
  WriteU8(w, v.ip.family == AF_INET ? 1 : 0);
  WriteU16(w, v.port);
  return WriteBytes(w, v.ip.bytes, n);
}

}  // namespace proto
}  // namespace zqp

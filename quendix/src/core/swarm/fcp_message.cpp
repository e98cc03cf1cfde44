/*
 * Builds and parses fcp frames: an 8-byte header, padding in some version 2 frames, then a body of
 * big-endian fields. Encode takes the size from BodySize, has EncodeBody write the fields and then
 * scrambles the frame. DecodeFrame undoes the scrambling in place and leaves body_ pointing into
 * the caller's buffer, and DecodeBody reads the fields in the order EncodeBody wrote them. Salt
 * and index select the key byte and mask word, so both ends need identical tables. A false result
 * can leave the output buffer or the message partly filled.
 */
#include "quendix/src/core/swarm/fcp_message.h"

#include <algorithm>
#include <cstring>

#include "quendix/src/core/base/uniform_random.h"

namespace zq {
namespace fcp {

// A const array at namespace scope is normally local to its source file; the extern declarations
// in the header are what make these two tables visible elsewhere.
#define FCP_KEY_TABLE(...) const uint8_t kKeyTable[256] = {__VA_ARGS__};
#define FCP_MASK_TABLE(...) const uint64_t kMaskTable[32] = {__VA_ARGS__};
#define FCP_FALLBACK_SALT_INDEX(s, i) \
  constexpr uint8_t kFallbackSalt = (s); \
  constexpr uint8_t kFallbackIndex = (i);
#include "quendix/src/core/swarm/fcp_tables.inc"
#undef FCP_KEY_TABLE
#undef FCP_MASK_TABLE
#undef FCP_FALLBACK_SALT_INDEX

namespace {

// Network thread only, like every draw of it.
UniformRandom& ByteRandom() {
  static UniformRandom r(0, 255);
  return r;
}

// Appends big-endian fields to a fixed buffer, so 0x1234 goes out as 0x12, 0x34. used_ never
// exceeds room_, which keeps the subtraction in Put from wrapping. A U32 or U64 that runs out of
// room may already have written its upper half.
class Writer {
 public:
  Writer(uint8_t* p, size_t room) : p_(p), room_(room) {}
  bool U8(uint8_t v) { return Put(&v, 1); }
  bool U16(uint16_t v) {
    const uint8_t b[2] = {static_cast<uint8_t>(v >> 8), static_cast<uint8_t>(v)};
    return Put(b, 2);
  }
  bool U32(uint32_t v) { return U16(static_cast<uint16_t>(v >> 16)) && U16(static_cast<uint16_t>(v)); }
  bool U64(uint64_t v) { return U32(static_cast<uint32_t>(v >> 32)) && U32(static_cast<uint32_t>(v)); }
  bool Str16(const std::string& s) {
    return s.size() <= 0xffff && U16(static_cast<uint16_t>(s.size())) && Put(s.data(), s.size());
  }
  bool Put(const void* d, size_t n) {
    if (n > room_ - used_) return false;
    if (n > 0) std::memcpy(p_ + used_, d, n);
    used_ += n;
    return true;
  }

 private:
  uint8_t* p_;
  size_t room_;
  size_t used_ = 0;
};

// Reads what Writer wrote, checking the remaining bytes before each access. pos_ never exceeds
// size_, so left() can't wrap. After a failure the position may already be past part of the field,
// so callers stop at the first false.
class Reader {
 public:
  Reader(const uint8_t* p, size_t size) : p_(p), size_(size) {}
  bool U8(uint8_t* v) {
    if (left() < 1) return false;
    *v = p_[pos_++];
    return true;
  }
  bool U16(uint16_t* v) {
    if (left() < 2) return false;
    *v = static_cast<uint16_t>((p_[pos_] << 8) | p_[pos_ + 1]);
    pos_ += 2;
    return true;
  }
  bool U32(uint32_t* v) {
    uint16_t hi = 0, lo = 0;
    if (!U16(&hi) || !U16(&lo)) return false;
    *v = (static_cast<uint32_t>(hi) << 16) | lo;
    return true;
  }
  bool U64(uint64_t* v) {
    uint32_t hi = 0, lo = 0;
    if (!U32(&hi) || !U32(&lo)) return false;
    *v = (static_cast<uint64_t>(hi) << 32) | lo;
    return true;
  }
  bool Str16(std::string* s) {
    uint16_t n = 0;
    if (!U16(&n) || left() < n) return false;
    s->assign(reinterpret_cast<const char*>(p_ + pos_), n);
    pos_ += n;
    return true;
  }
  size_t left() const { return size_ - pos_; }
  const uint8_t* here() const { return p_ + pos_; }

 private:
  const uint8_t* p_;
  size_t size_;
  size_t pos_ = 0;
};

uint16_t Be16(const uint8_t* p) { return static_cast<uint16_t>((p[0] << 8) | p[1]); }

// The padding length is never sent: both ends derive it from the low two bits of the salt. Salt 7
// gives 3 bytes, salt 8 gives none, and piece responses have none at all.
size_t PaddingFor(uint8_t version, uint8_t type, uint8_t salt) {
  if (version != 2 || type == kPieceResponse) return 0;
  return salt & 3u;
}

}  // namespace

// Applying the same mask twice restores the bytes, so encoding and decoding share this function.
// With len 15, t is 12: bytes 0 to 7 take the whole word, 8 to 11 its four lowest bytes again, and
// 12 to 14 the low byte of w shifted right by 0, 1 and 2 bits.
void ApplyMask(uint8_t* p, size_t len, uint64_t w) {
  const size_t t = len - (len % 4);
  // The pattern is W's bytes in little-endian order, whatever the host's.
  uint8_t wb[8];
  for (int k = 0; k < 8; ++k) wb[k] = static_cast<uint8_t>(w >> (8 * k));
  uint64_t m;
  std::memcpy(&m, wb, 8);
  size_t j = 0;
  for (; j + 8 <= t; j += 8) {
    uint64_t v;
    std::memcpy(&v, p + j, 8);
    v ^= m;
    std::memcpy(p + j, &v, 8);
  }
  for (; j < t; ++j) p[j] ^= static_cast<uint8_t>(w >> (8 * (j % 8)));
  for (; j < len; ++j) p[j] ^= static_cast<uint8_t>(w >> (j - t));
}

Message::Message(uint8_t version, uint8_t type) : version_(version), type_(type) {}

void Message::DrawSalt() const {
  UniformRandom& r = ByteRandom();
  uint8_t s = kFallbackSalt, i = kFallbackIndex;
  // The number of tries is bounded; if all five draws give a zero key, the fallback pair set above
  // is used.
  for (int attempt = 0; attempt < 5; ++attempt) {
    const uint8_t ds = static_cast<uint8_t>(r.Draw());
    const uint8_t di = static_cast<uint8_t>(r.Draw());
    if (ds != kKeyTable[di]) {  // K would be 0 otherwise
      s = ds;
      i = di;
      break;
    }
  }
  salt_ = s;
  index_ = i;
  key_ = static_cast<uint8_t>(s ^ kKeyTable[i]);
  salted_ = true;
}

void Message::SetSaltIndex(uint8_t salt, uint8_t index) {
  salt_ = salt;
  index_ = index;
  key_ = static_cast<uint8_t>(salt ^ kKeyTable[index]);
  salted_ = true;
}

// Draws the salt if there is none yet. The salt then stays with the object, so GetFrameSize and a
// following Encode agree on the padding as long as version and type don't change.
size_t Message::PaddingSize() const {
  EnsureSalt();
  return PaddingFor(version_, type_, salt_);
}

bool Message::Encode(uint8_t* buf, size_t room) {
  if (version_ != 1 && version_ != 2) return false;
  EnsureSalt();
  const size_t n = BodySize();
  if (n > kMaxBodyBytes) return false;
  const size_t pad = PaddingSize();
  const size_t total = kHeaderBytes + pad + n;
  if (buf == nullptr || room < total) return false;
  body_length_ = static_cast<uint16_t>(n);
  // Zero means the whole body, and a larger value is cut to it. A piece response with 1000 data
  // bytes has a 1016-byte body, of which the first 64 are scrambled: the 16 field bytes and 48 of
  // data.
  if (scramble_length_ == 0 || scramble_length_ > body_length_) scramble_length_ = body_length_;
  const uint16_t l = scramble_length_;
  buf[0] = salt_;
  buf[1] = index_;
  buf[2] = static_cast<uint8_t>(l >> 8);
  buf[3] = static_cast<uint8_t>(l);
  buf[4] = version_;
  buf[5] = type_;
  buf[6] = static_cast<uint8_t>(n >> 8);
  buf[7] = static_cast<uint8_t>(n);
  if (version_ == 1) {
    for (int k = 2; k < 8; ++k) buf[k] ^= key_;
    if (!EncodeBody(buf + kHeaderBytes, n)) return false;
    for (size_t k = 0; k < l; ++k) buf[kHeaderBytes + k] ^= key_;
    return true;
  }
  UniformRandom& r = ByteRandom();
  for (size_t k = 0; k < pad; ++k) buf[kHeaderBytes + k] = static_cast<uint8_t>(r.Draw());
  if (!EncodeBody(buf + kHeaderBytes + pad, n)) return false;
  // The mask starts at byte 0 here but at byte 8 in DecodeFrame. Both give the same bytes, because
  // 8 is one full turn of the mask and doesn't change the length of the tail.
  ApplyMask(buf, kHeaderBytes + pad + l, kMaskTable[index_ % 32]);
  // These four bytes replace their masked values. The reader needs salt and index in clear to find
  // the key and mask, and must learn the version from the key alone before it knows whether a mask
  // applies.
  buf[0] = salt_;
  buf[1] = index_;
  buf[4] = static_cast<uint8_t>(version_ ^ key_);
  buf[5] = static_cast<uint8_t>(static_cast<uint8_t>(type_ + 32) ^ key_);
  return true;
}

Message::Head Message::ReadHead(const uint8_t* buf) {
  SetSaltIndex(buf[0], buf[1]);
  Head h;
  h.version = static_cast<uint8_t>(buf[4] ^ key_);
  if (h.version == 1) {
    h.type = static_cast<uint8_t>(buf[5] ^ key_);
    // Multiplying by 0x0101 copies the key into both bytes, so key 0x5A becomes 0x5A5A and one XOR
    // clears the whole field.
    h.scramble = static_cast<uint16_t>(Be16(buf + 2) ^ (key_ * 0x0101u));
    h.body = static_cast<uint16_t>(Be16(buf + 6) ^ (key_ * 0x0101u));
  } else if (h.version == 2) {
    // Undoes the 32 that Encode adds to version 2 types: type 3 travels as 35 under the key.
    h.type = static_cast<uint8_t>(static_cast<uint8_t>(buf[5] ^ key_) - 32);
    uint8_t head[kHeaderBytes];
    // The mask is undone on a copy, since the frame may still be incomplete and its header must
    // then be readable again.
    std::memcpy(head, buf, kHeaderBytes);
    ApplyMask(head, kHeaderBytes, kMaskTable[index_ % 32]);
    h.scramble = Be16(head + 2);
    h.body = Be16(head + 6);
    h.pad = PaddingFor(2, h.type, salt_);
  }
  return h;
}

int64_t Message::DecodeFrame(uint8_t* buf, size_t size, size_t* need) {
  if (need != nullptr) *need = 0;
  if (size < kHeaderBytes) {
    if (need != nullptr && size > 0) *need = kHeaderBytes - size;
    return 0;
  }
  const Head h = ReadHead(buf);
  version_ = h.version;
  if (h.version != 1 && h.version != 2) return -1;
  const size_t frame = kHeaderBytes + h.pad + h.body;
  // Nothing has been changed in the buffer yet, so the caller can add bytes and call again from
  // the same start. need stays 0 here; MissingBytes gives the exact count.
  if (size < frame) return 0;
  type_ = h.type;
  // The sender's scramble length may exceed the body; cutting it keeps the loops below inside the
  // frame just checked against size.
  const uint16_t l = std::min(h.scramble, h.body);
  if (h.version == 1) {
    for (int k = 2; k < 8; ++k) buf[k] ^= key_;
    for (size_t k = 0; k < l; ++k) buf[kHeaderBytes + k] ^= key_;
  } else {
    ApplyMask(buf + kHeaderBytes, h.pad + l, kMaskTable[index_ % 32]);
  }
  scramble_length_ = l;
  body_length_ = h.body;
  body_ = buf + kHeaderBytes + h.pad;
  return static_cast<int64_t>(frame);
}

// With 20 bytes held of a version 1 frame whose body is 100, the frame is 108 long and 88 are
// missing. ReadHead replaces this object's salt, index and key as a side effect.
size_t Message::MissingBytes(const uint8_t* buf, size_t size) {
  if (size == 0) return 0;
  if (size < kHeaderBytes) return kHeaderBytes - size;
  const Head h = ReadHead(buf);
  if (h.version != 1 && h.version != 2) return 0;
  const size_t frame = kHeaderBytes + h.pad + h.body;
  return frame > size ? frame - size : 0;
}

// 19 is the fixed part: 1 for ClientType, 2 for each of the two string lengths, 8 for FileSize and
// 2 for each of the last three fields. It must change along with EncodeBody.
size_t MessageFileRequest::BodySize() const { return 19 + ClientId.size() + FileIndex.size(); }

bool MessageFileRequest::EncodeBody(uint8_t* p, size_t room) const {
  Writer w(p, room);
  return w.U8(ClientType) && w.Str16(ClientId) && w.Str16(FileIndex) && w.U64(FileSize) &&
         w.U16(PieceSize) && w.U16(PPC) && w.U16(CPPC);
}

// Bytes after the last field are ignored, which lets MessageQuickRequest decode its leading part
// with this method.
bool MessageFileRequest::DecodeBody(const uint8_t* p, size_t size) {
  Reader r(p, size);
  return r.U8(&ClientType) && r.Str16(&ClientId) && r.Str16(&FileIndex) && r.U64(&FileSize) &&
         r.U16(&PieceSize) && r.U16(&PPC) && r.U16(&CPPC);
}

bool MessageFileResponse::EncodeBody(uint8_t* p, size_t room) const {
  Writer w(p, room);
  return w.Str16(ResponseId) && w.U64(FileSize) && w.U16(PieceSize) && w.U16(PPC) && w.U16(CPPC);
}

bool MessageFileResponse::DecodeBody(const uint8_t* p, size_t size) {
  Reader r(p, size);
  return r.Str16(&ResponseId) && r.U64(&FileSize) && r.U16(&PieceSize) && r.U16(&PPC) &&
         r.U16(&CPPC);
}

bool MessagePieceRequest::EncodeBody(uint8_t* p, size_t room) const {
  Writer w(p, room);
  return w.U32(ChunkIndex) && w.U32(ChunkCount) && w.U16(PieceCount) && w.U8(Mode);
}

bool MessagePieceRequest::DecodeBody(const uint8_t* p, size_t size) {
  Reader r(p, size);
  return r.U32(&ChunkIndex) && r.U32(&ChunkCount) && r.U16(&PieceCount) && r.U8(&Mode);
}

bool MessagePieceResponse::EncodeBody(uint8_t* p, size_t room) const {
  Writer w(p, room);
  if (!(w.U32(ChunkIndex) && w.U32(ChunkHash) && w.U32(PieceEsid) && w.U32(PieceHash))) return false;
  if (PieceLength > 0 && PieceData == nullptr) return false;
  return w.Put(PieceData, PieceLength);
}

bool MessagePieceResponse::DecodeBody(const uint8_t* p, size_t size) {
  Reader r(p, size);
  if (!(r.U32(&ChunkIndex) && r.U32(&ChunkHash) && r.U32(&PieceEsid) && r.U32(&PieceHash))) {
    return false;
  }
  // No length is sent for the piece: whatever follows the four 32-bit fields is data, so a
  // 1016-byte body gives 1000. The limit keeps the count within 16 bits.
  if (r.left() > kMaxBodyBytes - 16) return false;
  PieceLength = static_cast<uint16_t>(r.left());
  PieceData = r.here();
  return true;
}

bool MessagePieceMiss::EncodeBody(uint8_t* p, size_t room) const {
  Writer w(p, room);
  return w.U32(ChunkIndex) && w.U8(MissCode);
}

bool MessagePieceMiss::DecodeBody(const uint8_t* p, size_t size) {
  Reader r(p, size);
  return r.U32(&ChunkIndex) && r.U8(&MissCode);
}

bool MessagePieceCheck::EncodeBody(uint8_t* p, size_t room) const {
  Writer w(p, room);
  return w.U32(ChunkIndex);
}

bool MessagePieceCheck::DecodeBody(const uint8_t* p, size_t size) {
  Reader r(p, size);
  return r.U32(&ChunkIndex);
}

bool MessagePing::EncodeBody(uint8_t* p, size_t room) const {
  Writer w(p, room);
  return w.U64(Timestamp);
}

bool MessagePing::DecodeBody(const uint8_t* p, size_t size) {
  Reader r(p, size);
  return r.U64(&Timestamp);
}

bool MessageClose::EncodeBody(uint8_t* p, size_t room) const {
  Writer w(p, room);
  return w.U8(ErrorCode);
}

bool MessageClose::DecodeBody(const uint8_t* p, size_t size) {
  Reader r(p, size);
  return r.U8(&ErrorCode);
}

bool MessageQuickRequest::EncodeBody(uint8_t* p, size_t room) const {
  // The qualified call matters: a virtual one would reach this class's BodySize and count the 10
  // trailing bytes as well.
  const size_t head = MessageFileRequest::BodySize();
  if (room < head || !MessageFileRequest::EncodeBody(p, head)) return false;
  Writer w(p + head, room - head);
  return w.U32(ChunkIndex) && w.U32(ChunkCount) && w.U16(PieceCount);
}

bool MessageQuickRequest::DecodeBody(const uint8_t* p, size_t size) {
  if (!MessageFileRequest::DecodeBody(p, size)) return false;
  // Computed from the strings just decoded, this equals the bytes the base decoder consumed, so
  // size - head can't wrap.
  const size_t head = MessageFileRequest::BodySize();
  Reader r(p + head, size - head);
  return r.U32(&ChunkIndex) && r.U32(&ChunkCount) && r.U16(&PieceCount);
}

}  // namespace fcp
}  // namespace zq

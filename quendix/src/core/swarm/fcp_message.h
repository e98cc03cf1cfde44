#ifndef QUENDIX_SRC_CORE_SWARM_FCP_MESSAGE_H_
#define QUENDIX_SRC_CORE_SWARM_FCP_MESSAGE_H_

#include <cstddef>
#include <cstdint>
#include <string>

namespace zq {
namespace fcp {

extern const uint8_t kKeyTable[256];
extern const uint64_t kMaskTable[32];
constexpr size_t kHeaderBytes = 8;
constexpr size_t kMaxBodyBytes = 65535;

enum Type : uint8_t {
  kFileRequest = 1,
  kFileResponse = 2,
  kPieceRequest = 3,
  kPieceResponse = 4,
  kPieceMiss = 5,
  kPieceCheck = 6,
  kPing = 7,
  kPong = 8,
  kClose = 9,
  kQuickRequest = 16,
};

// XORs `len` bytes, counted from a region start, with the version-2 mask
// word: whole 8-byte pattern up to the last multiple of 4, then W shifted
// by 0, 1, 2 bits for the tail.
void ApplyMask(uint8_t* p, size_t len, uint64_t w);

// One fcp frame: header fields plus a body written and read by the
// subclasses. Pure over bytes: no clock, settings, logger or I/O.
class Message {
 public:
  Message(uint8_t version, uint8_t type);
  virtual ~Message() = default;
  virtual size_t BodySize() const { return 0; }
  virtual bool EncodeBody(uint8_t* /*p*/, size_t /*room*/) const { return true; }
  virtual bool DecodeBody(const uint8_t* /*p*/, size_t /*size*/) { return true; }

  size_t PaddingSize() const;
  size_t GetFrameSize() const { return kHeaderBytes + BodySize() + PaddingSize(); }
  // Writes the whole frame; false when it does not fit in `room` or the body
  // exceeds 65535 bytes.
  bool Encode(uint8_t* buf, size_t room);
  // 0: incomplete (need = 8 - size for 0 < size < 8, else 0), buffer untouched;
  // -1: version not 1 or 2; > 0: frame length, scrambled bytes undone in place
  // and body_ pointing into buf.
  int64_t DecodeFrame(uint8_t* buf, size_t size, size_t* need);
  // Bytes a partial frame at buf still lacks: 8 - size before the header is
  // whole, then up to the frame's end; 0 for no bytes, a whole frame or a
  // version that is not 1 or 2. The buffer is only read.
  size_t MissingBytes(const uint8_t* buf, size_t size);
  bool Decode(const uint8_t* body, size_t size) {
    return body != nullptr && DecodeBody(body, size);
  }

  const uint8_t* body() const { return body_; }
  uint8_t key() const { EnsureSalt(); return key_; }
  uint8_t salt() const { EnsureSalt(); return salt_; }
  uint8_t index() const { EnsureSalt(); return index_; }
  uint16_t scramble_length() const { return scramble_length_; }
  uint8_t version() const { return version_; }
  uint8_t type() const { return type_; }
  uint16_t body_length() const { return body_length_; }
  void set_version(uint8_t v) { version_ = v; }
  void set_scramble_length(uint16_t l) { scramble_length_ = l; }
  // Tests and fixtures only: a fixed salt and index.
  void SetSaltIndex(uint8_t salt, uint8_t index);

 protected:
  // The salt and index are drawn on first use, once per object: a message
  // built only to decode a received frame never draws.
  void EnsureSalt() const {
    if (!salted_) DrawSalt();
  }
  void DrawSalt() const;

  // The eight header bytes read without changing them; takes the salt and
  // index from them. type, scramble and body are set for versions 1 and 2.
  struct Head {
    uint8_t version = 0;
    uint8_t type = 0;
    uint16_t scramble = 0;
    uint16_t body = 0;
    size_t pad = 0;
  };
  Head ReadHead(const uint8_t* buf);

  const uint8_t* body_ = nullptr;
  mutable uint8_t key_ = 0;
  mutable uint8_t salt_ = 0;
  mutable uint8_t index_ = 0;
  mutable bool salted_ = false;
  uint16_t scramble_length_ = 0;
  uint8_t version_ = 1;
  uint8_t type_ = 0;
  uint16_t body_length_ = 0;
};

struct MessageFileRequest : Message {
  MessageFileRequest() : Message(1, kFileRequest) {}
  size_t BodySize() const override;
  bool EncodeBody(uint8_t* p, size_t room) const override;
  bool DecodeBody(const uint8_t* p, size_t size) override;
  uint8_t ClientType = 0;
  std::string ClientId;
  std::string FileIndex;
  uint64_t FileSize = 0;
  uint16_t PieceSize = 0;
  uint16_t PPC = 0;
  uint16_t CPPC = 0;
};

struct MessageFileResponse : Message {
  MessageFileResponse() : Message(1, kFileResponse) {}
  size_t BodySize() const override { return 16 + ResponseId.size(); }
  bool EncodeBody(uint8_t* p, size_t room) const override;
  bool DecodeBody(const uint8_t* p, size_t size) override;
  std::string ResponseId;
  uint64_t FileSize = 0;
  uint16_t PieceSize = 0;
  uint16_t PPC = 0;
  uint16_t CPPC = 0;
};

struct MessagePieceRequest : Message {
  MessagePieceRequest() : Message(1, kPieceRequest) {}
  size_t BodySize() const override { return 11; }
  bool EncodeBody(uint8_t* p, size_t room) const override;
  bool DecodeBody(const uint8_t* p, size_t size) override;
  uint32_t ChunkIndex = 0;
  uint32_t ChunkCount = 0;
  uint16_t PieceCount = 0;
  uint8_t Mode = 0;
};

// The piece data is not copied: it points into the decoded buffer, or at the
// caller's bytes for encoding.
struct MessagePieceResponse : Message {
  static constexpr uint16_t kScrambleBytes = 64;
  MessagePieceResponse() : Message(1, kPieceResponse) { scramble_length_ = kScrambleBytes; }
  size_t BodySize() const override { return 16 + PieceLength; }
  bool EncodeBody(uint8_t* p, size_t room) const override;
  bool DecodeBody(const uint8_t* p, size_t size) override;
  uint32_t ChunkIndex = 0;
  uint32_t ChunkHash = 0;
  uint32_t PieceEsid = 0;
  uint32_t PieceHash = 0;
  const uint8_t* PieceData = nullptr;
  uint16_t PieceLength = 0;
};

struct MessagePieceMiss : Message {
  MessagePieceMiss() : Message(1, kPieceMiss) {}
  size_t BodySize() const override { return 5; }
  bool EncodeBody(uint8_t* p, size_t room) const override;
  bool DecodeBody(const uint8_t* p, size_t size) override;
  uint32_t ChunkIndex = 0;
  uint8_t MissCode = 0;
};

struct MessagePieceCheck : Message {
  MessagePieceCheck() : Message(1, kPieceCheck) {}
  size_t BodySize() const override { return 4; }
  bool EncodeBody(uint8_t* p, size_t room) const override;
  bool DecodeBody(const uint8_t* p, size_t size) override;
  uint32_t ChunkIndex = 0;
};

struct MessagePing : Message {
  MessagePing() : Message(1, kPing) {}
  explicit MessagePing(uint8_t type) : Message(1, type) {}
  size_t BodySize() const override { return 8; }
  bool EncodeBody(uint8_t* p, size_t room) const override;
  bool DecodeBody(const uint8_t* p, size_t size) override;
  uint64_t Timestamp = 0;
};

struct MessagePong : MessagePing {
  MessagePong() : MessagePing(kPong) {}
};

struct MessageClose : Message {
  MessageClose() : Message(1, kClose) {}
  size_t BodySize() const override { return 1; }
  bool EncodeBody(uint8_t* p, size_t room) const override;
  bool DecodeBody(const uint8_t* p, size_t size) override;
  uint8_t ErrorCode = 0;
};

struct MessageQuickRequest : MessageFileRequest {
  MessageQuickRequest() { type_ = kQuickRequest; }
  size_t BodySize() const override { return MessageFileRequest::BodySize() + 10; }
  bool EncodeBody(uint8_t* p, size_t room) const override;
  bool DecodeBody(const uint8_t* p, size_t size) override;
  uint32_t ChunkIndex = 0;
  uint32_t ChunkCount = 0;
  uint16_t PieceCount = 0;
};

}  // namespace fcp
}  // namespace zq

#endif  // QUENDIX_SRC_CORE_SWARM_FCP_MESSAGE_H_

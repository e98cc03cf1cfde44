// The 17 payloads a zqp datagram can carry after its 8-byte header. Each is
// a small value type with a pure encoder and decoder over bytes; they share
// one file because each is a handful of lines.
#ifndef QUENDIX_ZQP_PAYLOAD_H_
#define QUENDIX_ZQP_PAYLOAD_H_

#include <cstddef>
#include <cstdint>
#include <set>
#include <string>
#include <vector>

#include "quendix/zqp/address.h"

namespace zqp {
namespace proto {

enum PayloadType : uint8_t {
  kIHello = 0,
  kRHello = 1,
  kFIHello = 2,
  kEHello = 3,
  kRedirect = 4,
  kPing = 5,
  kPong = 6,
  kData = 7,
  kRaw = 8,
  kDataAck = 9,
  kClose = 10,
  kCloseAck = 11,
  kReset = 12,
  kNatRequest = 13,
  kNatResponse = 14,
  kUpdateAddr = 15,
  kUpdateAddrAck = 16,
  kPayloadTypeCount = 17,
};

// Reset reasons.
constexpr uint8_t kResetNoDestinationCid = 5;
constexpr uint8_t kResetNoSourceCid = 6;

class PayloadBase {
 public:
  explicit PayloadBase(uint8_t type) : type_(type) {}
  virtual ~PayloadBase() = default;
  // Bytes written, or -1 (no room, value out of range, invalid address).
  virtual int Encode(uint8_t* out, size_t room) = 0;
  // 0, or -1 when the bytes do not form this payload.
  virtual int Decode(const uint8_t* data, size_t size) = 0;
  virtual std::string Describe() const { return std::string(); }

  uint8_t type() const { return type_; }
  // How many leading payload bytes the packet checksum and mask cover; set
  // by Encode.
  uint64_t protected_len() const { return protected_len_; }

 protected:
  uint64_t protected_len_ = 0;

 private:
  uint8_t type_;
};

class PayloadIHello : public PayloadBase {
 public:
  PayloadIHello() : PayloadBase(kIHello) {}
  int Encode(uint8_t* out, size_t room) override;
  int Decode(const uint8_t* data, size_t size) override;
  std::string Describe() const override;

  uint8_t io_mode = 0;
  uint8_t src_nat = 0;
  uint8_t dst_nat = 0;
  std::string src_pid;
  std::string dst_pid;
  std::string msg;  // the application's first message
};

class PayloadRHello : public PayloadBase {
 public:
  PayloadRHello() : PayloadBase(kRHello) {}
  int Encode(uint8_t* out, size_t room) override;
  int Decode(const uint8_t* data, size_t size) override;
  std::string Describe() const override;

  uint8_t src_nat = 0;
  std::string src_pid;
  std::string dst_pid;
};

class PayloadFIHello : public PayloadBase {
 public:
  PayloadFIHello() : PayloadBase(kFIHello) {}
  int Encode(uint8_t* out, size_t room) override;
  int Decode(const uint8_t* data, size_t size) override;
  std::string Describe() const override;

  uint16_t cid = 0;  // the initiator's cid
  Address caddr;     // the initiator's address as the relay saw it
  PayloadIHello hello;
};

// Payloads without fields: they accept any length when decoding.
class PayloadEmpty : public PayloadBase {
 public:
  PayloadEmpty(uint8_t type, const char* name) : PayloadBase(type), name_(name) {}
  int Encode(uint8_t* out, size_t room) override;
  int Decode(const uint8_t* data, size_t size) override;
  std::string Describe() const override { return name_; }

 private:
  const char* name_;
};
class PayloadEHello : public PayloadEmpty {
 public:
  PayloadEHello() : PayloadEmpty(kEHello, "EHello") {}
};
class PayloadClose : public PayloadEmpty {
 public:
  PayloadClose() : PayloadEmpty(kClose, "Close") {}
};
class PayloadCloseAck : public PayloadEmpty {
 public:
  PayloadCloseAck() : PayloadEmpty(kCloseAck, "CloseAck") {}
};

class PayloadRedirect : public PayloadBase {
 public:
  PayloadRedirect() : PayloadBase(kRedirect) {}
  int Encode(uint8_t* out, size_t room) override;
  int Decode(const uint8_t* data, size_t size) override;
  std::string Describe() const override;

  uint8_t redirect_type = 0;  // 0 update; any other value replace (with a pid)
  uint8_t nat = 0;
  std::string pid;
  std::set<Address> addresses;
};

// One byte of id or reason: Ping, Pong, UpdateAddrAck, Reset.
class PayloadByte : public PayloadBase {
 public:
  PayloadByte(uint8_t type, uint8_t value) : PayloadBase(type), value_(value) {}
  int Encode(uint8_t* out, size_t room) override;
  int Decode(const uint8_t* data, size_t size) override;

 protected:
  uint8_t value_;
};
class PayloadPing : public PayloadByte {
 public:
  explicit PayloadPing(uint8_t id = 0) : PayloadByte(kPing, id) {}
  uint8_t id() const { return value_; }
  std::string Describe() const override;
};
class PayloadPong : public PayloadByte {
 public:
  explicit PayloadPong(uint8_t id = 0) : PayloadByte(kPong, id) {}
  uint8_t id() const { return value_; }
  std::string Describe() const override;
};
class PayloadUpdateAddrAck : public PayloadByte {
 public:
  explicit PayloadUpdateAddrAck(uint8_t id = 0) : PayloadByte(kUpdateAddrAck, id) {}
  uint8_t id() const { return value_; }
  std::string Describe() const override;
};
class PayloadReset : public PayloadByte {
 public:
  explicit PayloadReset(uint8_t reason = 0) : PayloadByte(kReset, reason) {}
  uint8_t reason() const { return value_; }
  std::string Describe() const override;
};

class PayloadData : public PayloadBase {
 public:
  PayloadData() : PayloadBase(kData) {}
  int Encode(uint8_t* out, size_t room) override;
  int Decode(const uint8_t* data, size_t size) override;
  std::string Describe() const override;

  uint8_t flags = 0;  // bits 0-1 frag, bit 2 res1, bits 4-7 rtx
  uint32_t seq = 0;
  std::string data;
};

// User bytes that travel outside the checksum; the bytes belong to the caller.
class PayloadRaw : public PayloadBase {
 public:
  PayloadRaw() : PayloadBase(kRaw) {}
  int Encode(uint8_t* out, size_t room) override;
  // Copies into `data`, which must hold `capacity` bytes.
  int Decode(const uint8_t* in, size_t size) override;
  std::string Describe() const override;

  uint16_t length = 0;
  uint8_t* data = nullptr;
  size_t capacity = 0;
};

// Selective acknowledgements travel as ranges of seqs above cum, and stay
// ranges here: a few bytes can claim billions of seqs, so nothing expands
// them blindly.
struct AckRange {
  uint32_t first = 0;
  uint32_t count = 0;  // >= 1; first + count - 1 fits 32 bits
  bool operator==(const AckRange& o) const { return first == o.first && count == o.count; }
};

class PayloadDataAck : public PayloadBase {
 public:
  PayloadDataAck() : PayloadBase(kDataAck) {}
  int Encode(uint8_t* out, size_t room) override;
  int Decode(const uint8_t* data, size_t size) override;
  std::string Describe() const override;

  // Runs of consecutive seqs in `sel` order, keyed and sorted by their first
  // seq (a later run with the same first seq replaces the earlier).
  static std::vector<AckRange> BuildRanges(const std::vector<uint32_t>& sel);
  // Total seqs the ranges name.
  uint64_t SeqCount() const;

  uint8_t flags = 0;  // the latest packet's flags: bits 4-7 rtx, bit 2 res1
  uint64_t delay = 0;
  uint32_t latest = 0;
  uint32_t flow_ctr = 0;
  uint32_t cum = 0;
  std::vector<AckRange> ranges;  // ascending first seq
};

class PayloadNatRequest : public PayloadBase {
 public:
  PayloadNatRequest() : PayloadBase(kNatRequest) {}
  int Encode(uint8_t* out, size_t room) override;
  int Decode(const uint8_t* data, size_t size) override;
  std::string Describe() const override;

  uint8_t id = 0;
  uint8_t req_type = 0;  // 1 origin, 2 change
  uint8_t action = 0;    // 17 both, 16 change
};

// NatResponse types.
constexpr uint8_t kNatRspOrigin = 17;
constexpr uint8_t kNatRspChangeAddr1 = 18;
constexpr uint8_t kNatRspChangeAddr2 = 33;
constexpr uint8_t kNatRspChangePort = 34;
constexpr uint8_t kNatReqOrigin = 1;
constexpr uint8_t kNatReqChange = 2;
constexpr uint8_t kNatActionBoth = 17;
constexpr uint8_t kNatActionChange = 16;

class PayloadNatResponse : public PayloadBase {
 public:
  PayloadNatResponse() : PayloadBase(kNatResponse) {}
  int Encode(uint8_t* out, size_t room) override;
  int Decode(const uint8_t* data, size_t size) override;
  std::string Describe() const override;

  uint8_t id = 0;
  uint8_t rsp_type = 0;
  Address external;
  Address change;  // only for type 17
};

class PayloadUpdateAddr : public PayloadBase {
 public:
  PayloadUpdateAddr() : PayloadBase(kUpdateAddr) {}
  int Encode(uint8_t* out, size_t room) override;
  int Decode(const uint8_t* data, size_t size) override;
  std::string Describe() const override;

  uint8_t id = 0;
  uint8_t nat = 0;
  uint8_t update_type = 0;  // 1 auxiliary, 2 port-prediction probe
  std::vector<Address> addresses;
};

}  // namespace proto
}  // namespace zqp

#endif  // QUENDIX_ZQP_PAYLOAD_H_

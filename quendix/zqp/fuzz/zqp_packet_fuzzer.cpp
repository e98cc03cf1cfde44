// DecodePacket, then every payload decoder on the payload it found (and on
// the raw bytes), then a re-encode of whatever decoded. What encodes must
// decode again to the same values and encode to the same bytes; a packet
// whose payload decodes as its type, encoded again with its ids and pad,
// decodes to the same header fields and payload values. (Not to the same
// bytes: a payload without fields reads none of the bytes it is given.)
#include <cstdint>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "quendix/zqp/packet.h"
#include "quendix/zqp/payload.h"

namespace {

using namespace zqp::proto;

std::unique_ptr<PayloadBase> Make(uint8_t type, uint8_t* raw, size_t cap) {
  switch (type % kPayloadTypeCount) {
    case kIHello: return std::make_unique<PayloadIHello>();
    case kRHello: return std::make_unique<PayloadRHello>();
    case kFIHello: return std::make_unique<PayloadFIHello>();
    case kEHello: return std::make_unique<PayloadEHello>();
    case kRedirect: return std::make_unique<PayloadRedirect>();
    case kPing: return std::make_unique<PayloadPing>();
    case kPong: return std::make_unique<PayloadPong>();
    case kData: return std::make_unique<PayloadData>();
    case kRaw: {
      auto p = std::make_unique<PayloadRaw>();
      p->data = raw;
      p->capacity = cap;
      return p;
    }
    case kDataAck: return std::make_unique<PayloadDataAck>();
    case kClose: return std::make_unique<PayloadClose>();
    case kCloseAck: return std::make_unique<PayloadCloseAck>();
    case kReset: return std::make_unique<PayloadReset>();
    case kNatRequest: return std::make_unique<PayloadNatRequest>();
    case kNatResponse: return std::make_unique<PayloadNatResponse>();
    case kUpdateAddr: return std::make_unique<PayloadUpdateAddr>();
    default: return std::make_unique<PayloadUpdateAddrAck>();
  }
}

void Check(bool ok) {
  if (!ok) __builtin_trap();
}

// The payload's encoding, or empty when it does not encode.
std::vector<uint8_t> Encoded(PayloadBase* p) {
  std::vector<uint8_t> out(kMaxPayloadLength);
  const int n = p->Encode(out.data(), out.size());
  if (n < 0) return {};
  Check(static_cast<size_t>(n) <= out.size());
  out.resize(static_cast<size_t>(n));
  return out;
}

// A payload of type t decoded from `bytes`: what it encodes to decodes to the
// same values and encodes to the same bytes again.
void CheckRoundTrip(uint8_t t, PayloadBase* p) {
  const std::vector<uint8_t> once = Encoded(p);
  if (once.empty()) return;
  static uint8_t raw[kMaxPayloadLength];
  std::unique_ptr<PayloadBase> again = Make(t, raw, sizeof(raw));
  Check(again->Decode(once.data(), once.size()) == 0);
  Check(again->Describe() == p->Describe());
  Check(Encoded(again.get()) == once);
}

void TryAll(const uint8_t* data, size_t size) {
  static uint8_t raw[1352];
  for (uint8_t t = 0; t < kPayloadTypeCount; ++t) {
    std::unique_ptr<PayloadBase> p = Make(t, raw, sizeof(raw));
    if (p->Decode(data, size) != 0) continue;
    (void)p->Describe();
    CheckRoundTrip(t, p.get());
  }
}

void CheckPacketRoundTrip(const Header& h) {
  static uint8_t raw[kMaxPayloadLength];
  std::unique_ptr<PayloadBase> p = Make(h.type(), raw, sizeof(raw));
  if (h.type() >= kPayloadTypeCount || p->Decode(h.payload, h.length()) != 0) return;
  const std::string described = p->Describe();
  std::vector<uint8_t> out(kHeaderSize + kMaxPayloadLength + 255);
  Header made;
  made.sid = h.sid;
  made.did = h.did;
  size_t n = 0;
  if (!EncodePacket(&made, out.data(), out.size(), p.get(), h.pad, &n)) return;
  Check(n <= out.size());
  out.resize(n);
  Header back;
  Check(DecodePacket(&back, out.data(), out.size()));
  Check(back.sid == h.sid && back.did == h.did && back.type() == h.type() && back.sum == made.sum &&
        back.sec == made.sec && back.pad == made.pad && back.length() == made.length());
  static uint8_t raw2[kMaxPayloadLength];
  std::unique_ptr<PayloadBase> q = Make(back.type(), raw2, sizeof(raw2));
  Check(q->Decode(back.payload, back.length()) == 0);
  Check(q->Describe() == described);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // Exact-size heap copies: any read past the received bytes is caught.
  std::unique_ptr<uint8_t[]> copy(new uint8_t[size ? size : 1]);
  if (size) std::memcpy(copy.get(), data, size);
  TryAll(copy.get(), size);
  Header h;
  if (DecodePacket(&h, copy.get(), size)) {
    (void)h.Describe();
    TryAll(h.payload, h.length());
    CheckPacketRoundTrip(h);
  }
  return 0;
}

// DecodePacket, then every payload decoder on the payload it found (and on
// the raw bytes), then a re-encode of whatever decoded.
#include <cstdint>
#include <cstring>
#include <memory>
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

void TryAll(const uint8_t* data, size_t size) {
  static uint8_t raw[1352];
  static uint8_t out[1352];
  for (uint8_t t = 0; t < kPayloadTypeCount; ++t) {
    std::unique_ptr<PayloadBase> p = Make(t, raw, sizeof(raw));
    if (p->Decode(data, size) != 0) continue;
    (void)p->Describe();
    Header h;
    size_t n = 0;
    EncodePacket(&h, out, sizeof(out), p.get(), 3, &n);
  }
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
  }
  return 0;
}

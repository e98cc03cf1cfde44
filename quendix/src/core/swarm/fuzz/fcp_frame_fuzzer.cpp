// Frames from arbitrary bytes: DecodeFrame over the stream, then the body
// decoder of every message type on each frame's body (also with the declared
// type). Nothing may read past the buffer.
#include <cstdint>
#include <memory>
#include <vector>

#include "quendix/src/core/swarm/fcp_message.h"

namespace {

using namespace zq::fcp;

std::unique_ptr<Message> ForType(uint8_t type) {
  switch (type) {
    case kFileRequest: return std::make_unique<MessageFileRequest>();
    case kFileResponse: return std::make_unique<MessageFileResponse>();
    case kPieceRequest: return std::make_unique<MessagePieceRequest>();
    case kPieceResponse: return std::make_unique<MessagePieceResponse>();
    case kPieceMiss: return std::make_unique<MessagePieceMiss>();
    case kPieceCheck: return std::make_unique<MessagePieceCheck>();
    case kPing: return std::make_unique<MessagePing>();
    case kPong: return std::make_unique<MessagePong>();
    case kClose: return std::make_unique<MessageClose>();
    case kQuickRequest: return std::make_unique<MessageQuickRequest>();
    default: return nullptr;
  }
}

const uint8_t kAll[] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 16};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::vector<uint8_t> b(data, data + size);
  for (size_t off = 0; off < b.size();) {
    Message plain(1, 0);
    size_t need = 0;
    const int64_t r = plain.DecodeFrame(b.data() + off, b.size() - off, &need);
    if (r <= 0) break;
    if (static_cast<size_t>(r) > b.size() - off) __builtin_trap();
    // Copy the body so an over-read shows under ASan.
    std::vector<uint8_t> body(plain.body(), plain.body() + plain.body_length());
    for (uint8_t t : kAll) ForType(t)->Decode(body.data(), body.size());
    if (auto m = ForType(plain.type())) {
      if (m->Decode(body.data(), body.size())) {
        m->set_version(plain.version());
        std::vector<uint8_t> out(m->GetFrameSize());
        m->Encode(out.data(), out.size());
      }
    }
    off += static_cast<size_t>(r);
  }
  return 0;
}

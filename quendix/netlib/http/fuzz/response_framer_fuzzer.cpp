#include <cstddef>
#include <cstdint>
#include <string>

#include "quendix/netlib/http/http_response.h"
#include "quendix/netlib/http/response_framer.h"

namespace rf = zq::response_framer;

// Frames the input as a response (interim answers first, trailers after the
// last chunk), in pieces whose sizes come from its first byte, keeping the
// unconsumed tail as the client does. Every step must stay
// inside its input, a body never exceeds what was fed, and a 206's body ends
// exactly at its range.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const size_t piece = (data[0] % 61) + 1;
  const bool head_request = (data[0] & 0x80) != 0;
  std::string wire(reinterpret_cast<const char*>(data) + 1, size - 1);
  zq::HttpResponse r;
  bool in_body = false;
  bool to_close = false;
  std::string kept;
  uint64_t delivered = 0;
  for (size_t off = 0; off < wire.size(); off += piece) {
    std::string in = kept + wire.substr(off, piece);
    kept.clear();
    size_t pos = 0;
    if (!in_body) {
      rf::Step s = rf::ReadHead(&r, in.data(), in.size());
      if (s.consumed > in.size()) __builtin_trap();
      if (s.code == rf::kNeedMore) continue;
      if (s.code != rf::kHead) return 0;
      if (r.head.size() > rf::kMaxHeadBytes) __builtin_trap();
      // Only a final answer comes out of ReadHead.
      if (rf::IsInterimStatus(r.status)) __builtin_trap();
      rf::BodyPlan plan = rf::PlanBody(r, head_request);
      if (plan.no_body || plan.bad_coding) return 0;
      to_close = plan.to_close;
      if (to_close) r.content_length = UINT64_MAX;
      in_body = true;
      pos = s.consumed;
    }
    for (;;) {
      rf::Step s = rf::NextBodyStep(&r, to_close, in.data() + pos, in.size() - pos);
      if (s.consumed > in.size() - pos) __builtin_trap();
      pos += s.consumed;
      if (s.code == rf::kBody) {
        if (s.data < in.data() || s.data + s.size > in.data() + in.size()) __builtin_trap();
        delivered += s.size;
        // A 206 never yields a byte past its range.
        if (r.partial && delivered > r.content_length) __builtin_trap();
        continue;
      }
      // Nor ends short of it.
      if (s.code == rf::kDone && r.partial && delivered != r.content_length) __builtin_trap();
      if (s.code != rf::kNeedMore) return 0;
      break;
    }
    kept = in.substr(pos);
    if (kept.size() > zq::kMaxChunkLineBytes + 2) __builtin_trap();
  }
  if (delivered > wire.size()) __builtin_trap();
  return 0;
}

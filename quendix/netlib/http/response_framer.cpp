#include "quendix/netlib/http/response_framer.h"

#include <string>

#include "quendix/netlib/http/http_response.h"

namespace zq {
namespace response_framer {
namespace {

// Statuses that never carry a body, whatever the head says.
bool StatusHasNoBody(uint32_t status) {
  return (status >= 100 && status < 200) || status == 204 || status == 304;
}

Step PlainStep(HttpResponse* r, bool read_to_close, const char* data, size_t size) {
  Step s;
  if (!read_to_close && r->received_body_bytes == r->content_length) {
    // Whatever is left is not body: refused, as is a piece that overshoots.
    s.code = size == 0 ? kDone : kExtraBody;
    return s;
  }
  if (size == 0) return s;
  // Bytes past Content-Length are not body: refused before any is delivered.
  if (!read_to_close && size > r->content_length - r->received_body_bytes) {
    s.code = kExtraBody;
    return s;
  }
  r->received_body_bytes += size;
  s.code = kBody;
  s.consumed = size;
  s.data = data;
  s.size = size;
  return s;
}

Step ChunkedStep(HttpResponse* r, const char* data, size_t size) {
  ChunkedState st{r->chunk_state, r->chunk_length, r->chunk_offset};
  Step s;
  s.chunk = DecodeChunkStep(&st, data, size);
  r->chunk_state = st.state;
  r->chunk_length = st.chunk_length;
  r->chunk_offset = st.chunk_offset;
  s.consumed = s.chunk.consumed;
  switch (s.chunk.code) {
    case kChunkNeedMore:
      s.code = kNeedMore;
      break;
    case kChunkData:
      // A 206's range is the whole body: bytes past it are never handed out.
      if (r->partial && s.chunk.size > r->content_length - r->received_body_bytes) {
        s.code = kExtraBody;
        break;
      }
      r->received_body_bytes += s.chunk.size;
      s.code = kBody;
      s.data = s.chunk.data;
      s.size = s.chunk.size;
      break;
    case kChunkDone:
      // No trailer fields and no pipelining: the last chunk ends the input.
      if (s.consumed != size) {
        s.code = kBadChunk;
      } else {
        s.code = r->partial && r->received_body_bytes != r->content_length ? kShortBody : kDone;
      }
      break;
    default:
      s.code = kBadChunk;
      break;
  }
  return s;
}

}  // namespace

Step FeedHead(HttpResponse* response, const char* data, size_t size) {
  std::string& head = response->head;
  const size_t old_size = head.size();
  Step s;
  head.append(data, size);
  // The terminator may straddle the previous piece.
  const size_t from = old_size >= 3 ? old_size - 3 : 0;
  const size_t end = head.find("\r\n\r\n", from);
  if (end == std::string::npos) {
    s.code = head.size() > kMaxHeadBytes ? kHeadTooLarge : kNeedMore;
    s.consumed = size;
    return s;
  }
  const size_t head_size = end + 4;
  if (head_size > kMaxHeadBytes) {
    s.code = kHeadTooLarge;
    return s;
  }
  head.resize(head_size);
  s.code = kHead;
  s.consumed = head_size - old_size;
  return s;
}

BodyPlan PlanBody(const HttpResponse& response, bool head_request) {
  BodyPlan plan;
  plan.http10 = response.version == "HTTP/1.0";
  plan.no_body = head_request || StatusHasNoBody(response.status);
  const bool has_length = response.headers.count("Content-Length") != 0;
  plan.to_close = !plan.no_body && !response.chunked && !has_length && !response.partial;
  plan.reusable = !plan.http10 && (plan.no_body || response.chunked || has_length);
  return plan;
}

Step NextBodyStep(HttpResponse* response, bool read_to_close, const char* data, size_t size) {
  if (response->chunked) return ChunkedStep(response, data, size);
  return PlainStep(response, read_to_close, data, size);
}

}  // namespace response_framer
}  // namespace zq

#include "quendix/netlib/http/response_framer.h"

#include <algorithm>
#include <cstring>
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

// The chunk fields' state once the trailer section is being read (the
// decoder's own states are 0 to 2); chunk_offset then counts its bytes.
constexpr int32_t kTrailerState = 3;

// The last chunk (and its trailers) ended at `consumed` of `size` bytes.
Step EndOfChunks(const HttpResponse& r, Step s, size_t size) {
  if (s.consumed != size) {
    // No pipelining: nothing may follow the body.
    s.code = kBadChunk;
    s.chunk.code = kChunkDone;
  } else {
    s.code = r.partial && r.received_body_bytes != r.content_length ? kShortBody : kDone;
  }
  return s;
}

// Trailer fields after the last chunk, from s.consumed of the input on: read
// line by line and dropped, up to the empty line that ends the body.
Step TrailerStep(HttpResponse* r, Step s, const char* data, size_t size) {
  size_t pos = s.consumed;
  for (;;) {
    const size_t left = size - pos;
    const size_t window = std::min(left, kMaxChunkLineBytes + 2);
    const void* lf = std::memchr(data + pos, '\n', window);
    if (lf == nullptr) {
      s.consumed = pos;
      if (left >= kMaxChunkLineBytes + 2) {
        s.code = kBadChunk;
        s.chunk.code = kChunkLineTooLong;
      } else {
        s.code = kNeedMore;
      }
      return s;
    }
    const size_t line = static_cast<size_t>(static_cast<const char*>(lf) - (data + pos)) + 1;
    const bool empty = line == 1 || (line == 2 && data[pos] == '\r');
    pos += line;
    r->chunk_offset += line;
    if (r->chunk_offset > kMaxHeadBytes) {
      s.code = kBadChunk;
      s.chunk.code = kChunkLineTooLong;
      s.consumed = pos;
      return s;
    }
    if (empty) {
      r->chunk_state = 0;
      s.consumed = pos;
      return EndOfChunks(*r, s, size);
    }
  }
}

Step ChunkedStep(HttpResponse* r, const char* data, size_t size) {
  Step s;
  if (r->chunk_state == kTrailerState) return TrailerStep(r, s, data, size);
  ChunkedState st{r->chunk_state, r->chunk_length, r->chunk_offset};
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
      s = EndOfChunks(*r, s, size);
      break;
    case kChunkBadTerminator:
      // After the last chunk, anything but the empty line starts trailer
      // fields; after chunk data it is a chunk longer than its size line.
      if (st.state == 2 && st.chunk_length == 0) {
        r->chunk_state = kTrailerState;
        r->chunk_offset = 0;
        return TrailerStep(r, s, data, size);
      }
      s.code = kBadChunk;
      break;
    default:
      s.code = kBadChunk;
      break;
  }
  return s;
}

// Where a head ends in p[0, n) (just past its empty line), looking from
// `from` on; 0 when it has not ended. A line ends in LF, with or without
// the CR before it.
size_t HeadEnd(const char* p, size_t n, size_t from) {
  for (size_t i = from; i < n;) {
    const void* lf = std::memchr(p + i, '\n', n - i);
    if (lf == nullptr) return 0;
    i = static_cast<size_t>(static_cast<const char*>(lf) - p) + 1;
    if (i < n && p[i] == '\n') return i + 1;
    if (i + 1 < n && p[i] == '\r' && p[i + 1] == '\n') return i + 2;
  }
  return 0;
}

// Where the head read so far (`head`) ends inside the next piece: the count
// of the piece's bytes that belong to it, 0 when it does not end there.
size_t HeadEndInPiece(const std::string& head, const char* data, size_t size) {
  // The empty line may straddle the pieces: an LF, or an LF and a CR, at
  // the end of the head may wait for the rest, which ends within the
  // piece's first two bytes.
  if (!head.empty() && size != 0) {
    char joint[4];
    const size_t tail = std::min<size_t>(head.size(), 2);
    const size_t lead = std::min<size_t>(size, 2);
    std::memcpy(joint, head.data() + head.size() - tail, tail);
    std::memcpy(joint + tail, data, lead);
    const size_t end = HeadEnd(joint, tail + lead, 0);
    if (end > tail) return end - tail;
  }
  return HeadEnd(data, size, 0);
}

}  // namespace

bool IsInterimStatus(uint32_t status) { return status >= 100 && status < 200 && status != 101; }

Step FeedHead(HttpResponse* response, const char* data, size_t size) {
  std::string& head = response->head;
  Step s;
  // Only the head's own bytes are copied: the piece may be a whole read
  // (up to 256 KiB) of which the head is a few hundred bytes, and a string
  // cut back after taking it all would keep that capacity for as long as
  // the answer lives.
  const size_t end = HeadEndInPiece(head, data, size);
  if (end == 0) {
    s.consumed = size;
    if (head.size() + size > kMaxHeadBytes) {
      s.code = kHeadTooLarge;
      return s;
    }
    head.append(data, size);
    return s;
  }
  if (head.size() + end > kMaxHeadBytes) {
    s.code = kHeadTooLarge;
    return s;
  }
  head.append(data, end);
  s.code = kHead;
  s.consumed = end;
  return s;
}

Step ReadHead(HttpResponse* response, const char* data, size_t size) {
  size_t pos = 0;
  for (;;) {
    Step s = FeedHead(response, data + pos, size - pos);
    s.consumed += pos;
    if (s.code != kHead) return s;
    if (response->ParseHead() != kResponseHeadOk) {
      s.code = kBadHead;
      return s;
    }
    if (!IsInterimStatus(response->status)) return s;
    // Dropped whole: its headers (a 103's Link fields) are no part of the
    // answer that follows.
    const uint32_t interim = response->interim_count + 1;
    response->Reset();
    response->interim_count = interim;
    pos = s.consumed;
  }
}

BodyPlan PlanBody(const HttpResponse& response, bool head_request) {
  BodyPlan plan;
  plan.http10 = response.version == "HTTP/1.0";
  plan.no_body = head_request || StatusHasNoBody(response.status);
  plan.bad_coding = !plan.no_body && response.other_coding;
  const bool has_length = response.headers.count("Content-Length") != 0;
  plan.to_close = !plan.no_body && !response.chunked && !has_length && !response.partial;
  // After a 101 the connection speaks another protocol: never HTTP again.
  plan.reusable = !plan.http10 && response.status != 101 &&
                  (plan.no_body || response.chunked || has_length);
  return plan;
}

Step NextBodyStep(HttpResponse* response, bool read_to_close, const char* data, size_t size) {
  if (response->chunked) return ChunkedStep(response, data, size);
  return PlainStep(response, read_to_close, data, size);
}

}  // namespace response_framer
}  // namespace zq

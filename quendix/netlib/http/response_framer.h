#ifndef QUENDIX_NETLIB_HTTP_RESPONSE_FRAMER_H_
#define QUENDIX_NETLIB_HTTP_RESPONSE_FRAMER_H_

#include <cstddef>
#include <cstdint>

#include "quendix/netlib/http/chunked_decoder.h"

namespace zq {

struct HttpResponse;

// Framing of an HTTP/1.1 response for the client: where the head ends, how
// the body is delimited (none, Content-Length, chunked, or the close) and the
// body pieces. Pure functions over bytes: no socket, clock or logger. The
// framing state lives in the HttpResponse record the client exposes (head,
// lengths, chunk position); the caller owns the bytes and feeds them in a
// loop, keeping what a step leaves unconsumed.
namespace response_framer {

// A head that has not ended after this many bytes is refused.
constexpr size_t kMaxHeadBytes = 1 << 20;

enum Code : int {
  kNeedMore = 0,       // the input is used up to `consumed`; keep the rest, add the next read
  kHead = 1,           // the head ended: response->head holds it, `consumed` of the input
  kBody = 2,           // data/size: a body piece inside the input
  kDone = 3,           // the body ended with the input
  kHeadTooLarge = 21,  // no end of head within kMaxHeadBytes
  kBadHead = 22,       // ReadHead: a head that does not parse
  kExtraBody = 23,     // more bytes than Content-Length (or a 206's range) announced
  kBadChunk = 24,      // malformed chunked body (see `chunk`), or bytes after its end
  kShortBody = 36,     // a chunked 206 whose last chunk came before its range was complete
};

struct Step {
  int code = kNeedMore;
  size_t consumed = 0;
  const char* data = nullptr;  // kBody
  size_t size = 0;
  // Chunked bodies: the decoder's step (kBadChunk: its error code, or
  // kChunkDone when bytes followed the last chunk).
  ChunkStep chunk;
};

// How the body after a parsed head is delimited. Chunking comes first, then
// Content-Length (or a 206's range, which sizes a body sent without one),
// in HTTP/1.0 as in HTTP/1.1; only a body of unknown size is read to the close.
struct BodyPlan {
  bool no_body = false;     // HEAD request, 1xx, 204, 304: nothing follows the head
  // A body in a coding that was not asked for (response.other_coding): its
  // bytes are not the resource's, and it is refused at the head.
  bool bad_coding = false;
  bool to_close = false;    // neither chunking nor a known size: read to the close
  bool http10 = false;      // HTTP/1.0
  // False when the connection never carries another request: HTTP/1.0, a
  // 101 (the connection left HTTP), or a body whose end the server marks by
  // closing (to_close, or a 206 sized by its range alone).
  bool reusable = true;
};

// Appends data to response->head up to the end of the head: an empty line,
// after CR LF or a bare LF (it may straddle pieces). Unparsed: the caller
// runs HttpResponse::ParseHead.
Step FeedHead(HttpResponse* response, const char* data, size_t size);

// FeedHead and ParseHead up to the final answer: an interim one (1xx other
// than 101: 100 Continue, 103 Early Hints, ...) is read whole and dropped,
// however many come, and the next head follows it in the same input. kHead:
// response holds the final head, parsed (interim_count says how many went
// before), and `consumed` covers every head; kBadHead when one does not
// parse.
Step ReadHead(HttpResponse* response, const char* data, size_t size);

// 1xx other than 101: an answer before the answer.
bool IsInterimStatus(uint32_t status);

// From a parsed head and the request method.
BodyPlan PlanBody(const HttpResponse& response, bool head_request);

// The next event of the body from data. Plain bodies count their bytes in
// response->received_body_bytes and end at Content-Length unless read_to_close;
// chunked bodies advance the chunk fields and count their data too (chunk
// extensions and the trailer fields after the last chunk are read and
// dropped; a trailer line is held to kMaxChunkLineBytes and the trailer
// section to kMaxHeadBytes), and a
// chunked 206 must carry exactly its range (kExtraBody before a byte past it
// is handed out, kShortBody at a last chunk that comes early). A plain
// body's kDone comes from a call after its last piece (with the rest of the
// input, possibly empty).
Step NextBodyStep(HttpResponse* response, bool read_to_close, const char* data, size_t size);

}  // namespace response_framer
}  // namespace zq

#endif  // QUENDIX_NETLIB_HTTP_RESPONSE_FRAMER_H_

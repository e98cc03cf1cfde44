// Feeds arbitrary bytes, cut into reads by the input itself, through a request
// receiver: head search, size limits, head parsing and Content-Length. The
// body it holds must be exactly the bytes fed after the head's first blank
// line, however the reads cut the head's end.
#include <event2/event.h>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

#include "quendix/netlib/http/http_context.h"
#include "quendix/netlib/http/http_head_parser.h"
#include "quendix/netlib/http/http_receiver.h"
#include "quendix/netlib/http/http_server.h"
#include "quendix/netlib/http/http_stream.h"

namespace {

struct Fixture {
  Fixture()
      : base(event_base_new()),
        context(std::make_unique<zq::HttpContext>(base, "", true, "")),
        server(std::make_unique<zq::HttpServer>(context.get(), "", true)) {}
  struct event_base* base;
  std::unique_ptr<zq::HttpContext> context;
  std::unique_ptr<zq::HttpServer> server;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static Fixture* fixture = new Fixture();
  if (size == 0) return 0;
  // The receiver is not registered with the server, so its report changes
  // nothing there and the receiver stays ours.
  auto stream = std::make_unique<http::Stream>(fixture->context.get(), true);
  http::HttpReceiver receiver(fixture->server.get(), std::move(stream));
  size_t split = data[0] % 16 + 1;
  const char* bytes = reinterpret_cast<const char*>(data + 1);
  size_t left = size - 1;
  const char* const first = bytes;
  while (left > 0) {
    size_t n = left < split ? left : split;
    bytes += n;
    left -= n;
    if (receiver.OnData(bytes - n, n) < 0) break;
  }
  const std::string fed(first, static_cast<size_t>(bytes - first));
  const http::Request& r = receiver.request();
  // Until a head parses the receiver holds all it read; after, what follows
  // the head's first blank line.
  std::string want = fed;
  const size_t end = fed.find("\r\n\r\n");
  http::Request head;
  if (end != std::string::npos && end + 4 <= http::HttpReceiver::kMaxHeadBytes &&
      zq::ParseHttpRequest(&head, fed.data(), end + 4)) {
    want = fed.substr(end + 4);
  }
  if (r.body != want) __builtin_trap();
  return 0;
}

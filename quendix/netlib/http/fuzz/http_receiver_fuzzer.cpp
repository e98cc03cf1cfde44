// Feeds arbitrary bytes, cut into reads by the input itself, through a request
// receiver: head search, size limits, head parsing and Content-Length.
#include <event2/event.h>

#include <cstddef>
#include <cstdint>
#include <memory>

#include "quendix/netlib/http/http_context.h"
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
  while (left > 0) {
    size_t n = left < split ? left : split;
    if (receiver.OnData(bytes, n) < 0) break;
    bytes += n;
    left -= n;
  }
  const http::Request& r = receiver.request();
  if (r.body.size() > http::HttpReceiver::kMaxBodyBytes + 32768) __builtin_trap();
  return 0;
}

#include "quendix/netlib/http/http_request.h"

#include "quendix/netlib/base/string_utils.h"
#include "quendix/netlib/http/http_target.h"

namespace zq {
namespace {

// A typical request head fits without reallocation.
constexpr size_t kRequestReserveBytes = 2048;

// Caller text must never start a new line of the head: that would let a value
// taken from a URL or a configuration add headers or a second request.
bool IsSafeHead(const HttpTarget& target, const HttpRequest& request) {
  if (HasLineBreak(request.method) || HasLineBreak(request.target) ||
      HasLineBreak(request.version) || HasLineBreak(target.host))
    return false;
  return HeadersAreSafe(request.headers);
}

}  // namespace

std::string BuildHttpRequest(const HttpTarget& target,
                             const HttpRequest& request) {
  if (!IsSafeHead(target, request)) return "";
  std::string out;
  out.reserve(kRequestReserveBytes);
  out += request.method;
  out += ' ';
  out += request.target;
  out += ' ';
  out += request.version;
  out += "\r\n";

  // A body's real length replaces any Content-Length the caller set, so the
  // head never announces two (or a wrong) body lengths.
  const bool write_length = !request.body.empty();
  for (const auto& [name, value] : request.headers) {
    if (write_length && EqualsIgnoreCase(name, "Content-Length")) continue;
    out += name;
    out += ": ";
    out += value;
    out += "\r\n";
  }

  if (request.headers.find("Host") == request.headers.end()) {
    out += "Host: ";
    if (target.host.find(':') != std::string::npos) {
      out += '[';
      out += target.host;
      out += ']';
    } else {
      out += target.host;
    }
    if ((target.schema == "http" && target.port != 80) ||
        (target.schema == "https" && target.port != 443)) {
      out += ':';
      out += std::to_string(target.port);
    }
    out += "\r\n";
  }

  if (write_length) {
    out += "Content-Length: ";
    out += std::to_string(request.body.size());
    out += "\r\n";
  }
  out += "\r\n";
  out += request.body;
  return out;
}

}  // namespace zq

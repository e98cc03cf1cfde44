#include "quendix/netlib/http/redirect_location.h"

#include "quendix/netlib/http/url_reference.h"

namespace zq {

bool LocationHasSchema(const std::string& location) {
  const size_t stop = location.find_first_of(":/?#");
  return stop != std::string::npos && stop > 0 && location[stop] == ':';
}

std::string RedirectLocationUrl(const HttpTarget& target, const std::string& request_target,
                                const std::string& location) {
  if (location.empty() || LocationHasSchema(location)) return location;
  // An IPv6 literal host goes back into brackets, or the port would read as
  // part of the address.
  const bool v6_literal = target.host.find(':') != std::string::npos;
  std::string base = target.schema + "://" + (v6_literal ? "[" + target.host + "]" : target.host);
  if ((target.schema == "http" && target.port != 80) || (target.schema == "https" && target.port != 443)) {
    base += ":" + std::to_string(target.port);
  }
  return ResolveUrlReference(base + request_target, location);
}

}  // namespace zq

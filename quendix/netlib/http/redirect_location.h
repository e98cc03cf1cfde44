#ifndef QUENDIX_NETLIB_HTTP_REDIRECT_LOCATION_H_
#define QUENDIX_NETLIB_HTTP_REDIRECT_LOCATION_H_

#include <string>

#include "quendix/netlib/http/http_target.h"

namespace zq {

// "scheme:" before any "/", "?" or "#".
bool LocationHasSchema(const std::string& location);

// Where a redirect's Location sends the client that asked `request_target`
// (path and query) of `target`: a Location with a scheme, or an empty one,
// as it is; a reference (a path, "../x", "x", "//host/x") resolved against
// the URL just asked. Pure: the client's Redirect is its only caller.
std::string RedirectLocationUrl(const HttpTarget& target, const std::string& request_target,
                                const std::string& location);

}  // namespace zq

#endif  // QUENDIX_NETLIB_HTTP_REDIRECT_LOCATION_H_

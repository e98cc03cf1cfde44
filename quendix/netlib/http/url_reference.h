#ifndef QUENDIX_NETLIB_HTTP_URL_REFERENCE_H_
#define QUENDIX_NETLIB_HTTP_URL_REFERENCE_H_

#include <string>

namespace zq {

// The target of the URI reference `ref` against the absolute URL `base`
// (a redirect's Location, a playlist line), with its dot segments removed:
// "../" never climbs above the root, so a reference cannot walk into the
// host part. An absolute `ref` comes back with only its dot segments removed.
std::string ResolveUrlReference(const std::string& base, const std::string& ref);

// True when `ref` starts with a scheme ("name:"), so it resolves to itself.
bool UrlReferenceHasScheme(const std::string& ref);

// `path` without "." and ".." segments; ".." above the root is dropped.
std::string RemoveUrlDotSegments(const std::string& path);

}  // namespace zq

#endif  // QUENDIX_NETLIB_HTTP_URL_REFERENCE_H_

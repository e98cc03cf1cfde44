/*
 * Resolves a URI reference by splitting it and the base into five parts, choosing each part of the
 * target from one or the other, and joining them again. The "has" flags travel with the parts,
 * because a query or authority that is present but empty still prints its delimiter. Dot segments
 * are removed whenever the reference brings a path of its own; a base path taken over whole is
 * left as it stands.
 */
#include "quendix/netlib/http/url_reference.h"

#include <string_view>

namespace zq {
namespace {

// The five parts of a URI reference, split as the generic syntax's own
// regular expression does; each "has" flag tells an empty part from none.
struct UriParts {
  std::string scheme, authority, path, query, fragment;
  bool has_scheme = false, has_authority = false, has_query = false, has_fragment = false;
};

UriParts SplitUri(const std::string& s) {
  UriParts p;
  size_t at = 0;
  const size_t stop = s.find_first_of(":/?#");
  // The colon counts only after at least one character and before any "/", "?" or "#": "a:b" has
  // the scheme "a", "a/b:c" has none.
  if (stop != std::string::npos && stop > 0 && s[stop] == ':') {
    p.has_scheme = true;
    p.scheme = s.substr(0, stop);
    at = stop + 1;
  }
  if (s.compare(at, 2, "//") == 0) {
    const size_t end = s.find_first_of("/?#", at + 2);
    p.has_authority = true;
    p.authority = s.substr(at + 2, end == std::string::npos ? std::string::npos : end - at - 2);
    at = end == std::string::npos ? s.size() : end;
  }
  size_t end = s.find_first_of("?#", at);
  p.path = s.substr(at, end == std::string::npos ? std::string::npos : end - at);
  at = end == std::string::npos ? s.size() : end;
  if (at < s.size() && s[at] == '?') {
    end = s.find('#', at);
    p.has_query = true;
    p.query = s.substr(at + 1, end == std::string::npos ? std::string::npos : end - at - 1);
    at = end == std::string::npos ? s.size() : end;
  }
  if (at < s.size() && s[at] == '#') {
    p.has_fragment = true;
    p.fragment = s.substr(at + 1);
  }
  return p;
}

}  // namespace

std::string RemoveUrlDotSegments(const std::string& path) {
  // The input is read once from the front and the output only grows or
  // loses its last segment, so the time is linear in the path.
  const std::string_view in(path);
  std::string out;
  out.reserve(path.size());
  // With no slash left the output becomes empty, which is what stops ".." at the root.
  auto drop_last = [&out] {
    const size_t slash = out.rfind('/');
    out.erase(slash == std::string::npos ? 0 : slash);
  };
  auto starts = [&in](size_t at, std::string_view prefix) {
    return in.compare(at, prefix.size(), prefix) == 0;
  };
  size_t at = 0;
  while (at < in.size()) {
    const std::string_view rest = in.substr(at);
    if (starts(at, "../")) {
      at += 3;
    } else if (starts(at, "./") || starts(at, "/./")) {
      // For "/./" the second slash stays in the input to open the next segment.
      at += 2;
    } else if (rest == "/.") {
      out += '/';
      at = in.size();
    } else if (starts(at, "/../")) {
      // In "/a/b/../c" the output "/a/b" shrinks to "/a", and the slash left in the input starts
      // "/c", giving "/a/c".
      at += 3;
      drop_last();
    } else if (rest == "/..") {
      drop_last();
      out += '/';
      at = in.size();
    } else if (rest == "." || rest == "..") {
      at = in.size();
    } else {
      // The search starts after a leading slash; starting on it would find that same slash, and
      // the loop would not advance.
      const size_t next = in.find('/', in[at] == '/' ? at + 1 : at);
      const size_t stop = next == std::string_view::npos ? in.size() : next;
      out.append(in.substr(at, stop - at));
      at = stop;
    }
  }
  return out;
}

bool UrlReferenceHasScheme(const std::string& ref) { return SplitUri(ref).has_scheme; }

std::string ResolveUrlReference(const std::string& base, const std::string& ref) {
  const UriParts b = SplitUri(base);
  const UriParts r = SplitUri(ref);
  UriParts t;
  if (r.has_scheme) {
    t = r;
    t.path = RemoveUrlDotSegments(r.path);
  } else {
    t.has_scheme = b.has_scheme;
    t.scheme = b.scheme;
    if (r.has_authority) {
      t.has_authority = true;
      t.authority = r.authority;
      t.path = RemoveUrlDotSegments(r.path);
      t.has_query = r.has_query;
      t.query = r.query;
    } else {
      t.has_authority = b.has_authority;
      t.authority = b.authority;
      if (r.path.empty()) {
        t.path = b.path;
        // An empty or fragment-only reference keeps the base's query, while "?x" replaces it.
        t.has_query = r.has_query || b.has_query;
        t.query = r.has_query ? r.query : b.query;
      } else {
        if (r.path[0] == '/') {
          t.path = RemoveUrlDotSegments(r.path);
        } else if (b.has_authority && b.path.empty()) {
          t.path = RemoveUrlDotSegments("/" + r.path);
        } else {
          // The base's last segment gives way to the reference: "/a/b" and "c" make "/a/c".
          const size_t slash = b.path.rfind('/');
          const std::string dir =
              slash == std::string::npos ? std::string() : b.path.substr(0, slash + 1);
          t.path = RemoveUrlDotSegments(dir + r.path);
        }
        t.has_query = r.has_query;
        t.query = r.query;
      }
    }
    // The base's fragment is never carried over.
    t.has_fragment = r.has_fragment;
    t.fragment = r.fragment;
  }
  std::string out;
  if (t.has_scheme) out += t.scheme + ":";
  if (t.has_authority) out += "//" + t.authority;
  out += t.path;
  if (t.has_query) out += "?" + t.query;
  if (t.has_fragment) out += "#" + t.fragment;
  return out;
}

}  // namespace zq

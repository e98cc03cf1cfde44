#include "quendix/src/core/base/url_utils.h"

#include <cctype>
#include <cstdlib>
#include <vector>

#include "quendix/netlib/http/url.h"
#include "quendix/netlib/http/url_reference.h"
#include "quendix/netlib/log/logger.h"
#include "quendix/netlib/log/url_for_log.h"

namespace zq {
namespace {

constexpr char kHttpsPrefix[] = "https://";
constexpr char kHttpPrefix[] = "http://";
constexpr char kLoopbackPrefix[] = "http://127.0.0.1:";
constexpr char kLoopbackHost[] = "127.0.0.1:";
constexpr char kModeKey[] = "zqmod";
constexpr char kSslPiece[] = "zqssl=1";
constexpr char kOptionKey[] = "zqop";
// zqop bit: the origin is https.
constexpr long kOptionHttps = 2;

// Keys the proxy consumes; a restored origin URL never carries them. zqdid,
// zqpt and zqgdt are read by the proxy but travel on to the origin.
constexpr const char* kProxyKeys[] = {"zqssl", "zqmod",    "zqsid",       "zqidx",
                                      "zqfs",  "zqrl",     "zqrecvto",    "zqconnto",
                                      "zqtt",  "zqtaskid", "zqrangesize", "zqp2pmfc"};

bool UrlStartsWith(const std::string& s, const char* prefix) {
  return s.compare(0, std::char_traits<char>::length(prefix), prefix) == 0;
}

std::string KeyOf(const std::string& piece) { return piece.substr(0, piece.find('=')); }

bool IsProxyKey(const std::string& key) {
  for (const char* k : kProxyKeys) {
    if (key == k) return true;
  }
  return key == kOptionKey;
}

// Every piece between '&', empty ones included, so that joining them again
// gives back the same text.
std::vector<std::string> SplitQuery(const std::string& query) {
  std::vector<std::string> pieces;
  size_t start = 0;
  while (true) {
    size_t amp = query.find('&', start);
    pieces.push_back(query.substr(start, amp == std::string::npos ? std::string::npos : amp - start));
    if (amp == std::string::npos) break;
    start = amp + 1;
  }
  return pieces;
}

// True when the zqop piece sets the https bit.
bool OptionSaysHttps(const std::string& piece) {
  size_t eq = piece.find('=');
  if (eq == std::string::npos || piece.find('=', eq + 1) != std::string::npos) return false;
  std::string value = piece.substr(eq + 1);
  if (value.empty()) return false;
  char* end = nullptr;
  long bits = strtol(value.c_str(), &end, 10);
  return end != nullptr && *end == '\0' && (bits & kOptionHttps) != 0;
}

}  // namespace

int UrlUtils::RewriteUrl(std::string* url, uint16_t port, int32_t mode, int32_t session_id) {
  if (url->size() > kMaxUrlBytes) {
    ZLOG(lm::kError, "%s rewrite url too long: %zu bytes", kTag, url->size());
    return -1;
  }
  Url parsed;
  if (!parsed.Parse(*url)) {
    ZLOG(lm::kError, "%s rewrite parse failed %s", kTag, lm::UrlForLog(*url).c_str());
    return -1;
  }
  size_t cut = 0;
  if (parsed.schema == "https") {
    cut = sizeof(kHttpsPrefix) - 1;
  } else if (parsed.schema == "http") {
    cut = sizeof(kHttpPrefix) - 1;
  } else {
    // The URL stays as the host gave it: a failed rewrite changes nothing.
    ZLOG(lm::kError, "%s invalid url: '%s'", kTag, lm::UrlForLog(*url).c_str());
    return -1;
  }
  // A fragment never reaches the proxy, so the keys go in front of it.
  size_t hash = url->find('#');
  std::string fragment = hash == std::string::npos ? std::string() : url->substr(hash);
  std::string body = url->substr(cut, hash == std::string::npos ? std::string::npos : hash - cut);
  std::string out = "http://127.0.0.1:" + std::to_string(port) + "/" + body;
  out += body.find('?') == std::string::npos ? "?" : "&";
  out += std::string(kModeKey) + "=" + std::to_string(mode);
  if (cut == sizeof(kHttpsPrefix) - 1) out += "&zqssl=1";
  if (session_id != 0) out += "&zqsid=" + std::to_string(session_id);
  out += fragment;
  *url = std::move(out);
  return 0;
}

void UrlUtils::AppendProxyKey(std::string* url, const char* key, const std::string& value) {
  size_t hash = url->find('#');
  size_t query_end = hash == std::string::npos ? url->size() : hash;
  bool has_query = url->find('?') < query_end;
  url->insert(query_end, std::string(has_query ? "&" : "?") + key + "=" + value);
}

int UrlUtils::RestoreOriginUrl(std::string* url) {
  // A request target never holds the proxy's own address: a target that
  // starts with "127.0.0.1:" names a loopback origin and stays as it is.
  if (!url->empty() && (*url)[0] == '/') {
    url->insert(0, "http:/");
  } else if (UrlStartsWith(*url, kLoopbackPrefix)) {
    size_t slash = url->find('/', sizeof(kHttpPrefix) - 1);
    url->erase(sizeof(kHttpPrefix) - 1,
               slash == std::string::npos ? std::string::npos : slash + 1 - (sizeof(kHttpPrefix) - 1));
  }
  size_t hash = url->find('#');
  std::string fragment = hash == std::string::npos ? std::string() : url->substr(hash);
  if (hash != std::string::npos) url->resize(hash);
  size_t question = url->find('?');
  if (question == std::string::npos) {
    *url += fragment;
    return 0;
  }
  std::vector<std::string> pieces = SplitQuery(url->substr(question + 1));
  url->resize(question);

  // The rewrite appends its keys behind the origin query, zqmod first: what
  // precedes the last zqmod is the origin's and stays byte for byte, even a
  // key that happens to be named like one of ours. Without a zqmod (a target
  // the host built itself) every piece is checked.
  size_t first_ours = 0;
  for (size_t i = pieces.size(); i > 0; --i) {
    if (KeyOf(pieces[i - 1]) == kModeKey) {
      first_ours = i - 1;
      break;
    }
  }
  bool https = false;
  std::vector<const std::string*> kept;
  for (size_t i = 0; i < pieces.size(); ++i) {
    const std::string& piece = pieces[i];
    if (i >= first_ours) {
      std::string key = KeyOf(piece);
      if (IsProxyKey(key)) {
        if (piece == kSslPiece) https = true;
        if (key == kOptionKey && OptionSaysHttps(piece)) https = true;
        continue;
      }
    }
    kept.push_back(&piece);
  }
  if (https && UrlStartsWith(*url, kHttpPrefix)) url->replace(0, 4, "https");
  if (!kept.empty()) {
    *url += '?';
    for (size_t i = 0; i < kept.size(); ++i) {
      if (i > 0) *url += '&';
      *url += *kept[i];
    }
  }
  *url += fragment;
  return 0;
}

bool UrlUtils::HasProxyKey(const std::string& url) {
  const size_t hash = url.find('#');
  const size_t question = url.find('?');
  if (question == std::string::npos || question > hash) return false;
  const std::string query =
      url.substr(question + 1, hash == std::string::npos ? std::string::npos : hash - question - 1);
  for (const std::string& piece : SplitQuery(query)) {
    if (IsProxyKey(KeyOf(piece))) return true;
  }
  return false;
}

bool UrlUtils::ParseTaskId(const std::string& url, std::string* out, bool cut_query) {
  std::string rest;
  if (UrlStartsWith(url, kHttpsPrefix)) {
    rest = url.substr(sizeof(kHttpsPrefix) - 1);
  } else if (UrlStartsWith(url, kHttpPrefix)) {
    rest = url.substr(sizeof(kHttpPrefix) - 1);
  } else {
    return false;
  }
  // Only a leading "127.0.0.1:<port>/" is the proxy's; the same text later in
  // the path or query belongs to the origin.
  if (UrlStartsWith(rest, kLoopbackHost)) {
    size_t at = sizeof(kLoopbackHost) - 1;
    size_t digits = 0;
    while (at + digits < rest.size() && isdigit(static_cast<unsigned char>(rest[at + digits]))) {
      ++digits;
    }
    if (digits > 0 && at + digits < rest.size() && rest[at + digits] == '/') {
      rest.erase(0, at + digits + 1);
    }
  }
  if (cut_query) {
    size_t q = rest.find('?');
    if (q != std::string::npos) rest.resize(q);
  }
  *out = std::move(rest);
  return true;
}

std::string UrlUtils::GetDomain(const std::string& url) {
  size_t scheme = url.find("://");
  if (scheme != std::string::npos) {
    size_t start = scheme + 3;
    size_t slash = url.find('/', start);
    return url.substr(start, slash == std::string::npos ? std::string::npos : slash - start);
  }
  size_t slash = url.find('/');
  if (slash == std::string::npos) return std::string();
  return url.substr(0, slash);
}

int UrlUtils::ReplaceHost(std::string* url, const std::string& host) {
  if (url->size() <= 2) return -1;
  size_t scheme = url->find("://");
  if (scheme == std::string::npos) return -1;
  size_t start = scheme + 3;
  size_t slash = url->find('/', start);
  if (slash == std::string::npos) return -1;
  url->replace(start, slash - start, host);
  return 0;
}

int UrlUtils::ReplaceSchemeHost(std::string* url, const std::string& text) {
  if (url->empty() || text.empty()) return -1;
  size_t scheme = url->find("://");
  if (scheme == std::string::npos) return -1;
  size_t slash = url->find('/', scheme + 3);
  if (slash == std::string::npos) return -1;
  url->replace(0, slash, text);
  return 0;
}

std::string UrlUtils::ReplaceDomain(const std::string& url, const std::string& prefix,
                                    const std::string& domain) {
  if (url.empty() || prefix.empty() || domain.empty()) return url;
  std::string out = url;
  if (ReplaceHost(&out, prefix + domain) != 0) return url;
  return out;
}

std::string UrlUtils::RemoveDotSegments(const std::string& path) {
  return RemoveUrlDotSegments(path);
}

std::string UrlUtils::ResolveReference(const std::string& base, const std::string& ref) {
  return ResolveUrlReference(base, ref);
}

std::string UrlUtils::AbsoluteLocation(const std::string& base, const std::string& location) {
  if (UrlReferenceHasScheme(location)) return location;
  Url parsed;
  if (!parsed.Parse(base) || (parsed.schema != "http" && parsed.schema != "https")) {
    return std::string();
  }
  return ResolveReference(base, location);
}

}  // namespace zq

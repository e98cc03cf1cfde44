#include "quendix/netlib/log/url_for_log.h"

#include <strings.h>

#include <algorithm>
#include <cctype>
#include <cstddef>
#include <cstring>

namespace lm {
namespace {

constexpr char kUrlMask[] = "***";

// The library's own switches are numbers chosen by the host, never secrets.
bool KeepsValue(const std::string& name, const std::string& value) {
  if (name.size() < 3 || name.compare(0, 2, "zq") != 0 || value.empty()) return false;
  for (char c : value) {
    if (!std::isdigit(static_cast<unsigned char>(c))) return false;
  }
  return true;
}

void AppendMaskedQuery(const std::string& query, std::string* out) {
  size_t start = 0;
  while (start <= query.size()) {
    size_t end = query.find('&', start);
    if (end == std::string::npos) end = query.size();
    std::string piece = query.substr(start, end - start);
    size_t eq = piece.find('=');
    if (eq == std::string::npos) {
      // A bare piece may itself be the signature ("?3f9a…").
      if (!piece.empty()) *out += kUrlMask;
    } else {
      std::string name = piece.substr(0, eq);
      std::string value = piece.substr(eq + 1);
      *out += name;
      *out += '=';
      *out += value.empty() || KeepsValue(name, value) ? value : kUrlMask;
    }
    if (end == query.size()) break;
    *out += '&';
    start = end + 1;
  }
}

// Just past "scheme://" or a leading "//"; npos for a path-only target.
size_t AuthorityStart(const std::string& head) {
  if (head.compare(0, 2, "//") == 0) return 2;
  size_t colon = head.find("://");
  if (colon == std::string::npos || colon == 0) return std::string::npos;
  for (size_t i = 0; i < colon; ++i) {
    char c = head[i];
    if (!std::isalnum(static_cast<unsigned char>(c)) && c != '+' && c != '-' && c != '.')
      return std::string::npos;
  }
  return colon + 3;
}

// Replaces the user information of the authority that starts at `start` of
// head (it ends at the next '/'); returns where that authority ends now.
size_t MaskUserInfo(std::string* head, size_t start) {
  size_t end = head->find('/', start);
  if (end == std::string::npos) end = head->size();
  size_t at = end > start ? head->rfind('@', end - 1) : std::string::npos;
  if (at == std::string::npos || at < start) return end;
  head->replace(start, at - start, kUrlMask);
  return end - (at - start) + (sizeof(kUrlMask) - 1);
}

// The local proxy's own address: the path of a URL there begins with the
// origin's authority ("http://127.0.0.1:20017/user:pw@host/a.mp4").
bool IsLoopbackAuthority(const std::string& head, size_t start, size_t end) {
  size_t at = head.rfind('@', end == 0 ? 0 : end - 1);
  if (at != std::string::npos && at >= start) start = at + 1;
  std::string host = head.substr(start, end - start);
  for (const char* loopback : {"127.", "localhost", "[::1]"}) {
    if (strncasecmp(host.c_str(), loopback, strlen(loopback)) == 0) return true;
  }
  return false;
}

// How deeply the quote at text[quote] is escaped: 0 for a bare quote (or
// one after an even run of backslashes), 1 for \", 2 for \\\" (a JSON string
// inside a JSON string), and so on.
int QuoteDepth(const std::string& text, size_t quote) {
  size_t run = 0;
  while (run < quote && text[quote - 1 - run] == '\\') ++run;
  int depth = 0;
  while (run % 2 == 1) {
    ++depth;
    run = (run - 1) / 2;
  }
  return depth;
}

// Where the URL that starts at text[start] (its "://" ends at after_scheme)
// ends, by what opens it:
// - a quote (a JSON string): the quote that closes that string, one escaped
//   as deeply as the opener or less, so quotes, apostrophes and backslashes
//   escaped inside a value stay in the URL (the closer's own escaping
//   backslashes do not), also in a JSON text nested in a string;
// - an apostrophe (markup): the next apostrophe, blank, '<' or '>';
// - nothing: the address ends at a quote, apostrophe, backslash (but for
//   the slashes of a URL written with escaped ones, `slash`), blank, '<' or '>', and
//   the query or fragment only at a blank or control character, '<' or '>'.
size_t UrlEndInText(const std::string& text, size_t start, size_t after_scheme,
                    const std::string& slash) {
  const char opener = start > 0 ? text[start - 1] : '\0';
  if (opener == '"') {
    const int depth = QuoteDepth(text, start - 1);
    for (size_t i = after_scheme; i < text.size(); ++i) {
      const unsigned char c = static_cast<unsigned char>(text[i]);
      if (c < 0x20) return i;
      if (c != '"') continue;
      const int closer = QuoteDepth(text, i);
      if (closer > depth) continue;
      const size_t escapes = closer >= 20 ? i : (size_t{1} << closer) - 1;
      return std::max(after_scheme, i - std::min(i, escapes));
    }
    return text.size();
  }
  bool in_query = false;
  for (size_t i = after_scheme; i < text.size(); ++i) {
    const unsigned char c = static_cast<unsigned char>(text[i]);
    if (c <= 0x20 || c == 0x7f || c == '<' || c == '>') return i;
    if (opener == '\'') {
      if (c == '\'') return i;
    } else if (c == '?' || c == '#') {
      in_query = true;
    } else if (slash.size() > 1 && c == '\\' && text.compare(i, slash.size(), slash) == 0) {
      i += slash.size() - 1;
    } else if (!in_query && (c == '"' || c == '\'' || c == '\\')) {
      return i;
    }
  }
  return text.size();
}

// What may stand right before a scheme-relative "//host": the text's start,
// a blank, a quote or a delimiter of markup, JSON or a header value ("url=").
bool OpensSchemeRelative(char c) {
  return static_cast<unsigned char>(c) <= 0x20 || std::strchr("\"'=(<>,[{;", c) != nullptr;
}

bool IsHostStart(char c) { return std::isalnum(static_cast<unsigned char>(c)) || c == '['; }

std::string ReplaceAll(const std::string& text, const std::string& from, const std::string& to) {
  std::string out;
  size_t pos = 0;
  for (size_t at = text.find(from); at != std::string::npos; at = text.find(from, pos)) {
    out.append(text, pos, at - pos);
    out += to;
    pos = at + from.size();
  }
  out.append(text, pos, std::string::npos);
  return out;
}

bool IsHttpScheme(const std::string& scheme) {
  return strcasecmp(scheme.c_str(), "http") == 0 || strcasecmp(scheme.c_str(), "https") == 0;
}

}  // namespace

std::string UrlForLog(const std::string& url) {
  size_t hash = url.find('#');
  size_t query = url.find('?');
  if (query != std::string::npos && hash != std::string::npos && query > hash) query = std::string::npos;
  size_t head_end = query != std::string::npos ? query : (hash != std::string::npos ? hash : url.size());
  std::string head = url.substr(0, head_end);
  // User information sits between "//" and the last "@" of the authority.
  // A proxy URL, a request target to the proxy ("/user:pw@host/a.mp4") and a
  // task id ("user:pw@host/a.mp4") carry the origin's authority, with its
  // user information, as their first path segment.
  size_t nested = std::string::npos;
  size_t authority = AuthorityStart(head);
  if (authority != std::string::npos) {
    size_t authority_end = MaskUserInfo(&head, authority);
    if (authority_end < head.size() && IsLoopbackAuthority(head, authority, authority_end)) {
      nested = authority_end + 1;
    }
  } else if (!head.empty() && head[0] == '/') {
    nested = 1;
  } else {
    nested = 0;
  }
  if (nested != std::string::npos) MaskUserInfo(&head, nested);
  std::string out = head;
  if (query != std::string::npos) {
    size_t query_end = hash != std::string::npos ? hash : url.size();
    out += '?';
    AppendMaskedQuery(url.substr(query + 1, query_end - query - 1), &out);
  }
  if (hash != std::string::npos) {
    out += '#';
    if (hash + 1 < url.size()) out += kUrlMask;
  }
  return out;
}

std::string UrlsInTextForLog(const std::string& text) {
  std::string out;
  size_t pos = 0;  // text before it is in out
  size_t scan = pos;
  while (scan < text.size()) {
    const size_t slash = text.find('/', scan);
    if (slash == std::string::npos) break;
    // The two slashes that open an authority: "//", or each slash behind
    // the same run of backslashes: "\/\/" as JSON encoders write them, and
    // "\\/\\/" or "\\\/\\\/" once that JSON text is a string of another.
    size_t open = std::string::npos;
    size_t after = slash + 1;
    size_t run = 0;
    while (run < slash - pos && text[slash - 1 - run] == '\\') ++run;
    std::string sep = std::string(run, '\\') + '/';
    if (text.compare(slash + 1, sep.size(), sep) != 0) {
      run = 0;
      sep = "/";
    }
    if (text.compare(slash + 1, sep.size(), sep) == 0) {
      open = slash - run;
      after = slash + 1 + sep.size();
    }
    if (open == std::string::npos || open < pos) {
      scan = slash + 1;
      continue;
    }
    size_t start = std::string::npos;
    if (open > pos && text[open - 1] == ':') {
      size_t s = open - 1;
      while (s > pos && std::isalpha(static_cast<unsigned char>(text[s - 1]))) --s;
      if (IsHttpScheme(text.substr(s, open - 1 - s))) start = s;
    } else if ((open == 0 || OpensSchemeRelative(text[open - 1])) && after < text.size() &&
               IsHostStart(text[after])) {
      start = open;
    }
    if (start == std::string::npos) {
      scan = after;
      continue;
    }
    const size_t end = UrlEndInText(text, start, after, sep);
    out.append(text, pos, start - pos);
    const std::string url = text.substr(start, end - start);
    if (run > 0) {
      out += ReplaceAll(UrlForLog(ReplaceAll(url, sep, "/")), "/", sep);
    } else {
      out += UrlForLog(url);
    }
    pos = end;
    scan = std::max(end, after);
  }
  out.append(text, pos, std::string::npos);
  return out;
}

}  // namespace lm

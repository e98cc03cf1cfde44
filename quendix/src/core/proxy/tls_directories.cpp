#include "quendix/src/core/proxy/tls_directories.h"

#include <cctype>
#include <utility>

namespace zq {
namespace {

// An escape that decodes to '.', '/' or '\', any of which could take the
// decoded path out of the directory it was matched in.
bool IsPathEscape(const std::string& path, size_t at) {
  if (at + 2 >= path.size()) return false;
  const char hi = path[at + 1];
  const char lo = static_cast<char>(tolower(static_cast<unsigned char>(path[at + 2])));
  return (hi == '2' && (lo == 'e' || lo == 'f')) || (hi == '5' && lo == 'c');
}

// A raw proxy path that means one place whatever decodes it: rooted, with
// no dot or empty segment (only the last may be empty), no backslash and no
// escaped dot or separator.
bool IsPlainPath(const std::string& path) {
  if (path.empty() || path[0] != '/' || path.size() > TlsDirectories::kMaxPathBytes) return false;
  size_t start = 1;
  while (true) {
    size_t end = path.find('/', start);
    const bool last = end == std::string::npos;
    if (last) end = path.size();
    const size_t len = end - start;
    if (len == 0 && !last) return false;
    if (len == 1 && path[start] == '.') return false;
    if (len == 2 && path[start] == '.' && path[start + 1] == '.') return false;
    if (last) break;
    start = end + 1;
  }
  for (size_t i = 0; i < path.size(); ++i) {
    if (path[i] == '\\') return false;
    if (path[i] == '%' && IsPathEscape(path, i)) return false;
  }
  return true;
}

}  // namespace

TlsDirectories::TlsDirectories(Clock clock, size_t max_entries, uint64_t lifetime_ms)
    : clock_(std::move(clock)), max_entries_(max_entries), lifetime_ms_(lifetime_ms) {}

bool TlsDirectories::Expired(const Entry& entry, uint64_t now_ms) const {
  return now_ms >= entry.used_ms && now_ms - entry.used_ms >= lifetime_ms_;
}

bool TlsDirectories::Remember(const std::string& document_path) {
  if (!IsPlainPath(document_path)) return false;
  const size_t slash = document_path.rfind('/');
  // "/x.mpd" has no host segment: its directory would cover every origin.
  if (slash == 0) return false;
  std::string directory = document_path.substr(0, slash + 1);
  const uint64_t now_ms = clock_();
  for (auto it = entries_.begin(); it != entries_.end();) {
    if (it->directory == directory || Expired(*it, now_ms)) {
      it = entries_.erase(it);
    } else {
      ++it;
    }
  }
  if (max_entries_ == 0) return true;
  entries_.push_front(Entry{std::move(directory), now_ms});
  while (entries_.size() > max_entries_) entries_.pop_back();
  return true;
}

bool TlsDirectories::Covers(const std::string& path) {
  if (entries_.empty() || !IsPlainPath(path)) return false;
  const uint64_t now_ms = clock_();
  for (auto it = entries_.begin(); it != entries_.end();) {
    if (Expired(*it, now_ms)) {
      it = entries_.erase(it);
      continue;
    }
    // Every directory ends in '/', so a prefix match stops on a segment
    // boundary: "/h:1/a/" never covers "/h:1/ab/".
    if (path.compare(0, it->directory.size(), it->directory) == 0) {
      it->used_ms = now_ms;
      entries_.splice(entries_.begin(), entries_, it);
      return true;
    }
    ++it;
  }
  return false;
}

}  // namespace zq

/*
 * Compares, trims, splits, joins and searches strings byte by byte, keeping no state between
 * calls. The case-insensitive tests settle the lengths first, then hand ranges of equal length to
 * one shared loop, which does no bounds checks itself. Wildcard matching fills a table of prefix
 * results one text byte at a time, with two rows in memory.
 */
#include "quendix/netlib/base/string_utils.h"

#include <cctype>
#include <climits>
#include <cstring>

namespace zq {
namespace {

// The cast to unsigned char comes first because std::tolower is undefined for negative values
// other than EOF, and a plain char above 0x7F may be negative.
unsigned char LowerByte(char c) {
  return static_cast<unsigned char>(std::tolower(static_cast<unsigned char>(c)));
}

// Both ranges must hold at least n bytes, which callers ensure by comparing sizes beforehand. With
// n of 0 the loop does not run and the result is true.
bool EqualsIgnoreCaseRange(const char* a, const char* b, size_t n) {
  for (size_t i = 0; i < n; ++i) {
    if (LowerByte(a[i]) != LowerByte(b[i])) return false;
  }
  return true;
}

}  // namespace

bool StartsWith(const std::string& s, const std::string& prefix) {
  return s.size() >= prefix.size() && s.compare(0, prefix.size(), prefix) == 0;
}

bool EndsWith(const std::string& s, const std::string& suffix) {
  // The size test must come first: without it the subtraction would wrap around and compare would
  // throw for a start beyond the end.
  return s.size() >= suffix.size() &&
         s.compare(s.size() - suffix.size(), suffix.size(), suffix) == 0;
}

bool StartsWithIgnoreCase(const std::string& s, const std::string& prefix) {
  if (s.size() < prefix.size()) return false;
  return EqualsIgnoreCaseRange(s.data(), prefix.data(), prefix.size());
}

bool EndsWithIgnoreCase(const std::string& s, const std::string& suffix) {
  if (s.size() < suffix.size()) return false;
  return EqualsIgnoreCaseRange(s.data() + s.size() - suffix.size(), suffix.data(),
                               suffix.size());
}

bool EqualsIgnoreCase(const std::string& a, const std::string& b) {
  return a.size() == b.size() && EqualsIgnoreCaseRange(a.data(), b.data(), a.size());
}

std::string ToLower(const std::string& s) {
  std::string out(s);
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

std::string ToUpper(const std::string& s) {
  std::string out(s);
  for (char& c : out) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return out;
}

std::string Trim(const std::string& s, const std::string& set) {
  size_t first = s.find_first_not_of(set);
  if (first == std::string::npos) return std::string();
  // A byte outside the set was found above, so this search cannot fail. For "  ab " and a set of
  // one space, first is 2 and last is 3, giving the two bytes "ab".
  size_t last = s.find_last_not_of(set);
  return s.substr(first, last - first + 1);
}

std::string TrimLeft(const std::string& s, const std::string& set) {
  size_t first = s.find_first_not_of(set);
  if (first == std::string::npos) return std::string();
  return s.substr(first);
}

std::string TrimRight(const std::string& s, const std::string& set) {
  size_t last = s.find_last_not_of(set);
  if (last == std::string::npos) return std::string();
  return s.substr(0, last + 1);
}

std::vector<std::string> Split(const std::string& s, const std::string& separator,
                               bool skip_empty) {
  std::vector<std::string> out;
  if (separator.empty()) {
    // Nothing to step over; the loop below would never end.
    if (!(skip_empty && s.empty())) out.push_back(s);
    return out;
  }
  size_t pos = 0;
  while (true) {
    size_t found = s.find(separator, pos);
    size_t end = found == std::string::npos ? s.size() : found;
    // "a,,b" split on "," gives "a", "" and "b". A trailing separator leaves pos at s.size(), so
    // one more empty token follows unless skip_empty is set.
    if (!(skip_empty && end == pos)) out.emplace_back(s, pos, end - pos);
    if (found == std::string::npos) break;
    pos = found + separator.size();
  }
  return out;
}

std::string Join(const std::vector<std::string>& parts, const std::string& separator,
                 bool skip_empty) {
  std::string out;
  out.reserve(1024);
  // Tracks whether a part has been written, not the index, so skipped parts at the front leave no
  // stray separator.
  bool first = true;
  for (const std::string& part : parts) {
    if (skip_empty && part.empty()) continue;
    if (!first) out += separator;
    out += part;
    first = false;
  }
  return out;
}

int FindBytes(const void* data, size_t size, const std::string& pattern) {
  if (data == nullptr || pattern.empty() || size == 0 || size < pattern.size()) return -1;
  const char* begin = static_cast<const char*>(data);
  const void* hit = memmem(begin, size, pattern.data(), pattern.size());
  if (hit == nullptr) return -1;
  size_t index = static_cast<const char*>(hit) - begin;
  // An index too large for int is reported as not found, since the cast below could turn it
  // negative.
  if (index > static_cast<size_t>(INT_MAX)) return -1;
  return static_cast<int>(index);
}

bool WildcardMatch(const std::string& text, const std::string& pattern) {
  // Two rows of the prefix table: prev[j] is the row for one text byte less.
  const size_t m = pattern.size();
  // prev[j] tells whether the first j pattern bytes match the text bytes consumed so far; the
  // extra entry stands for the empty pattern.
  std::vector<char> prev(m + 1, 0);
  std::vector<char> cur(m + 1, 0);
  prev[0] = 1;
  // Row for the empty text: "**a" gives 1, 1, 1, 0, since only an unbroken run of leading stars
  // matches nothing.
  for (size_t j = 1; j <= m; ++j) prev[j] = pattern[j - 1] == '*' && prev[j - 1];
  for (size_t i = 1; i <= text.size(); ++i) {
    cur[0] = 0;
    const char t = text[i - 1];
    for (size_t j = 1; j <= m; ++j) {
      const char p = pattern[j - 1];
      if (p == t || p == '?') {
        cur[j] = prev[j - 1];
      } else if (p == '*') {
        cur[j] = cur[j - 1] || prev[j];
      } else {
        cur[j] = 0;
      }
    }
    // The finished row becomes prev. The old one can be reused uncleared because every entry of
    // cur is assigned in the next round.
    prev.swap(cur);
  }
  return prev[m] != 0;
}

}  // namespace zq

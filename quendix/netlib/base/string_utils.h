// Byte-string helpers shared across the network library. All are pure; the
// case functions work in the C locale, so only ASCII letters change.
#ifndef QUENDIX_NETLIB_BASE_STRING_UTILS_H_
#define QUENDIX_NETLIB_BASE_STRING_UTILS_H_

#include <cstddef>
#include <string>
#include <vector>

namespace zq {

// An empty prefix/suffix always matches.
bool StartsWith(const std::string& s, const std::string& prefix);
bool EndsWith(const std::string& s, const std::string& suffix);
bool StartsWithIgnoreCase(const std::string& s, const std::string& prefix);
bool EndsWithIgnoreCase(const std::string& s, const std::string& suffix);
bool EqualsIgnoreCase(const std::string& a, const std::string& b);

std::string ToLower(const std::string& s);
std::string ToUpper(const std::string& s);

// Bytes of `set` are cut from the ends; "" when nothing else is left.
std::string Trim(const std::string& s, const std::string& set);
std::string TrimLeft(const std::string& s, const std::string& set);
std::string TrimRight(const std::string& s, const std::string& set);

// Splits on every occurrence of the whole separator. An empty separator
// cannot step forward, so the whole of s comes back as one token.
std::vector<std::string> Split(const std::string& s, const std::string& separator,
                               bool skip_empty);
std::string Join(const std::vector<std::string>& parts, const std::string& separator,
                 bool skip_empty);

// Index of the first occurrence of pattern in data[0, size); -1 when the
// pattern is empty, absent, or found beyond what an int can index.
int FindBytes(const void* data, size_t size, const std::string& pattern);

// Whole-text match: '*' any run (also none), '?' exactly one byte, all
// other bytes literal and case-sensitive.
bool WildcardMatch(const std::string& text, const std::string& pattern);

}  // namespace zq

#endif  // QUENDIX_NETLIB_BASE_STRING_UTILS_H_

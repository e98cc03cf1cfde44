/*
 * Implements trimming and ASCII case changes without consulting the locale; characters outside the
 * ASCII letter ranges, such as the bytes of multi-byte UTF-8, pass through unchanged.
 */
#include "platform/text_util.h"

namespace platform {
namespace {

template <typename Char>
std::basic_string<Char> TrimOf(std::basic_string_view<Char> text, const Char* blanks) {
  const size_t b = text.find_first_not_of(blanks);
  // Empty or all-blank text has no first character to keep, and npos must not reach the arithmetic
  // below.
  if (b == std::basic_string_view<Char>::npos) return {};
  const size_t e = text.find_last_not_of(blanks);
  // Both positions are inclusive: for " ab " b is 1 and e is 2, so the length is 2.
  return std::basic_string<Char>(text.substr(b, e - b + 1));
}

char AsciiUpper(char c) { return (c >= 'a' && c <= 'z') ? static_cast<char>(c - 'a' + 'A') : c; }

}  // namespace

std::string Trim(std::string_view text) { return TrimOf(text, kBlankChars); }
std::wstring Trim(std::wstring_view text) { return TrimOf(text, kWideBlankChars); }

char AsciiLower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

std::string AsciiLower(std::string text) {
  for (char& c : text) c = AsciiLower(c);
  return text;
}

std::string AsciiUpper(std::string text) {
  for (char& c : text) c = AsciiUpper(c);
  return text;
}

std::wstring AsciiLower(std::wstring text) {
  for (wchar_t& c : text) {
    if (c >= L'A' && c <= L'Z') c = static_cast<wchar_t>(c - L'A' + L'a');
  }
  return text;
}

bool EqualsIgnoringAsciiCase(std::string_view a, std::string_view b) {
  // Equal sizes also keep the index valid for b in the loop.
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    if (AsciiLower(a[i]) != AsciiLower(b[i])) return false;
  }
  return true;
}

}  // namespace platform

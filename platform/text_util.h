// Small text helpers every part of the installer shares: trimming and ASCII
// case. ASCII only on purpose: protocol names, keys and hexadecimal digests
// must not change with the process locale.
#ifndef PLATFORM_TEXT_UTIL_H_
#define PLATFORM_TEXT_UTIL_H_

#include <string>
#include <string_view>

namespace platform {

// What Trim removes at both ends: the C locale's white space.
constexpr char kBlankChars[] = " \t\r\n\f\v";
constexpr wchar_t kWideBlankChars[] = L" \t\r\n\f\v";

std::string Trim(std::string_view text);
std::wstring Trim(std::wstring_view text);

char AsciiLower(char c);
std::string AsciiLower(std::string text);
std::string AsciiUpper(std::string text);
// Wide text with only its ASCII letters lowered.
std::wstring AsciiLower(std::wstring text);
bool EqualsIgnoringAsciiCase(std::string_view a, std::string_view b);

}  // namespace platform

#endif  // PLATFORM_TEXT_UTIL_H_

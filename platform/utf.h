// UTF-8 <-> wide (UTF-32 wchar_t) conversions that do not depend on the locale.
#ifndef PLATFORM_UTF_H_
#define PLATFORM_UTF_H_

#include <string>
#include <string_view>

namespace platform {

// The installer's one pair of UTF-8 converters. Both stop at the input's
// first NUL, as the system's own conversions of C strings do, so a text
// converts the same whichever way it reached them.
// Invalid sequences become U+FFFD, one per offending byte.
std::wstring WideFromUtf8(std::string_view utf8);
// Surrogates and values above U+10FFFF become U+FFFD.
std::string Utf8FromWide(std::wstring_view wide);
// UTF-16 code units (as stored in resources) to wide; pairs are joined,
// lone surrogates kept as they are.
std::wstring WideFromUtf16(const char16_t* units, size_t count);
// Wide to UTF-16 code units, split into surrogate pairs above U+FFFF.
std::u16string Utf16FromWide(std::wstring_view wide);

// Length of the longest prefix of `text` no longer than `max_bytes` that does
// not end inside a multi-byte UTF-8 sequence.
size_t Utf8PrefixLength(std::string_view text, size_t max_bytes);

}  // namespace platform

#endif  // PLATFORM_UTF_H_

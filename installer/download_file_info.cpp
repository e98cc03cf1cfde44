/*
 * Characters above U+FFFF compare as surrogate pairs, so they sort before U+E000.
 */
#include "installer/download_file_info.h"

#include "platform/utf.h"

bool Utf16NameLess::operator()(const std::wstring& a, const std::wstring& b) const {
  return platform::Utf16FromWide(a) < platform::Utf16FromWide(b);
}

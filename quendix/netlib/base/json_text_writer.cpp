#include "quendix/netlib/base/json_text_writer.h"

#include <array>
#include <cfloat>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstring>

namespace zq {
namespace {

// cJSON's test whether the shorter form reads back as the same number.
bool NearlyEqual(double a, double b) {
  const double max_abs = std::fabs(a) > std::fabs(b) ? std::fabs(a) : std::fabs(b);
  return std::fabs(a - b) <= max_abs * DBL_EPSILON;
}

constexpr char kHexDigits[] = "0123456789abcdef";

// Bytes each input byte adds when escaped: 1 for '"', '\\' and the named
// controls, 5 for the other controls (\u00xx), 0 for every other byte.
constexpr auto kEscapeExtra = [] {
  std::array<uint8_t, 256> extra{};
  for (int c = 0; c < 0x20; ++c) extra[c] = 5;
  for (unsigned char c : {'"', '\\', '\b', '\f', '\n', '\r', '\t'}) extra[c] = 1;
  return extra;
}();

// The longest escape of one byte: \u00xx.
constexpr size_t kMaxEscapeBytes = 6;

// Whole numbers below this print in "%1.15g" as the plain integer.
constexpr double kPlainIntegerLimit = 1e15;

}  // namespace

JsonTextWriter::JsonTextWriter() : data_(inline_) {
  inline_[0] = '{';
  size_ = 1;
}

char* JsonTextWriter::Grow(size_t n) {
  size_t capacity = capacity_ * 2;
  if (capacity - size_ < n) capacity = size_ + n;
  std::unique_ptr<char[]> bigger(new char[capacity]);
  std::memcpy(bigger.get(), data_, size_);
  heap_ = std::move(bigger);
  data_ = heap_.get();
  capacity_ = capacity;
  return data_ + size_;
}

char* JsonTextWriter::Member(const char* key) {
  const char last = data_[size_ - 1];
  const bool comma = last != '{' && last != '[';
  if (key == nullptr) {
    char* w = Room(1 + kNumberBytes);
    if (comma) *w++ = ',';
    return w;
  }
  // Keys are short names, written with what follows them at once.
  size_t len = 0;
  bool plain = true;
  for (; key[len] != '\0' && len <= kMaxStagedKey; ++len) {
    plain = plain && kEscapeExtra[static_cast<unsigned char>(key[len])] == 0;
  }
  if (plain && len <= kMaxStagedKey) {
    char* w = Room(kMemberBytes);
    if (comma) *w++ = ',';
    *w++ = '"';
    std::memcpy(w, key, len);
    w += len;
    *w++ = '"';
    *w++ = ':';
    return w;
  }
  if (comma) Put(',');
  WriteString(key);
  char* w = Room(1 + kNumberBytes);
  *w++ = ':';
  return w;
}

JsonTextWriter& JsonTextWriter::String(const char* key, const char* value) {
  End(Member(key));
  WriteString(value);
  return *this;
}

JsonTextWriter& JsonTextWriter::Number(const char* key, double value) {
  End(FormatNumber(Member(key), value));
  return *this;
}

JsonTextWriter& JsonTextWriter::BeginObject(const char* key) {
  char* w = Member(key);
  *w++ = '{';
  End(w);
  return *this;
}

JsonTextWriter& JsonTextWriter::EndObject() {
  Put('}');
  return *this;
}

JsonTextWriter& JsonTextWriter::BeginArray(const char* key) {
  char* w = Member(key);
  *w++ = '[';
  End(w);
  return *this;
}

JsonTextWriter& JsonTextWriter::EndArray() {
  Put(']');
  return *this;
}

std::string JsonTextWriter::Finish() {
  EndObject();
  // A record may wait long for its upload, up to the report queue's bound
  // of them: it keeps its own bytes, not the room it was written in.
  return std::string(data_, size_);
}

void JsonTextWriter::WriteString(const char* s) {
  if (s == nullptr) s = "";
  // One pass in room for the longest escape of every byte: an "info" member
  // is a JSON text itself, with a quote every few bytes.
  const size_t len = std::strlen(s);
  char* w = Room(len * kMaxEscapeBytes + 2);
  *w++ = '"';
  for (const char* p = s; *p != '\0'; ++p) {
    const auto c = static_cast<unsigned char>(*p);
    if (kEscapeExtra[c] == 0) {
      *w++ = static_cast<char>(c);
      continue;
    }
    *w++ = '\\';
    switch (c) {
      case '"':
      case '\\':
        *w++ = static_cast<char>(c);
        break;
      case '\b':
        *w++ = 'b';
        break;
      case '\f':
        *w++ = 'f';
        break;
      case '\n':
        *w++ = 'n';
        break;
      case '\r':
        *w++ = 'r';
        break;
      case '\t':
        *w++ = 't';
        break;
      default:
        *w++ = 'u';
        *w++ = '0';
        *w++ = '0';
        *w++ = kHexDigits[c >> 4];
        *w++ = kHexDigits[c & 0xf];
        break;
    }
  }
  *w++ = '"';
  End(w);
}

char* JsonTextWriter::FormatNumber(char* buf, double value) {
  char* const limit = buf + kNumberBytes;
  // Most members are counts and times: whole numbers, told by a cast and
  // back (false for NaN and infinities, which the range test excludes).
  if (value > -kPlainIntegerLimit && value < kPlainIntegerLimit) {
    const auto whole = static_cast<int64_t>(value);
    if (static_cast<double>(whole) == value) {
      if (whole == 0 && std::signbit(value)) {
        std::memcpy(buf, "-0", 2);
        return buf + 2;
      }
      return std::to_chars(buf, limit, whole).ptr;
    }
  }
  if (std::isnan(value) || std::isinf(value)) {
    std::memcpy(buf, "null", 4);
    return buf + 4;
  }
  char* end = std::to_chars(buf, limit, value, std::chars_format::general, 15).ptr;
  double back = 0;
  const std::from_chars_result read = std::from_chars(buf, end, back);
  // Out of range, scanf reads an infinity or zero where from_chars leaves
  // the value alone; cJSON compares what scanf read.
  if (read.ec == std::errc::result_out_of_range) {
    back = std::fabs(value) >= 1 ? std::copysign(HUGE_VAL, value) : 0.0;
  }
  if ((read.ec != std::errc() && read.ec != std::errc::result_out_of_range) ||
      !NearlyEqual(back, value)) {
    end = std::to_chars(buf, limit, value, std::chars_format::general, 17).ptr;
  }
  return end;
}

}  // namespace zq

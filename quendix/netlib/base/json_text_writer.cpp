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

// Whole numbers below this print in "%1.15g" as the plain integer.
constexpr double kPlainIntegerLimit = 1e15;

// Appends the staged bytes [from, to) as (pointer, length): the
// iterator-range append goes through the general replace, which costs more
// than the copy of these few bytes, and a task's record has over a hundred
// members.
void AppendStaged(std::string& out, const char* from, const char* to) {
  out.append(from, static_cast<size_t>(to - from));
}

}  // namespace

JsonTextWriter::JsonTextWriter() {
  // The records written at every request's end outgrew a 256-byte start
  // several times over; room for 2 KiB at once spares most of those
  // regrowths and their copies.
  out_.reserve(2048);
  out_ += '{';
}

char* JsonTextWriter::Member(const char* key, char* buf) {
  char* w = buf;
  const char last = out_.back();
  if (last != '{' && last != '[') *w++ = ',';
  if (key == nullptr) return w;
  // Keys are short names: staged with what follows, one append per member.
  size_t len = 0;
  bool plain = true;
  for (; key[len] != '\0' && len <= kMaxStagedKey; ++len) {
    plain = plain && kEscapeExtra[static_cast<unsigned char>(key[len])] == 0;
  }
  if (plain && len <= kMaxStagedKey) {
    *w++ = '"';
    std::memcpy(w, key, len);
    w += len;
    *w++ = '"';
  } else {
    AppendStaged(out_, buf, w);
    AppendString(out_, key);
    w = buf;
  }
  *w++ = ':';
  return w;
}

JsonTextWriter& JsonTextWriter::String(const char* key, const char* value) {
  char buf[kStageBytes];
  AppendStaged(out_, buf, Member(key, buf));
  AppendString(out_, value);
  return *this;
}

JsonTextWriter& JsonTextWriter::Number(const char* key, double value) {
  char buf[kStageBytes];
  AppendStaged(out_, buf, FormatNumber(Member(key, buf), value));
  return *this;
}

JsonTextWriter& JsonTextWriter::BeginObject(const char* key) {
  char buf[kStageBytes];
  char* w = Member(key, buf);
  *w++ = '{';
  AppendStaged(out_, buf, w);
  return *this;
}

JsonTextWriter& JsonTextWriter::EndObject() {
  out_ += '}';
  return *this;
}

JsonTextWriter& JsonTextWriter::BeginArray(const char* key) {
  char buf[kStageBytes];
  char* w = Member(key, buf);
  *w++ = '[';
  AppendStaged(out_, buf, w);
  return *this;
}

JsonTextWriter& JsonTextWriter::EndArray() {
  out_ += ']';
  return *this;
}

std::string JsonTextWriter::Finish() {
  out_ += '}';
  // A record may wait long for its upload, up to the report queue's bound
  // of them: it keeps its own bytes, not the room reserved for writing it.
  if (out_.capacity() - out_.size() > kKeptSpareBytes) return std::string(out_);
  return std::move(out_);
}

void JsonTextWriter::AppendString(std::string& out, const char* s) {
  if (s == nullptr) s = "";
  // Sized first, then written in place: one growth of the string per value
  // instead of one append per escape.
  size_t len = 0;
  size_t escaped = 0;
  for (const char* p = s; *p != '\0'; ++p, ++len) {
    escaped += kEscapeExtra[static_cast<unsigned char>(*p)];
  }
  const size_t at = out.size();
  out.resize(at + len + escaped + 2);
  char* w = &out[at];
  *w++ = '"';
  if (escaped == 0) {
    std::memcpy(w, s, len);
    w += len;
  } else {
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
  }
  *w = '"';
}

void JsonTextWriter::AppendNumber(std::string& out, double value) {
  char buf[kNumberBytes];
  AppendStaged(out, buf, FormatNumber(buf, value));
}

char* JsonTextWriter::FormatNumber(char* buf, double value) {
  char* const limit = buf + kNumberBytes;
  if (std::isnan(value) || std::isinf(value)) {
    std::memcpy(buf, "null", 4);
    return buf + 4;
  }
  if (std::fabs(value) < kPlainIntegerLimit && value == std::trunc(value)) {
    if (value == 0 && std::signbit(value)) {
      std::memcpy(buf, "-0", 2);
      return buf + 2;
    }
    return std::to_chars(buf, limit, static_cast<int64_t>(value)).ptr;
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

#include "quendix/netlib/base/json_text_writer.h"

#include <cfloat>
#include <charconv>
#include <cmath>
#include <cstdint>

namespace zq {
namespace {

// cJSON's test whether the shorter form reads back as the same number.
bool NearlyEqual(double a, double b) {
  const double max_abs = std::fabs(a) > std::fabs(b) ? std::fabs(a) : std::fabs(b);
  return std::fabs(a - b) <= max_abs * DBL_EPSILON;
}

// Whole numbers below this print in "%1.15g" as the plain integer.
constexpr double kPlainIntegerLimit = 1e15;

}  // namespace

JsonTextWriter::JsonTextWriter() {
  out_.reserve(256);
  out_ += '{';
}

void JsonTextWriter::Member(const char* key) {
  const char last = out_.back();
  if (last != '{' && last != '[') out_ += ',';
  if (key != nullptr) {
    AppendString(out_, key);
    out_ += ':';
  }
}

JsonTextWriter& JsonTextWriter::String(const char* key, const char* value) {
  Member(key);
  AppendString(out_, value);
  return *this;
}

JsonTextWriter& JsonTextWriter::Number(const char* key, double value) {
  Member(key);
  AppendNumber(out_, value);
  return *this;
}

JsonTextWriter& JsonTextWriter::BeginObject(const char* key) {
  Member(key);
  out_ += '{';
  return *this;
}

JsonTextWriter& JsonTextWriter::EndObject() {
  out_ += '}';
  return *this;
}

JsonTextWriter& JsonTextWriter::BeginArray(const char* key) {
  Member(key);
  out_ += '[';
  return *this;
}

JsonTextWriter& JsonTextWriter::EndArray() {
  out_ += ']';
  return *this;
}

std::string JsonTextWriter::Finish() {
  out_ += '}';
  return std::move(out_);
}

void JsonTextWriter::AppendString(std::string& out, const char* s) {
  static constexpr char kHex[] = "0123456789abcdef";
  out += '"';
  if (s != nullptr) {
    const char* run = s;  // bytes since the last escape, appended in one go
    for (const char* p = s; *p != '\0'; ++p) {
      const auto c = static_cast<unsigned char>(*p);
      if (c >= 0x20 && c != '"' && c != '\\') continue;
      out.append(run, static_cast<size_t>(p - run));
      run = p + 1;
      switch (c) {
        case '"':
          out += "\\\"";
          break;
        case '\\':
          out += "\\\\";
          break;
        case '\b':
          out += "\\b";
          break;
        case '\f':
          out += "\\f";
          break;
        case '\n':
          out += "\\n";
          break;
        case '\r':
          out += "\\r";
          break;
        case '\t':
          out += "\\t";
          break;
        default: {
          const char esc[6] = {'\\', 'u', '0', '0', kHex[c >> 4], kHex[c & 0xf]};
          out.append(esc, sizeof(esc));
          break;
        }
      }
    }
    out.append(run);
  }
  out += '"';
}

void JsonTextWriter::AppendNumber(std::string& out, double value) {
  if (std::isnan(value) || std::isinf(value)) {
    out += "null";
    return;
  }
  char buf[32];
  if (std::fabs(value) < kPlainIntegerLimit && value == std::trunc(value)) {
    if (value == 0 && std::signbit(value)) {
      out += "-0";
      return;
    }
    out.append(buf, std::to_chars(buf, buf + sizeof(buf), static_cast<int64_t>(value)).ptr);
    return;
  }
  char* end = std::to_chars(buf, buf + sizeof(buf), value, std::chars_format::general, 15).ptr;
  double back = 0;
  const std::from_chars_result read = std::from_chars(buf, end, back);
  // Out of range, scanf reads an infinity or zero where from_chars leaves
  // the value alone; cJSON compares what scanf read.
  if (read.ec == std::errc::result_out_of_range) {
    back = std::fabs(value) >= 1 ? std::copysign(HUGE_VAL, value) : 0.0;
  }
  if ((read.ec != std::errc() && read.ec != std::errc::result_out_of_range) ||
      !NearlyEqual(back, value)) {
    end = std::to_chars(buf, buf + sizeof(buf), value, std::chars_format::general, 17).ptr;
  }
  out.append(buf, end);
}

}  // namespace zq

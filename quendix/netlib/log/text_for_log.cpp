#include "quendix/netlib/log/text_for_log.h"

#include <cctype>
#include <cstdio>

#include "quendix/netlib/log/header_for_log.h"
#include "quendix/netlib/log/url_for_log.h"

namespace lm {
namespace {

constexpr char kTextMask[] = "***";

bool IsNameChar(char c) {
  return std::isalnum(static_cast<unsigned char>(c)) || c == '_' || c == '-' || c == '.';
}

// Where the JSON string that opens at text[quote] ends: just past its
// closing quote, or the text's end.
size_t JsonStringEnd(const std::string& text, size_t quote) {
  for (size_t i = quote + 1; i < text.size(); ++i) {
    if (text[i] == '\\') {
      ++i;
    } else if (text[i] == '"') {
      return i + 1;
    }
  }
  return text.size();
}

// Where a bare value (a JSON number or literal, a form or cookie value) ends.
size_t BareValueEnd(const std::string& text, size_t start) {
  size_t i = start;
  while (i < text.size()) {
    const unsigned char c = static_cast<unsigned char>(text[i]);
    if (c <= 0x20 || c == 0x7f || c == ',' || c == '}' || c == ']' || c == '&' || c == ';' ||
        c == '"' || c == '\'' || c == '<' || c == '>') {
      break;
    }
    ++i;
  }
  return i;
}

size_t SkipBlanks(const std::string& text, size_t i) {
  while (i < text.size() && (text[i] == ' ' || text[i] == '\t')) ++i;
  return i;
}

// JSON members ("name": value) and pairs (name=value) whose name says
// credential get "***" for their value.
std::string MaskSecretFields(const std::string& text) {
  std::string out;
  size_t pos = 0;  // text before it is in out
  size_t i = 0;
  while (i < text.size()) {
    const char c = text[i];
    if (c == '"') {
      const size_t name_end = JsonStringEnd(text, i);
      const size_t colon = SkipBlanks(text, name_end);
      if (name_end - i < 2 || colon >= text.size() || text[colon] != ':' ||
          !NameSaysSecret(text.substr(i + 1, name_end - i - 2))) {
        // Not a member name: the string's own text is looked at too
        // ("info":"session=…").
        ++i;
        continue;
      }
      const size_t value = SkipBlanks(text, colon + 1);
      if (value < text.size() && (text[value] == '{' || text[value] == '[')) {
        i = value;  // its members are looked at one by one
        continue;
      }
      const bool quoted = value < text.size() && text[value] == '"';
      const size_t value_end = quoted ? JsonStringEnd(text, value) : BareValueEnd(text, value);
      out.append(text, pos, value - pos);
      out += quoted ? std::string("\"") + kTextMask + "\"" : std::string(kTextMask);
      pos = value_end;
      i = value_end;
      continue;
    }
    if (c == '=' && i > 0 && IsNameChar(text[i - 1])) {
      size_t name = i;
      while (name > pos && IsNameChar(text[name - 1])) --name;
      const size_t value_end = BareValueEnd(text, i + 1);
      // A value a URL's masking left ("***", "***#***") stays as it is.
      const bool masked = text.find_first_not_of("*#", i + 1) >= value_end;
      if (value_end > i + 1 && !masked && NameSaysSecret(text.substr(name, i - name))) {
        out.append(text, pos, i + 1 - pos);
        out += kTextMask;
        pos = value_end;
        i = value_end;
        continue;
      }
    }
    ++i;
  }
  out.append(text, pos, std::string::npos);
  return out;
}

// The length of the UTF-8 character at p (1 for ASCII), or 0 when p does
// not start a well-formed one (a stray continuation byte, an overlong form,
// a surrogate, a cut sequence).
size_t Utf8Length(const unsigned char* p, size_t size) {
  const unsigned char c = p[0];
  if (c < 0x80) return 1;
  size_t n = 0;
  unsigned char low = 0x80;
  unsigned char high = 0xbf;
  if (c >= 0xc2 && c <= 0xdf) {
    n = 2;
  } else if (c >= 0xe0 && c <= 0xef) {
    n = 3;
    if (c == 0xe0) low = 0xa0;
    if (c == 0xed) high = 0x9f;
  } else if (c >= 0xf0 && c <= 0xf4) {
    n = 4;
    if (c == 0xf0) low = 0x90;
    if (c == 0xf4) high = 0x8f;
  } else {
    return 0;
  }
  if (size < n || p[1] < low || p[1] > high) return 0;
  for (size_t k = 2; k < n; ++k) {
    if (p[k] < 0x80 || p[k] > 0xbf) return 0;
  }
  return n;
}

// The code point of the character of n bytes at p when a reader takes it
// for a control or a line end: C0, DEL, C1 (U+0080-U+009F: U+0085 is a
// line end, U+009B starts a terminal's control sequence) and the line and
// paragraph separators; -1 otherwise.
int ControlAt(const unsigned char* p, size_t n) {
  if (n == 1) return p[0] < 0x20 || p[0] == 0x7f ? p[0] : -1;
  if (n == 2 && p[0] == 0xc2 && p[1] <= 0x9f) return p[1];
  if (n == 3 && p[0] == 0xe2 && p[1] == 0x80 && (p[2] == 0xa8 || p[2] == 0xa9)) return 0x2000 + (p[2] - 0x80);
  return -1;
}

// A byte of no character that terminals reading 8-bit controls take for
// C1 (0x9b as CSI).
bool IsStrayC1(unsigned char c) { return c >= 0x80 && c <= 0x9f; }

}  // namespace

size_t PlainPrefixForLog(const char* data, size_t size) {
  const unsigned char* p = reinterpret_cast<const unsigned char*>(data);
  size_t i = 0;
  while (i < size) {
    if (p[i] >= 0x20 && p[i] < 0x7f) {
      ++i;
      continue;
    }
    const size_t n = Utf8Length(p + i, size - i);
    if (n == 0) {
      if (IsStrayC1(p[i])) break;
      ++i;  // other bytes of no character print as the reader's replacement
      continue;
    }
    if (ControlAt(p + i, n) >= 0) break;
    i += n;
  }
  return i;
}

std::string EscapeControlsForLog(const char* data, size_t size) {
  const unsigned char* p = reinterpret_cast<const unsigned char*>(data);
  std::string out;
  out.reserve(size);
  size_t i = 0;
  while (i < size) {
    const size_t plain = PlainPrefixForLog(data + i, size - i);
    out.append(data + i, plain);
    i += plain;
    if (i == size) break;
    const unsigned char c = p[i];
    const size_t n = Utf8Length(p + i, size - i);
    char escape[16];
    if (c == '\n') {
      out += "\\n";
    } else if (c == '\r') {
      out += "\\r";
    } else if (c == '\t') {
      out += "\\t";
    } else if (n <= 1) {
      snprintf(escape, sizeof(escape), "\\x%02x", c);
      out += escape;
    } else {
      snprintf(escape, sizeof(escape), "\\u%04x", ControlAt(p + i, n));
      out += escape;
    }
    i += n == 0 ? 1 : n;
  }
  return out;
}

std::string SecretsMaskedInText(const std::string& text) {
  return MaskSecretFields(UrlsInTextForLog(text));
}

std::string TextForLog(const std::string& text, size_t max_chars) {
  std::string out = EscapeControlsForLog(SecretsMaskedInText(text));
  if (out.size() > max_chars) {
    out.resize(max_chars);
    out += " ... (" + std::to_string(text.size()) + " bytes)";
  }
  return out;
}

}  // namespace lm

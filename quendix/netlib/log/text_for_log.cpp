#include "quendix/netlib/log/text_for_log.h"

#include <cctype>
#include <cstdio>

#include "quendix/netlib/log/header_for_log.h"
#include "quendix/netlib/log/url_for_log.h"

namespace lm {
namespace {

constexpr char kMask[] = "***";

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
      out += quoted ? std::string("\"") + kMask + "\"" : std::string(kMask);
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
        out += kMask;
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

}  // namespace

std::string EscapeControlsForLog(const char* data, size_t size) {
  std::string out;
  out.reserve(size);
  for (size_t i = 0; i < size; ++i) {
    const unsigned char c = static_cast<unsigned char>(data[i]);
    if (c == '\n') {
      out += "\\n";
    } else if (c == '\r') {
      out += "\\r";
    } else if (c == '\t') {
      out += "\\t";
    } else if (c < 0x20 || c == 0x7f) {
      char hex[5];
      snprintf(hex, sizeof(hex), "\\x%02x", c);
      out += hex;
    } else if (c == 0xc2 && i + 1 < size && static_cast<unsigned char>(data[i + 1]) == 0x85) {
      out += "\\u0085";
      ++i;
    } else if (c == 0xe2 && i + 2 < size && static_cast<unsigned char>(data[i + 1]) == 0x80 &&
               (static_cast<unsigned char>(data[i + 2]) == 0xa8 ||
                static_cast<unsigned char>(data[i + 2]) == 0xa9)) {
      out += static_cast<unsigned char>(data[i + 2]) == 0xa8 ? "\\u2028" : "\\u2029";
      i += 2;
    } else {
      out += static_cast<char>(c);
    }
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

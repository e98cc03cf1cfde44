// Text from outside (a server's answer, a document) as it may appear in a
// log line: a sink keeps what it is given, and a reader takes a line feed in
// a message for the start of another line.
#ifndef QUENDIX_NETLIB_LOG_TEXT_FOR_LOG_H_
#define QUENDIX_NETLIB_LOG_TEXT_FOR_LOG_H_

#include <cstddef>
#include <string>

namespace lm {

// No bound on what TextForLog keeps.
constexpr size_t kTextForLogWhole = static_cast<size_t>(-1);

// Control characters as escapes: "\n", "\r", "\t" and "\xNN" for the other
// bytes below 0x20 and 0x7f, and "\u0085", "\u2028", "\u2029" for the UTF-8
// line separators; every other byte as it is (a backslash too, so JSON text
// reads the same).
std::string EscapeControlsForLog(const char* data, size_t size);
inline std::string EscapeControlsForLog(const std::string& text) {
  return EscapeControlsForLog(text.data(), text.size());
}

// The text with every URL in it masked (UrlsInTextForLog) and the value of
// every field whose name says credential ("session":"…", "token": 12,
// session=…; see NameSaysSecret) as "***"; nothing else changes, so a JSON
// document whose credentials are strings stays one. For texts shown outside
// the log, such as a settings document.
std::string SecretsMaskedInText(const std::string& text);

// The text with every URL in it masked (UrlsInTextForLog), the value of
// every field whose name says credential ("session":"…", "token": 12,
// session=…; see NameSaysSecret) as "***", and its control characters
// escaped. Past max_chars it is cut, and " ... (<n> bytes)" names the
// length the text came with.
std::string TextForLog(const std::string& text, size_t max_chars = kTextForLogWhole);

}  // namespace lm

#endif  // QUENDIX_NETLIB_LOG_TEXT_FOR_LOG_H_

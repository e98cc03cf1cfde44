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
// bytes below 0x20 and 0x7f, "\u0080" to "\u009f" for the C1 controls in
// UTF-8 (U+0085 is a line end, U+009B a terminal's CSI), "\u2028" and
// "\u2029" for the line separators, and "\xNN" for a byte 0x80-0x9f that is
// no part of a UTF-8 character (a terminal reading 8-bit controls takes it
// for one); every other byte as it is (a backslash too, so JSON text reads
// the same).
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

// How many bytes from the start EscapeControlsForLog keeps as they are:
// `size` for a text with nothing to escape.
size_t PlainPrefixForLog(const char* data, size_t size);

// The text with every URL in it masked (UrlsInTextForLog), the value of
// every field whose name says credential ("session":"…", "token": 12,
// session=…; see NameSaysSecret) as "***", and its control characters
// escaped. Past max_chars it is cut, and " ... (<n> bytes)" names the
// length the text came with.
std::string TextForLog(const std::string& text, size_t max_chars = kTextForLogWhole);

}  // namespace lm

#endif  // QUENDIX_NETLIB_LOG_TEXT_FOR_LOG_H_

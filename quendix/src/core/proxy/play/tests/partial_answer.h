#ifndef QUENDIX_SRC_CORE_PROXY_PLAY_TESTS_PARTIAL_ANSWER_H_
#define QUENDIX_SRC_CORE_PROXY_PLAY_TESTS_PARTIAL_ANSWER_H_

#include <algorithm>
#include <cstdint>
#include <string>

// What the scripted origins of the play and guru tests read from a request
// head and answer with.
namespace zq {
namespace pure_test {

// The text after "Range: bytes=" up to the end of its line; empty when the
// head has no Range.
inline std::string RangeText(const std::string& head) {
  const size_t r = head.find("Range: bytes=");
  if (r == std::string::npos) return "";
  const size_t eol = head.find("\r\n", r);
  return head.substr(r + 13, eol - r - 13);
}

// The first and last byte a head's Range asks of a body of `size` bytes:
// "a-b", "a-" (to the end) or "-n" (the last n). The last byte is as asked,
// not cut to the body. False when the head has no Range.
inline bool RequestedRange(const std::string& head, uint64_t size, uint64_t* start, uint64_t* end) {
  const std::string text = RangeText(head);
  if (text.empty()) return false;
  const size_t dash = text.find('-');
  if (dash == 0) {
    const uint64_t n = std::stoull(text.substr(1));
    *start = size - std::min<uint64_t>(n, size);
    *end = size - 1;
    return true;
  }
  *start = std::stoull(text.substr(0, dash));
  const std::string last = text.substr(dash + 1);
  *end = last.empty() ? size - 1 : std::stoull(last);
  return true;
}

// The head of a "206" answer of bytes start..end of a file of `size` bytes;
// with `close` it says the connection closes after the body.
inline std::string PartialAnswerHead(uint64_t start, uint64_t end, uint64_t size, bool close = false) {
  return "HTTP/1.1 206 Partial Content\r\nContent-Range: bytes " + std::to_string(start) + "-" +
         std::to_string(end) + "/" + std::to_string(size) +
         "\r\nContent-Length: " + std::to_string(end - start + 1) +
         (close ? "\r\nConnection: close\r\n\r\n" : "\r\n\r\n");
}

// "HTTP/1.1 206" answer of body[start..end] out of a file of body.size();
// an end past the body is cut to it.
inline std::string PartialAnswer(const std::string& body, uint64_t start, uint64_t end, bool close = false) {
  end = std::min<uint64_t>(end, body.size() - 1);
  return PartialAnswerHead(start, end, body.size(), close) + body.substr(start, end - start + 1);
}

}  // namespace pure_test
}  // namespace zq

#endif  // QUENDIX_SRC_CORE_PROXY_PLAY_TESTS_PARTIAL_ANSWER_H_

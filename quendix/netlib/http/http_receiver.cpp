/*
 * Gathers the bytes a stream delivers into one request and hands the outcome to the server. OnData
 * appends each piece to the request's body string, which serves as the head buffer until the blank
 * line arrives. The head is then parsed and cut off, and the state moves to kBody if a
 * Content-Length announces more. Completion, refusal and stream closure all go through Report,
 * after which no member may be touched.
 */
#include "quendix/netlib/http/http_receiver.h"

#include <cstring>

#include "quendix/netlib/http/http_head_parser.h"
#include "quendix/netlib/http/http_server.h"
#include "quendix/netlib/http/http_stream.h"
#include "quendix/netlib/log/logger.h"

namespace http {

namespace {

constexpr char kHeadEnd[] = "\r\n\r\n";
constexpr size_t kHeadEndBytes = 4;

// An unsigned decimal number after optional blanks; text after the digits is
// ignored. False when there is no digit or the value does not fit.
bool ParseContentLength(const std::string& text, uint64_t* value) {
  size_t i = 0;
  while (i < text.size() && (text[i] == ' ' || text[i] == '\t')) ++i;
  if (i >= text.size() || text[i] < '0' || text[i] > '9') return false;
  uint64_t v = 0;
  for (; i < text.size() && text[i] >= '0' && text[i] <= '9'; ++i) {
    uint64_t digit = static_cast<uint64_t>(text[i] - '0');
    // Tests before multiplying, so v never wraps: at v = 1844674407370955161 a digit 5 still gives
    // UINT64_MAX, while a 6 is refused.
    if (v > (UINT64_MAX - digit) / 10) return false;
    v = v * 10 + digit;
  }
  *value = v;
  return true;
}

}  // namespace

HttpReceiver::HttpReceiver(zq::HttpServer* server, std::unique_ptr<Stream> stream)
    : server_(server),
      stream_(std::move(stream)),
      tag_(server->log_tag()),
      quiet_(server->quiet()),
      logger_name_(server->logger_name()) {
  stream_->SetDataHandler([this](const char* data, size_t size) { return OnData(data, size); });
  stream_->SetErrorHandler([this](int code) { OnClose(code); });
}

HttpReceiver::~HttpReceiver() = default;

std::unique_ptr<Stream> HttpReceiver::TakeStream() {
  if (stream_) {
    // The handlers capture this, so they must be gone before the stream outlives the receiver.
    stream_->SetDataHandler(nullptr);
    stream_->SetErrorHandler(nullptr);
    stream_->SetSentHandler(nullptr);
  }
  return std::move(stream_);
}

int HttpReceiver::Report(int code) {
  server_->OnRequest(this, code);  // may delete this
  return -1;
}

void HttpReceiver::OnClose(int code) { Report(code); }

int HttpReceiver::OnData(const char* data, size_t size) {
  std::string& buffer = request_.body;
  buffer.append(data, size);
  if (state_ == kHead) {
    if (buffer.size() < kHeadEndBytes) return 0;
    size_t pos = buffer.find(kHeadEnd, search_from_, kHeadEndBytes);
    if (pos == std::string::npos) {
      if (buffer.size() > kMaxHeadBytes) {
        NLOG(lm::kError, "%s Request head too large", tag_.c_str());
        return Report(kRequestTooLarge);
      }
      // The last three bytes may begin a split terminator: with 10 bytes ending in "\r\n\r", the
      // next search starts at 7. The size check above keeps this from underflowing.
      search_from_ = buffer.size() - (kHeadEndBytes - 1);
      return 0;
    }
    size_t head_bytes = pos + kHeadEndBytes;
    // Catches a head whose end arrives in the same piece that crosses the limit.
    if (head_bytes > kMaxHeadBytes) return Report(kRequestTooLarge);
    if (!zq::ParseHttpRequest(&request_, buffer.data(), head_bytes)) {
      NLOG(lm::kError, "%s Parse request head failed", tag_.c_str());
      return Report(kRequestBad);
    }
    buffer.erase(0, head_bytes);
    auto it = request_.headers.find("Content-Length");
    if (it == request_.headers.end()) return Report(kRequestComplete);
    has_content_length_ = true;
    if (!ParseContentLength(it->second, &content_length_)) return Report(kRequestBad);
    if (content_length_ > kMaxBodyBytes || content_length_ > server_->max_body_bytes()) {
      NLOG(lm::kError, "%s Content-Length:%llu too large", tag_.c_str(),
           static_cast<unsigned long long>(content_length_));
      return Report(kRequestTooLarge);
    }
    state_ = kBody;
  }
  // With Content-Length 5, "abc" waits, "abcde" completes and "abcdef" is refused; a length of 0
  // with nothing buffered completes at once.
  if (buffer.size() < content_length_) return 0;
  if (buffer.size() == content_length_) return Report(kRequestComplete);
  NLOG(lm::kError, "%s BodySize:%zu > Content-Length:%llu", tag_.c_str(), buffer.size(),
       static_cast<unsigned long long>(content_length_));
  return Report(kRequestBad);
}

}  // namespace http

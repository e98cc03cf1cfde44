#ifndef QUENDIX_NETLIB_HTTP_HTTP_RECEIVER_H_
#define QUENDIX_NETLIB_HTTP_HTTP_RECEIVER_H_

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

#include "quendix/netlib/http/http_request_record.h"

namespace zq {
class HttpServer;
}

namespace http {

class Stream;

// What a receiver reports to the server besides a stream close code.
enum ReceiverCode : int {
  kRequestComplete = 0,
  kRequestBad = 39,       // unparsable head or Content-Length, or more body than announced
  kRequestTooLarge = 40,  // head over 1 MiB or Content-Length over 10 MiB
};

// Reads one request from a new stream, enforcing the size limits, and hands
// the complete request, or an error code, to the server exactly once.
class HttpReceiver {
 public:
  // Both limits bound what one connection can make the server hold in memory.
  static constexpr size_t kMaxHeadBytes = 1048576;
  static constexpr uint64_t kMaxBodyBytes = 10485760;

  // Takes the stream and becomes its reader.
  HttpReceiver(zq::HttpServer* server, std::unique_ptr<Stream> stream);
  ~HttpReceiver();
  HttpReceiver(const HttpReceiver&) = delete;
  HttpReceiver& operator=(const HttpReceiver&) = delete;

  // 0: waiting for more bytes. -1: the receiver has reported to the server
  // (which may have destroyed it); the stream must stop reading at once.
  int OnData(const char* data, size_t size);
  // Clears the stream's data, close and sent handlers and hands it over.
  std::unique_ptr<Stream> TakeStream();
  Request& request() { return request_; }

 private:
  enum State { kHead = 0, kBody = 1 };
  // May delete this.
  int Report(int code);
  void OnClose(int code);

  State state_ = kHead;
  zq::HttpServer* server_;  // owner
  std::unique_ptr<Stream> stream_;
  std::string tag_;
  bool quiet_;
  std::string logger_name_;
  Request request_;
  bool has_content_length_ = false;
  uint64_t content_length_ = 0;
  // Where the next search for the head's end starts, so a head that arrives
  // in small pieces is not scanned again from the front each time.
  size_t search_from_ = 0;
};

}  // namespace http

#endif  // QUENDIX_NETLIB_HTTP_HTTP_RECEIVER_H_

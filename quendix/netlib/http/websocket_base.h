#ifndef QUENDIX_NETLIB_HTTP_WEBSOCKET_BASE_H_
#define QUENDIX_NETLIB_HTTP_WEBSOCKET_BASE_H_

#include <cstddef>
#include <string>

namespace http {

// A WebSocket connection as its owner drives it.
class WebSocketBase {
 public:
  virtual ~WebSocketBase() = default;
  // Sends a close frame with the code and reason.
  virtual int Close(int code, const std::string& reason) = 0;
  virtual int Send(const std::string& data, int opcode) = 0;
  virtual int SendFrame(const void* data, size_t size, int opcode) = 0;
  // Lets the connection go after pushing out what is still queued.
  virtual void Finish() = 0;
};

}  // namespace http

#endif  // QUENDIX_NETLIB_HTTP_WEBSOCKET_BASE_H_

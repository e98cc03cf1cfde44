#include "quendix/netlib/http/tls_socket_bio.h"

#include <openssl/bio.h>
#include <sys/socket.h>
#include <sys/uio.h>

#include <algorithm>
#include <cstddef>
#include <cstring>

#include "quendix/netlib/net/socket_utils.h"

namespace zq {
namespace {

// A TLS record header: type, version, length.
constexpr size_t kRecordHeaderBytes = 5;

// Owned by its BIO; freed when the BIO is.
struct SocketBioState {
  int fd = -1;
  bool read_next_header = false;
  // Bytes read past what the last read asked for; held_from is the first
  // not yet handed out.
  unsigned char held[kRecordHeaderBytes] = {};
  size_t held_from = 0;
  size_t held_bytes = 0;
};

SocketBioState* State(BIO* bio) { return static_cast<SocketBioState*>(BIO_get_data(bio)); }

int BioWrite(BIO* bio, const char* data, int size) {
  BIO_clear_retry_flags(bio);
  ssize_t n = send(State(bio)->fd, data, static_cast<size_t>(size), SendFlags());
  if (n < 0) {
    const int err = GetSocketError();
    if (IsSocketWouldBlock(err) || IsSocketInterrupted(err)) BIO_set_retry_write(bio);
  }
  return static_cast<int>(n);
}

int BioRead(BIO* bio, char* data, int size) {
  BIO_clear_retry_flags(bio);
  SocketBioState* state = State(bio);
  if (size <= 0) return 0;
  const size_t want = static_cast<size_t>(size);
  if (state->held_bytes != 0) {
    // OpenSSL asks again for what it still lacks.
    const size_t n = std::min(want, state->held_bytes);
    memcpy(data, state->held + state->held_from, n);
    state->held_from += n;
    state->held_bytes -= n;
    return static_cast<int>(n);
  }
  ssize_t n = 0;
  if (state->read_next_header) {
    iovec parts[2] = {{data, want}, {state->held, sizeof(state->held)}};
    msghdr message{};
    message.msg_iov = parts;
    message.msg_iovlen = 2;
    n = recvmsg(state->fd, &message, 0);
    if (n > static_cast<ssize_t>(want)) {
      state->held_from = 0;
      state->held_bytes = static_cast<size_t>(n) - want;
      n = static_cast<ssize_t>(want);
    }
  } else {
    n = recv(state->fd, data, want, 0);
  }
  // OpenSSL asks BIO_eof whether a failed record read met the end of the
  // stream: only then does SSL_OP_IGNORE_UNEXPECTED_EOF read a close without
  // close_notify as the peer's orderly close.
  if (n == 0) BIO_set_flags(bio, BIO_FLAGS_IN_EOF);
  if (n < 0) {
    const int err = GetSocketError();
    if (IsSocketWouldBlock(err) || IsSocketInterrupted(err)) BIO_set_retry_read(bio);
  }
  return static_cast<int>(n);
}

long BioCtrl(BIO* bio, int cmd, long, void*) {
  switch (cmd) {
    case BIO_CTRL_FLUSH:
      return 1;
    case BIO_CTRL_EOF:
      return BIO_test_flags(bio, BIO_FLAGS_IN_EOF) != 0 ? 1 : 0;
    case BIO_CTRL_PENDING:
      return State(bio) != nullptr ? static_cast<long>(State(bio)->held_bytes) : 0;
    default:
      return 0;
  }
}

int BioCreate(BIO* bio) {
  BIO_set_init(bio, 1);
  return 1;
}

int BioDestroy(BIO* bio) {
  delete State(bio);
  BIO_set_data(bio, nullptr);
  return 1;
}

const BIO_METHOD* Method() {
  static BIO_METHOD* method = [] {
    BIO_METHOD* m = BIO_meth_new(BIO_get_new_index() | BIO_TYPE_SOURCE_SINK, "zq socket");
    if (m == nullptr) return m;
    BIO_meth_set_write(m, BioWrite);
    BIO_meth_set_read(m, BioRead);
    BIO_meth_set_ctrl(m, BioCtrl);
    BIO_meth_set_create(m, BioCreate);
    BIO_meth_set_destroy(m, BioDestroy);
    return m;
  }();
  return method;
}

BIO* NewSocketBio(int fd, bool read_next_header) {
  const BIO_METHOD* method = Method();
  if (method == nullptr) return nullptr;
  BIO* bio = BIO_new(method);
  if (bio == nullptr) return nullptr;
  auto* state = new SocketBioState;
  state->fd = fd;
  state->read_next_header = read_next_header;
  BIO_set_data(bio, state);
  return bio;
}

}  // namespace

BIO* NewNoSignalSocketBio(int fd) { return NewSocketBio(fd, false); }

BIO* NewRecordSocketBio(int fd) { return NewSocketBio(fd, true); }

}  // namespace zq

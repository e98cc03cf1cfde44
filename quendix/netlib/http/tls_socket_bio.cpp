#include "quendix/netlib/http/tls_socket_bio.h"

#include <openssl/bio.h>
#include <sys/socket.h>
#include <sys/uio.h>

#include <algorithm>
#include <cstddef>
#include <cstring>
#include <memory>

#include "quendix/netlib/net/socket_utils.h"

namespace zq {
namespace {

// A TLS record header: type, version, length.
constexpr size_t kRecordHeaderBytes = 5;
// The first hold of a bulk reader; it doubles while socket reads fill it, so
// a slow connection keeps a small one and a fast one reaches the bound.
constexpr size_t kFirstBulkHoldBytes = 32 * 1024;
// BIO_ctrl commands of ours, far above OpenSSL's own numbers.
constexpr int kCtrlSetBulk = 0x7a71;
constexpr int kCtrlRoomBytes = 0x7a72;
constexpr int kCtrlSetLimit = 0x7a73;

// What a socket read may take past the bytes the read asked for.
enum class ReadMode {
  kPlain,   // nothing: one recv of the asked bytes
  kHeader,  // the next record's header, no more: a paused reader
  kBulk,    // what the socket has, up to the reader's limit and kRecordBioBulkBytes
};

// Owned by its BIO; freed when the BIO is.
struct SocketBioState {
  int fd = -1;
  ReadMode mode = ReadMode::kPlain;
  // What the reader takes before it may pause: a bulk read, the asked bytes
  // included, takes no more (but at least a record header past them).
  size_t bulk_limit = kRecordBioBulkBytes;
  // Bytes read past what a read asked for, handed out from `held` on; they
  // live in header_room or in bulk_room, whichever the socket read used.
  const unsigned char* held = nullptr;
  size_t held_bytes = 0;
  unsigned char header_room[kRecordHeaderBytes] = {};
  // Allocated for a socket read and freed once the socket is drained and the
  // hold empty, so a connection keeps it only while bytes flow: with a
  // thousand downloads at once, most wait between their reads.
  std::unique_ptr<unsigned char[]> bulk_room;
  size_t bulk_room_bytes = 0;
  // Size of the next bulk room: it doubles while socket reads fill it, so a
  // slow connection uses a small one and a fast one reaches the bound.
  size_t next_room_bytes = kFirstBulkHoldBytes;
};

SocketBioState* State(BIO* bio) { return static_cast<SocketBioState*>(BIO_get_data(bio)); }

void ReleaseBulkRoom(SocketBioState* state) {
  state->bulk_room.reset();
  state->bulk_room_bytes = 0;
}

// How far the next socket read may take past the `asked` bytes.
size_t ReadPast(const SocketBioState* state, size_t asked) {
  switch (state->mode) {
    case ReadMode::kPlain:
      return 0;
    case ReadMode::kHeader:
      return kRecordHeaderBytes;
    case ReadMode::kBulk:
      break;
  }
  const size_t left = state->bulk_limit > asked ? state->bulk_limit - asked : 0;
  return std::max(kRecordHeaderBytes, std::min(kRecordBioBulkBytes, left));
}

// Where a socket read puts what it takes past the asked bytes; the hold is
// empty, so a room may be replaced without moving anything. The room's size
// does not follow the reader's limit, which changes with every read.
unsigned char* HoldRoom(SocketBioState* state, size_t asked, size_t* room_bytes) {
  const size_t past = ReadPast(state, asked);
  if (past <= kRecordHeaderBytes) {
    ReleaseBulkRoom(state);
    *room_bytes = past;
    return state->header_room;
  }
  const size_t size = std::min(state->next_room_bytes, kRecordBioBulkBytes);
  if (size != state->bulk_room_bytes) {
    // Default-initialised: the socket writes the room before any byte is read.
    state->bulk_room.reset(new unsigned char[size]);
    state->bulk_room_bytes = size;
  }
  *room_bytes = std::min(size, past);
  return state->bulk_room.get();
}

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
    // Consumed by moving the front: the hold is never shifted.
    const size_t n = std::min(want, state->held_bytes);
    memcpy(data, state->held, n);
    state->held += n;
    state->held_bytes -= n;
    if (state->held_bytes == 0 && state->mode != ReadMode::kBulk) ReleaseBulkRoom(state);
    return static_cast<int>(n);
  }
  ssize_t n = 0;
  if (state->mode != ReadMode::kPlain) {
    size_t room_bytes = 0;
    unsigned char* room = HoldRoom(state, want, &room_bytes);
    iovec parts[2] = {{data, want}, {room, room_bytes}};
    msghdr message{};
    message.msg_iov = parts;
    message.msg_iovlen = 2;
    n = recvmsg(state->fd, &message, 0);
    if (n > static_cast<ssize_t>(want)) {
      state->held = room;
      state->held_bytes = static_cast<size_t>(n) - want;
      if (room == state->bulk_room.get() && state->held_bytes == state->bulk_room_bytes) {
        state->next_room_bytes = std::min(room_bytes * 2, kRecordBioBulkBytes);
      }
      n = static_cast<ssize_t>(want);
    }
  } else {
    n = recv(state->fd, data, want, 0);
  }
  // OpenSSL asks BIO_eof whether a failed record read met the end of the
  // stream: only then does SSL_OP_IGNORE_UNEXPECTED_EOF read a close without
  // close_notify as the peer's orderly close. The hold is empty here, so the
  // end is only marked once every byte before it was handed out.
  if (n == 0) {
    BIO_set_flags(bio, BIO_FLAGS_IN_EOF);
    ReleaseBulkRoom(state);
  }
  if (n < 0) {
    const int err = GetSocketError();
    if (IsSocketWouldBlock(err) || IsSocketInterrupted(err)) BIO_set_retry_read(bio);
    // Drained (or failed) with nothing held: the room waits for the next
    // bytes unallocated.
    if (!IsSocketInterrupted(err)) ReleaseBulkRoom(state);
  }
  return static_cast<int>(n);
}

long BioCtrl(BIO* bio, int cmd, long arg, void*) {
  SocketBioState* state = State(bio);
  switch (cmd) {
    case BIO_CTRL_FLUSH:
      return 1;
    case BIO_CTRL_EOF:
      return BIO_test_flags(bio, BIO_FLAGS_IN_EOF) != 0 ? 1 : 0;
    case BIO_CTRL_PENDING:
      return state != nullptr ? static_cast<long>(state->held_bytes) : 0;
    case kCtrlSetBulk:
      if (state == nullptr || state->mode == ReadMode::kPlain) return 0;
      state->mode = arg != 0 ? ReadMode::kBulk : ReadMode::kHeader;
      if (arg == 0) {
        // A reader that pauses sets its own pace: it starts again from a small
        // room, which grows only if the socket keeps filling it, so a paced
        // connection does not hold a large room's worth past each pause.
        state->next_room_bytes = kFirstBulkHoldBytes;
        // Held bytes stay until handed out, in a room of their own size: a
        // paused reader may wait long, and its limit leaves few of them.
        if (state->held_bytes == 0) {
          ReleaseBulkRoom(state);
        } else if (state->held_bytes < state->bulk_room_bytes && state->held != state->header_room) {
          std::unique_ptr<unsigned char[]> room(new unsigned char[state->held_bytes]);
          memcpy(room.get(), state->held, state->held_bytes);
          state->bulk_room = std::move(room);
          state->bulk_room_bytes = state->held_bytes;
          state->held = state->bulk_room.get();
        }
      }
      return 1;
    case kCtrlSetLimit:
      if (state != nullptr) state->bulk_limit = static_cast<size_t>(std::max<long>(arg, 0));
      return 1;
    case kCtrlRoomBytes:
      return state != nullptr ? static_cast<long>(state->bulk_room_bytes) : 0;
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

BIO* NewSocketBio(int fd, ReadMode mode) {
  const BIO_METHOD* method = Method();
  if (method == nullptr) return nullptr;
  BIO* bio = BIO_new(method);
  if (bio == nullptr) return nullptr;
  auto* state = new SocketBioState;
  state->fd = fd;
  state->mode = mode;
  BIO_set_data(bio, state);
  return bio;
}

}  // namespace

BIO* NewNoSignalSocketBio(int fd) { return NewSocketBio(fd, ReadMode::kPlain); }

BIO* NewRecordSocketBio(int fd) { return NewSocketBio(fd, ReadMode::kBulk); }

void SetRecordSocketBioBulk(BIO* bio, bool on) {
  if (bio != nullptr) BIO_ctrl(bio, kCtrlSetBulk, on ? 1 : 0, nullptr);
}

void SetRecordSocketBioLimit(BIO* bio, size_t bytes) {
  const size_t limit = std::min(bytes, kRecordBioBulkBytes);
  if (bio != nullptr) BIO_ctrl(bio, kCtrlSetLimit, static_cast<long>(limit), nullptr);
}

size_t RecordSocketBioRoomBytes(BIO* bio) {
  return bio != nullptr ? static_cast<size_t>(BIO_ctrl(bio, kCtrlRoomBytes, 0, nullptr)) : 0;
}

}  // namespace zq

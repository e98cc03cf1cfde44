#ifndef QUENDIX_NETLIB_HTTP_TLS_SOCKET_BIO_H_
#define QUENDIX_NETLIB_HTTP_TLS_SOCKET_BIO_H_

#include <cstddef>

typedef struct bio_st BIO;

namespace zq {

// A BIO over a borrowed non-blocking socket that sends with SendFlags()
// (MSG_NOSIGNAL): OpenSSL's own socket BIO writes with write(), which raises
// SIGPIPE when the peer has reset. A would-block or interrupted call asks
// OpenSSL to retry. A read of 0 bytes marks the end of the stream for
// BIO_eof, so that under SSL_OP_IGNORE_UNEXPECTED_EOF a peer that closes
// without close_notify reads as closed, not failed. Used by client
// connections and server streams alike; the socket stays owned by the
// caller. Null when the BIO cannot be made.
BIO* NewNoSignalSocketBio(int fd);

// Most a bulk socket read takes past what the session asked for: 512 MiB
// over https through the proxy took 2,088-4,441 socket reads at 256 KiB
// against 32,795 reading a record at a time.
constexpr size_t kRecordBioBulkBytes = 256 * 1024;

// The same BIO for a session without read-ahead, which asks for each record
// in two reads (its 5-byte header, then its body). One recvmsg lands what the
// session asked for in place and takes what else the socket has into a hold
// the BIO owns, up to kRecordBioBulkBytes; later reads are served from the
// hold (one copy; consumed by offset, never shifted), so a socket read
// carries many records. The hold's memory is allocated for a socket read and
// freed once the socket is drained with nothing held. BIO_pending tells the
// held bytes, which no socket event announces; BIO_eof holds only once the
// hold is empty and the socket met the end.
BIO* NewRecordSocketBio(int fd);

// Off, socket reads take no more than the next record's header past what was
// asked (a paused reader leaves the rest in the socket, where TCP holds the
// peer back), and the hold's memory is freed once it is empty; on (as made),
// they take what the socket has, up to the bound. No effect on other BIOs.
void SetRecordSocketBioBulk(BIO* bio, bool on);

// What a bulk reader takes before it may pause: a socket read takes no more
// than that, the bytes the session asked for included (but always the next
// record's header past them), so a pause leaves at most a few bytes in the
// hold, however large its room; a reader that cannot tell (0) reads a record
// at a time. The bulk bound until set. No effect on other BIOs.
void SetRecordSocketBioLimit(BIO* bio, size_t bytes);

// Bytes of hold memory the BIO keeps (0 for other BIOs).
size_t RecordSocketBioRoomBytes(BIO* bio);

}  // namespace zq

#endif  // QUENDIX_NETLIB_HTTP_TLS_SOCKET_BIO_H_

#ifndef QUENDIX_NETLIB_HTTP_TLS_SOCKET_BIO_H_
#define QUENDIX_NETLIB_HTTP_TLS_SOCKET_BIO_H_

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

// The same BIO for a session without read-ahead, which asks for each record
// in two reads (its 5-byte header, then its body): every socket read also
// takes up to the next record's header into the BIO, so the header read that
// follows costs no system call and a record costs one. The body still lands
// straight in the session's record buffer; only header bytes are copied.
// BIO_pending tells the header bytes held, which no socket event announces.
BIO* NewRecordSocketBio(int fd);

}  // namespace zq

#endif  // QUENDIX_NETLIB_HTTP_TLS_SOCKET_BIO_H_

#ifndef QUENDIX_NETLIB_HTTP_SERVER_NAME_CERTIFICATES_H_
#define QUENDIX_NETLIB_HTTP_SERVER_NAME_CERTIFICATES_H_

#include <map>
#include <string>
#include <utility>

typedef struct ssl_ctx_st SSL_CTX;
typedef struct ssl_st SSL;

namespace zq {

// The certificates one server answers TLS server names with: host ->
// (certificate PEM, key PEM), walked in ascending host order. Owned by the
// server and shared with its streams; each TLS session reaches its own
// server's set through the session, never through the TLS context, which
// several servers (and clients) share. Loop thread only.
struct ServerNameCertificates {
  std::map<std::string, std::pair<std::string, std::string>> by_host;
};

// Installs on ctx the server-name callback that answers from the set attached
// to each session (sessions without one keep the default certificate). The
// callback holds no pointer of its own, so it may stay installed for the
// context's whole life. False when OpenSSL refuses it.
bool InstallServerNameCallback(SSL_CTX* ctx);

// Lets ssl answer server names from certs, which the caller keeps alive as
// long as ssl. False when OpenSSL refuses it.
bool AttachServerNameCertificates(SSL* ssl, const ServerNameCertificates* certs);

}  // namespace zq

#endif  // QUENDIX_NETLIB_HTTP_SERVER_NAME_CERTIFICATES_H_

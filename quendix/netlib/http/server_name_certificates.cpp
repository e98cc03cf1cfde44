/*
 * Picks a TLS certificate by the server name the client sends. The callback goes on the shared
 * context, the certificate set on each session under one process-wide ex-data index, and
 * OnServerName joins the two during the handshake. A set must therefore be attached before its
 * session's handshake reads the name.
 */
#include "quendix/netlib/http/server_name_certificates.h"

#include <openssl/ssl.h>

#include "quendix/netlib/http/http_server.h"

namespace zq {
namespace {

// One session slot for the whole process, taken on first use.
int CertificatesIndex() {
  static const int index = SSL_get_ex_new_index(0, nullptr, nullptr, nullptr, nullptr);
  return index;
}

// The first matching host in map order wins; without a match the session keeps its default
// certificate.
int OnServerName(SSL* ssl, int* /*alert*/, void* /*arg*/) {
  const int index = CertificatesIndex();
  if (index < 0) return SSL_TLSEXT_ERR_OK;
  const auto* certs = static_cast<const ServerNameCertificates*>(SSL_get_ex_data(ssl, index));
  const char* name = SSL_get_servername(ssl, TLSEXT_NAMETYPE_host_name);
  if (name == nullptr || certs == nullptr) return SSL_TLSEXT_ERR_OK;
  const std::string requested(name);
  for (const auto& [host, pair] : certs->by_host) {
    if (!ServerNameMatchesHost(requested, host)) continue;
    if (LoadCertificateAndKey(nullptr, ssl, pair.first, pair.second) != kCertOk) {
      // A pair that fails to load ends the search: the handshake goes on with the name
      // unacknowledged.
      return SSL_TLSEXT_ERR_NOACK;
    }
    return SSL_TLSEXT_ERR_OK;
  }
  return SSL_TLSEXT_ERR_OK;
}

}  // namespace

bool InstallServerNameCallback(SSL_CTX* ctx) {
  if (ctx == nullptr || CertificatesIndex() < 0) return false;
  if (SSL_CTX_set_tlsext_servername_callback(ctx, &OnServerName) != 1) return false;
  return SSL_CTX_set_tlsext_servername_arg(ctx, nullptr) == 1;
}

bool AttachServerNameCertificates(SSL* ssl, const ServerNameCertificates* certs) {
  const int index = CertificatesIndex();
  if (ssl == nullptr || index < 0) return false;
  // The index was registered without a free function, so OpenSSL never releases the set.
  return SSL_set_ex_data(ssl, index, const_cast<ServerNameCertificates*>(certs)) == 1;
}

}  // namespace zq

/*
 * Builds and frees the state that the HTTP objects of one event loop share, and passes the pool
 * calls straight on to the connection pool. Both constructors run the same initialisation; the one
 * given a DNS manager borrows its event base. The TLS context is made on the first request for it,
 * and the same pointer is then handed out until the destructor frees it.
 */
#include "quendix/netlib/http/http_context.h"

#include <openssl/ssl.h>

#include "quendix/netlib/http/dns_manager.h"
#include "quendix/netlib/http/http_connection.h"
#include "quendix/netlib/log/logger.h"

namespace zq {

HttpContext::HttpContext(DnsManager* dns, std::string tag, bool quiet, std::string logger_name)
    : HttpContext(dns != nullptr ? dns->event_base() : nullptr, std::move(tag), quiet,
                  std::move(logger_name)) {
  // Set in the body because a delegating constructor may have no member initialisers of its own.
  dns_ = dns;
}

// The pool is given tag_ rather than tag, which has been moved from by then. This relies on tag_,
// quiet_ and logger_name_ being declared before pool_. With tag "[A]", tag_ becomes
// "[A][HTTP][Context]".
HttpContext::HttpContext(struct event_base* base, std::string tag, bool quiet,
                         std::string logger_name)
    : base_(base),
      tag_(std::move(tag) + kTag),
      quiet_(quiet),
      logger_name_(std::move(logger_name)),
      pool_(base, tag_, quiet_, logger_name_),
      closer_(base) {
  NLOG(lm::kDebug, "%s CREATE", tag_.c_str());
}

HttpContext::~HttpContext() {
  // The pool's own destructor deletes the pooled connections without a log
  // line each; sessions keep their own reference to the TLS context.
  SSL_CTX_free(ssl_ctx_);
  NLOG(lm::kDebug, "%s DELETE", tag_.c_str());
}

// The context keeps ownership of the returned pointer, so callers must not free it.
SSL_CTX* HttpContext::GetSslContext() {
  if (ssl_ctx_ != nullptr) return ssl_ctx_;
  if (!tls_initialized_) {
    OPENSSL_init_ssl(0, nullptr);
    tls_initialized_ = true;
  }
  SSL_CTX* ctx = SSL_CTX_new(TLS_method());
  if (ctx == nullptr) {
    NLOG(lm::kError, "%s create TLS context failed", tag_.c_str());
    return nullptr;
  }
  SSL_CTX_set_cipher_list(ctx, kCipherList);
  // Client sessions verify servers against the system trust store.
  if (SSL_CTX_set_default_verify_paths(ctx) != 1) {
    // A failed load only warns: the context is still kept and returned, and later calls do not
    // repeat the load.
    NLOG(lm::kWarn, "%s load default trust store failed", tag_.c_str());
  }
  ssl_ctx_ = ctx;
  return ssl_ctx_;
}

std::unique_ptr<HttpConnection> HttpContext::TakeIdleConnection(const ConnectionTarget& target) {
  return pool_.Take(target);
}

void HttpContext::PutConnection(std::unique_ptr<HttpConnection> connection) {
  pool_.Put(std::move(connection));
}

void HttpContext::RemoveConnection(HttpConnection* connection) { pool_.Remove(connection); }

void HttpContext::ClearPool() { pool_.Clear(); }

void HttpContext::SetPrivateKey(const std::vector<uint8_t>& dictionary, const std::string& key,
                                const std::string& iv, int index) {
  private_key_.aes_key = key;
  private_key_.aes_iv = iv;
  private_key_.dictionary = dictionary;
  private_key_.index = index;
  // Key material stays out of the log: index and sizes only.
  NLOG(lm::kInfo, "%s Set key index %d, key length %zu", tag_.c_str(), index, key.size());
  if (!dictionary.empty()) {
    NLOG(lm::kInfo, "%s Set key dict of %zu entries", tag_.c_str(), dictionary.size());
  }
}

}  // namespace zq

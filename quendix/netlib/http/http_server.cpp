/*
 * Owns the connections of a local HTTP server on one event loop and loads the TLS certificates for
 * it. An accepted stream first waits in a receiver; when the receiver reports through OnRequest,
 * the stream moves to a responder, which is lent to the first handler whose pattern matches the
 * path. Waiting receivers can be dropped by age or to make room at the connection limit. Objects
 * that may still be inside their own callback go to the graveyard instead of being deleted on the
 * spot. The certificate functions work on the context's SSL_CTX or on a single SSL.
 */
#include "quendix/netlib/http/http_server.h"

#include <algorithm>

#include <sys/resource.h>

#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>

#include "quendix/netlib/base/string_utils.h"
#include "quendix/netlib/base/time_utils.h"
#include "quendix/netlib/http/http_context.h"
#include "quendix/netlib/http/http_listener.h"
#include "quendix/netlib/http/http_receiver.h"
#include "quendix/netlib/http/http_responder.h"
#include "quendix/netlib/http/http_stream.h"
#include "quendix/netlib/log/logger.h"

namespace zq {

namespace {

constexpr int kStatusBadRequest = 400;
constexpr int kStatusNotFound = 404;
constexpr int kStatusTooLarge = 413;

struct BioDeleter {
  void operator()(BIO* bio) const { BIO_free(bio); }
};
using BioPtr = std::unique_ptr<BIO, BioDeleter>;

// The BIO reads the string in place without copying it, so the text must outlive the BIO.
BioPtr MemBio(const std::string& text) {
  return BioPtr(BIO_new_mem_buf(text.data(), static_cast<int>(text.size())));
}

// PEM_read_bio fails both at the end of the text and on a damaged block; only the "no start line"
// reason means that nothing more follows. It looks at the newest queued error, so it must run
// right after the failed read.
bool IsEndOfPem() {
  unsigned long err = ERR_peek_last_error();
  return ERR_GET_LIB(err) == ERR_LIB_PEM && ERR_GET_REASON(err) == PEM_R_NO_START_LINE;
}

}  // namespace

bool ServerNameMatchesHost(const std::string& name, const std::string& host) {
  if (host.empty() || name.size() < host.size()) return false;
  if (!EndsWithIgnoreCase(name, host)) return false;
  if (name.size() == host.size() || host[0] == '.') return true;
  // A suffix counts only on a label boundary.
  return name[name.size() - host.size() - 1] == '.';
}

// Installs into ctx when it is given, otherwise into ssl. The first certificate in cert_pem is the
// leaf and the ones after it form the chain: with three blocks, two go to the chain and the fourth
// read ends the loop. Steps done before a failure are not rolled back.
int LoadCertificateAndKey(SSL_CTX* ctx, SSL* ssl, const std::string& cert_pem,
                          const std::string& key_pem) {
  if ((ctx == nullptr && ssl == nullptr) || cert_pem.empty() || key_pem.empty()) {
    return kCertMissingInput;
  }
  // Errors left by earlier OpenSSL calls would otherwise mix with the ones examined here.
  ERR_clear_error();
  BioPtr certs = MemBio(cert_pem);
  if (!certs) return kCertUnreadable;
  X509* leaf = PEM_read_bio_X509(certs.get(), nullptr, nullptr, nullptr);
  if (leaf == nullptr) return kCertUnreadable;
  int ok = ctx ? SSL_CTX_use_certificate(ctx, leaf) : SSL_use_certificate(ssl, leaf);
  // The use call took its own reference, so this one is released whether or not it succeeded.
  X509_free(leaf);
  if (ok != 1) return kCertNotInstalled;
  // Without this, loading a second certificate would append its chain to the previous one.
  if (ctx) {
    SSL_CTX_clear_chain_certs(ctx);
  } else {
    SSL_clear_chain_certs(ssl);
  }
  for (;;) {
    X509* extra = PEM_read_bio_X509(certs.get(), nullptr, nullptr, nullptr);
    if (extra == nullptr) {
      if (!IsEndOfPem()) return kCertUnreadable;
      // Reaching the end is expected here; its error must not stay queued for a later SSL call to
      // trip over.
      ERR_clear_error();
      break;
    }
    // add0 takes the reference on success only.
    long added = ctx ? SSL_CTX_add0_chain_cert(ctx, extra) : SSL_add0_chain_cert(ssl, extra);
    if (added != 1) {
      X509_free(extra);
      return kCertNotInstalled;
    }
  }
  BioPtr key_bio = MemBio(key_pem);
  if (!key_bio) return kKeyUnreadable;
  EVP_PKEY* key = PEM_read_bio_PrivateKey(key_bio.get(), nullptr, nullptr, nullptr);
  if (key == nullptr) return kKeyUnreadable;
  // The key comes after the leaf because OpenSSL checks it against the certificate already
  // installed and refuses one that does not belong to it.
  ok = ctx ? SSL_CTX_use_PrivateKey(ctx, key) : SSL_use_PrivateKey(ssl, key);
  EVP_PKEY_free(key);
  return ok == 1 ? kCertOk : kKeyNotInstalled;
}

size_t HttpServer::DefaultMaxConnections() {
  struct rlimit limit;
  if (getrlimit(RLIMIT_NOFILE, &limit) != 0) return kDefaultMaxConnections;
  // An unlimited table still has the kernel's own ceiling per process.
  const rlim_t descriptors = limit.rlim_cur == RLIM_INFINITY ? 1 << 20 : limit.rlim_cur;
  // A third of the descriptor limit, but not below kDefaultMaxConnections: an unlimited table
  // gives 1048576 / 3 = 349525.
  return std::max<size_t>(kDefaultMaxConnections, static_cast<size_t>(descriptors / 3));
}

HttpServer::HttpServer(HttpContext* context, std::string tag, bool quiet)
    : context_(context),
      tag_(std::move(tag) + kTag),
      quiet_(quiet),
      logger_name_(context->logger_name()),
      max_body_bytes_(http::HttpReceiver::kMaxBodyBytes) {
  NLOG(lm::kInfo, "%s CREATE", tag_.c_str());
  graveyard_.Init(context_->event_base());
  request_sweep_.Init(context_->event_base(), [this] { OnRequestSweep(); });
  // Refusals are only counted as they happen and logged as one total, so a flood of connections
  // does not become a flood of log lines.
  turned_away_report_.Init(context_->event_base(), GetSteadyTimeMs, [this](uint64_t count) {
    NLOG(lm::kWarn, "%s connection limit %zu reached: %llu new connections answered 503 in the last second",
         tag_.c_str(), max_connections_, static_cast<unsigned long long>(count));
  });
  evicted_report_.Init(context_->event_base(), GetSteadyTimeMs, [this](uint64_t count) {
    NLOG(lm::kWarn,
         "%s connection limit %zu reached: %llu connections waiting for their request closed for "
         "new ones in the last second",
         tag_.c_str(), max_connections_, static_cast<unsigned long long>(count));
  });
  // Comes last because the listener's callbacks use the timers, reports and graveyard set up
  // above. No port is opened until Listen.
  CreateListener();
}

HttpServer::~HttpServer() {
  Release();
  NLOG(lm::kInfo, "%s DELETE", tag_.c_str());
  certificates_->by_host.clear();
  on_listen_error_ = nullptr;
  handlers_.clear();
}

// The listener goes before the maps so that no new stream arrives while they are emptied, and the
// graveyard is cleared last.
void HttpServer::Release() {
  request_sweep_.Release();
  turned_away_report_.Release();
  evicted_report_.Release();
  listener_.reset();
  responders_.clear();
  receivers_.clear();
  receiver_seqs_.clear();
  graveyard_.Clear();
}

void HttpServer::CreateListener() {
  listener_ = std::make_unique<http::HttpListener>(this, /*ipv4=*/true);
  listener_->SetConnectionCallback(
      [this](std::unique_ptr<http::Stream> stream) { OnNewStream(std::move(stream)); });
  listener_->SetErrorCallback([this](int code) { OnListenError(code); });
  listener_->SetAdmitCallback([this] { return Admit(); });
}

void HttpServer::AddHandler(std::string pattern, Handler handler) {
  handlers_.emplace_back(std::move(pattern), std::move(handler));
}

int HttpServer::Listen(int port, const std::string& ip) {
  if (!listener_) CreateListener();
  return listener_->Listen(port, ip.empty() ? "0.0.0.0" : ip);
}

int HttpServer::port() const { return listener_ ? listener_->port() : 0; }

uint64_t HttpServer::starved_accept_count() const {
  return listener_ ? listener_->starved_accepts() : 0;
}

struct event_base* HttpServer::GetEventBase() const { return context_->event_base(); }

void HttpServer::SetMaxBodyBytes(uint64_t bytes) {
  // The limit can be lowered but not raised above the receiver's own maximum.
  max_body_bytes_ = std::min<uint64_t>(bytes, http::HttpReceiver::kMaxBodyBytes);
}

void HttpServer::SetReuseAddress(bool on) {
  if (listener_) listener_->set_reuse_address(on);
}

void HttpServer::SetReusePort(bool on) {
  if (listener_) listener_->set_reuse_port(on);
}

// A timeout of 0 becomes 1 ms. The running sweep is stopped first because ArmRequestSweep leaves
// an active timer alone, and the old period would stay.
void HttpServer::set_request_timeout_ms(uint64_t ms) {
  request_timeout_ms_ = ms > 0 ? ms : 1;
  request_sweep_.Stop();
  ArmRequestSweep();
}

// Does nothing while the timer runs, so a steady arrival of connections cannot keep pushing the
// next sweep back. The period is a quarter of the timeout held within 10 to 1000 ms: 2000 gives
// 500, 20 gives 10, 30000 gives 1000.
void HttpServer::ArmRequestSweep() {
  if (receivers_.empty() || request_sweep_.IsActive()) return;
  // A few sweeps per timeout: a connection goes at most a quarter late.
  const uint64_t period = std::min<uint64_t>(1000, std::max<uint64_t>(10, request_timeout_ms_ / 4));
  request_sweep_.Start(period, period);
}

// At the limit a new connection is still admitted if some receiver is waiting, since OnNewStream
// will drop that one for it. It is refused only when no receiver is left to give way.
bool HttpServer::Admit() {
  // A connection still waiting for its request can make room (OnNewStream).
  if (connection_count() < max_connections_ || !receivers_.empty()) return true;
  ++turned_away_total_;
  turned_away_report_.Add();
  return false;
}

void HttpServer::OnNewStream(std::unique_ptr<http::Stream> stream) {
  if (connection_count() >= max_connections_) {
    if (receivers_.empty()) {
      // Admit refuses this case first; a listener without it lands here.
      NLOG(lm::kDebug, "%s %zu connections are being answered, close the new one from %s:%d",
           tag_.c_str(), connection_count(), stream->peer_ip().c_str(), stream->peer_port());
      return;  // the stream closes as it goes
    }
    // Connections already being answered are not touched; the one that has waited longest for its
    // request gives way.
    DropReceiver(receivers_.begin()->first, "connection limit");
    ++evicted_total_;
    evicted_report_.Add();
  }
  auto receiver = std::make_unique<http::HttpReceiver>(this, std::move(stream));
  const uint64_t seq = next_receiver_seq_++;
  // The raw pointer is recorded before the next line moves the receiver away. It lets OnRequest
  // find the sequence number from the receiver that calls it.
  receiver_seqs_.emplace(receiver.get(), seq);
  receivers_.emplace(seq, PendingRequest{std::move(receiver), GetSteadyTimeMs()});
  ArmRequestSweep();
}

void HttpServer::OnRequestSweep() {
  const uint64_t now = GetSteadyTimeMs();
  while (!receivers_.empty()) {
    auto oldest = receivers_.begin();
    // Entries are visited in order of arrival, so the first one still within its time ends the
    // pass and the timer keeps running. With a timeout of 2000, one accepted at 1000 stays at 2999
    // and goes at 3000.
    if (now - oldest->second.accepted_ms < request_timeout_ms_) return;
    DropReceiver(oldest->first, "request timeout");
  }
  request_sweep_.Stop();
}

// Both maps lose their entry before the receiver is destroyed, so neither keeps a pointer to it.
// An unknown number is ignored, and `why` serves only the log.
void HttpServer::DropReceiver(uint64_t seq, const char* why) {
  auto it = receivers_.find(seq);
  if (it == receivers_.end()) return;
  std::unique_ptr<http::HttpReceiver> receiver = std::move(it->second.receiver);
  receivers_.erase(it);
  receiver_seqs_.erase(receiver.get());
  std::unique_ptr<http::Stream> stream = receiver->TakeStream();
  if (stream) {
    NLOG(lm::kDebug, "%s close connection from %s:%d: %s", tag_.c_str(),
         stream->peer_ip().c_str(), stream->peer_port(), why);
  }
  // Both go now, without any callback: neither is running.
}

void HttpServer::OnRequest(http::HttpReceiver* receiver, int code) {
  auto seq = receiver_seqs_.find(receiver);
  // A receiver already dropped or already reported is no longer listed, so a second report has no
  // effect.
  if (seq == receiver_seqs_.end()) return;
  auto it = receivers_.find(seq->second);
  receiver_seqs_.erase(seq);
  if (it == receivers_.end()) return;
  std::unique_ptr<http::HttpReceiver> owned = std::move(it->second.receiver);
  receivers_.erase(it);
  // Stream and request are taken out before the receiver is buried, since both are still needed to
  // answer.
  std::unique_ptr<http::Stream> stream = owned->TakeStream();
  http::Request request = std::move(owned->request());
  // The receiver is inside its own data or close callback right now.
  graveyard_.Bury(std::move(owned));

  if (code == http::kRequestBad || code == http::kRequestTooLarge) {
    unsigned status = code == http::kRequestBad ? kStatusBadRequest : kStatusTooLarge;
    NLOG(lm::kInfo, "%s %s %s status code: %u", tag_.c_str(), request.method.c_str(),
         request.path.c_str(), status);
    SendSimpleResponse(std::move(stream), static_cast<int>(status));
    return;
  }
  if (code != http::kRequestComplete) {
    graveyard_.Bury(std::move(stream));  // closed already, inside its close call
    return;
  }
  Handler handler = FindHandler(request.path);
  if (!handler) {
    NLOG(lm::kInfo, "%s %s %s status code: 404", tag_.c_str(), request.method.c_str(),
         request.path.c_str());
    SendSimpleResponse(std::move(stream), kStatusNotFound);
    return;
  }
  auto responder = std::make_unique<http::Responder>(this, std::move(stream));
  http::Responder* borrowed = responder.get();
  // Registered before the handler runs: the handler may finish or close the answer at once, and
  // RemoveResponder must then find it.
  AddResponder(std::move(responder));
  handler(std::move(request), borrowed);
}

// The first match in order of registration wins, so specific patterns must be added before broad
// ones. The handler is returned as a copy and stays valid even if handlers_ changes while it runs;
// an empty one leads to the 404.
HttpServer::Handler HttpServer::FindHandler(const std::string& path) const {
  for (const auto& [pattern, handler] : handlers_) {
    if (WildcardMatch(path, pattern)) return handler;
  }
  return nullptr;
}

// Sends a head with no body; "Connection: close" lets the client take the close as the end. The
// server keeps the responder until its finish check removes it on a later loop turn. The result is
// that of End, not of WriteHead.
int HttpServer::SendSimpleResponse(std::unique_ptr<http::Stream> stream, int status) {
  auto responder = std::make_unique<http::Responder>(this, std::move(stream));
  http::Responder* r = responder.get();
  AddResponder(std::move(responder));
  r->WriteHead(status, HeaderMap{{"Connection", "close"}});
  return r->End();
}

void HttpServer::AddResponder(std::unique_ptr<http::Responder> responder) {
  http::Responder* key = responder.get();
  // Keyed by address, because a responder asks for its own removal by passing `this`.
  responders_.emplace(key, std::move(responder));
}

void HttpServer::RemoveResponder(http::Responder* responder) {
  auto it = responders_.find(responder);
  if (it == responders_.end()) return;
  // Detach comes first so that no callback runs from here on. The responder is then buried, not
  // deleted, because the call often comes from its own Finish or Fail, which are still on the
  // stack. A repeated call finds no entry and returns.
  it->second->Detach();
  graveyard_.Bury(std::move(it->second));
  responders_.erase(it);
}

void HttpServer::OnListenError(int code) {
  NLOG(lm::kError, "%s listen failed: %d, recreate listener.", tag_.c_str(), code);
  // The failing listener is inside its own event callback.
  if (listener_) {
    listener_->Close();
    graveyard_.Bury(std::move(listener_));
  }
  // The replacement exists before the callback runs, so the callback can call Listen again;
  // nothing here does that for it.
  CreateListener();
  if (on_listen_error_) {
    // The copy keeps the function alive if the callback replaces on_listen_error_ while it runs.
    std::function<void(int)> cb = on_listen_error_;
    cb(code);
  }
}

int HttpServer::SetCertificateFiles(const std::string& chain_path, const std::string& key_path) {
  if (chain_path.empty() || key_path.empty()) {
    NLOG(lm::kError, "%s cert file path or key file path is invalid.", tag_.c_str());
    return kCertMissingInput;
  }
  SSL_CTX* ctx = context_->GetSslContext();
  if (ctx == nullptr) return kCertMissingInput;
  // ERR_get_error returns the oldest queued error, so stale ones would be logged in place of the
  // real cause.
  ERR_clear_error();
  if (SSL_CTX_use_certificate_chain_file(ctx, chain_path.c_str()) != 1) {
    unsigned long err = ERR_get_error();
    NLOG(lm::kError, "%s use certificate chain file failed: (%u) %s", tag_.c_str(),
         static_cast<unsigned>(err), ERR_reason_error_string(err));
    return kCertNotInstalled;
  }
  if (SSL_CTX_use_PrivateKey_file(ctx, key_path.c_str(), SSL_FILETYPE_PEM) != 1) {
    unsigned long err = ERR_get_error();
    NLOG(lm::kError, "%s use private key failed: (%u) %s", tag_.c_str(),
         static_cast<unsigned>(err), ERR_reason_error_string(err));
    return kKeyNotInstalled;
  }
  return kCertOk;
}

int HttpServer::SetCertificate(const std::string& cert_pem, const std::string& key_pem) {
  return LoadCertificateAndKey(context_->GetSslContext(), nullptr, cert_pem, key_pem);
}

// The PEM text is stored unparsed, so kCertOk does not mean that the certificate and key are
// usable.
int HttpServer::AddCertificate(const std::string& host, std::string cert_pem,
                               std::string key_pem) {
  SSL_CTX* ctx = context_->GetSslContext();
  ERR_clear_error();
  if (!InstallServerNameCallback(ctx)) {
    unsigned long err = ERR_get_error();
    NLOG(lm::kError, "%s set tlsext servername callback failed: (%u) %s", tag_.c_str(),
         static_cast<unsigned>(err), ERR_reason_error_string(err));
    return kCertTlsCallbackFailed;
  }
  NLOG(lm::kInfo, "%s add extra certificate for %s success.", tag_.c_str(), host.c_str());
  certificates_->by_host.emplace(host, std::make_pair(std::move(cert_pem), std::move(key_pem)));
  return kCertOk;
}

void HttpServer::RemoveCertificate(const std::string& host) {
  if (certificates_->by_host.erase(host) > 0) {
    NLOG(lm::kInfo, "%s delete extra certificate for %s success.", tag_.c_str(), host.c_str());
  } else {
    NLOG(lm::kWarn, "%s extra certificate for %s not found.", tag_.c_str(), host.c_str());
  }
}

}  // namespace zq

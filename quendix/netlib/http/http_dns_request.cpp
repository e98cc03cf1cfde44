/*
 * Runs one HTTP-DNS query from the collected domains to the report. AddDomain arms a zero-delay
 * timer, which fires Send; that builds a new client, posts the domain list and wires the client's
 * callbacks to OnResponse and OnError. A good answer ends in OnResult, while a failure at any step
 * ends in OnError. Both first report the figures and then call the manager as their last act,
 * since the manager retires the query there.
 */
#include "quendix/netlib/http/http_dns_request.h"

#include <cstdio>

#include "quendix/netlib/base/gzip_codec.h"
#include "quendix/netlib/http/http_client.h"
#include "quendix/netlib/http/http_client_config.h"
#include "quendix/netlib/http/http_dns_answer.h"
#include "quendix/netlib/http/url_helpers.h"
#include "quendix/netlib/log/logger.h"
#include "quendix/netlib/log/text_for_log.h"

namespace zq {
namespace {

constexpr int kSourceHttpDns = 2;
// The answer's line shows its start; the kept strings follow one a line.
constexpr size_t kMaxLoggedBodyChars = 1024;

// Host names pass unchanged; any other byte is percent-encoded so that a
// domain cannot add fields to the form body.
std::string FormEncodeDomain(const std::string& domain) {
  // Commas separate domains in the body, so one inside a name must not pass: "a,b" becomes
  // "a%2Cb".
  std::string out;
  // The loop variable is unsigned so that bytes from 0x80 up print as two hex digits; a negative
  // char would be widened to an int with leading FFs and overrun the three characters hex has room
  // for.
  for (unsigned char c : domain) {
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' ||
        c == '-' || c == '_') {
      out += static_cast<char>(c);
    } else {
      char hex[4];
      std::snprintf(hex, sizeof(hex), "%%%02X", c);
      out += hex;
    }
  }
  return out;
}

}  // namespace

// number_ is declared before log_prefix_, which is built from it. The initialisers read the
// manager parameter, so they do not depend on where manager_ is declared.
HttpDnsRequest::HttpDnsRequest(DnsManager* manager, const std::string& tag, bool verbose)
    : number_(manager->NextHttpDnsNumber()),
      manager_(manager),
      logger_name_(manager->logger_name()),
      log_prefix_(tag + "[HttpDnsREQ " + std::to_string(number_) + "]"),
      quiet_(!verbose) {
  start_timer_.Init(manager_->event_base(), [this] { Send(); });
  NLOG(lm::kDebug, "%s CREATE", log_prefix_.c_str());
}

HttpDnsRequest::~HttpDnsRequest() {
  NLOG(lm::kDebug, "%s DELETE", log_prefix_.c_str());
  start_timer_.Stop();
  // Members are destroyed in reverse order, which would take body_ and domains_ before the client.
  // Resetting it here lets it go while all that its callbacks use still exists.
  client_.reset();
}

void HttpDnsRequest::Abandon() {
  // A query that has not been sent yet has no client, and nothing needs closing.
  if (client_) client_->SetForbidReuse(true);
}

bool HttpDnsRequest::CanAddDomain(const std::string& domain) const {
  // After the connection is made the request may be on its way, so a further domain would miss it.
  // Before that, the client can still be replaced by one that posts the longer list.
  if (client_ && client_->status() >= AsyncClient::kConnected) return false;
  return domains_.count(domain) == 0;
}

void HttpDnsRequest::AddDomain(int32_t resolver_number, const std::string& domain,
                               int32_t ip_type) {
  domains_.emplace(domain, std::make_pair(resolver_number, ip_type));
  NLOG(lm::kDebug, "%s will resolve %zu domain, ip type %d", log_prefix_.c_str(),
       domains_.size(), ip_type);
  // A zero delay lets the other domains of this loop turn join before Send runs; while the timer
  // is active, further calls only extend the list.
  if (!start_timer_.IsActive()) start_timer_.Start(0);
}

void HttpDnsRequest::Send() {
  const AsyncClientConfig* config = manager_->http_dns_config();
  HttpContext* context = manager_->http_context();
  if (config == nullptr || context == nullptr) {
    OnError(0);
    return;
  }
  // Replaces the client of an earlier send, if there is one; the new post carries all the domains
  // again.
  client_ = std::make_unique<AsyncClient>(context, log_prefix_, quiet_);
  client_->SetConfig(*config);
  // Any setting other than 0 or 1 counts as both families, so a value of 5 becomes 2.
  server_ip_type_ = config->dns_ip_type == 1 ? 1 : (config->dns_ip_type == 0 ? 0 : 2);
  if (config->enable_compress) client_->SetHeader("Content-Compress", "gzip");
  client_->OnErrorCallback = [this](int code) { OnError(code); };
  client_->OnDoneCallback = [this] { OnResponse(); };
  body_.clear();
  client_->OnBodyCallback = [this](const char* data, size_t size) {
    // Checked before the append, so body_ never grows beyond the limit: exactly 1048576 bytes pass
    // and one more fails the query.
    if (body_.size() + size > kMaxBodyBytes) {
      NLOG(lm::kError, "%s http dns error, body over %zu bytes", log_prefix_.c_str(),
           kMaxBodyBytes);
      // Frees the client whose callback is running and retires the query, so only the return value
      // may follow.
      OnError(0);
      return 1;
    }
    body_.append(data, size);
    return 0;
  };
  client_->use_http_dns = false;  // the service's own name goes to the system resolver
  // A query must end: without a perform time-out of its own it gets one.
  if (client_->perform_timeout_ms == 0) client_->perform_timeout_ms = kDefaultTimeoutMs;
  client_->SetHeader("Content-Type", "application/x-www-form-urlencoded");

  // The number is appended to the URL below; behind a "#" it would belong to the fragment, which
  // is not sent to a server.
  std::string url = WithoutFragment(config->http_dns_url);
  server_host_ = GetHostFromUrl(url);
  // The service's addresses are cached under its bare name, so "svc:8080" is stored as "svc".
  size_t colon = server_host_.rfind(':');
  if (colon != std::string::npos) server_host_.erase(colon);

  std::string body = "domain=";
  bool first = true;
  for (const auto& entry : domains_) {
    if (!first) body += ",";
    body += FormEncodeDomain(entry.first);
    first = false;
  }
  NLOG(lm::kDebug, "%s http dns resolve %s", log_prefix_.c_str(), body.c_str());
  // Joins an existing query string if there is one: for query 7, "/d" becomes "/d?httpdns=7" and
  // "/d?a=1" becomes "/d?a=1&httpdns=7".
  url += (url.find('?') == std::string::npos ? "?httpdns=" : "&httpdns=") +
         std::to_string(number_);
  int rc = client_->Post(url, std::move(body));
  if (rc != 0) {
    NLOG(lm::kError, "%s http dns error, post fail %d", log_prefix_.c_str(), rc);
    OnError(0);
  }
}

void HttpDnsRequest::OnResponse() {
  const HttpResponse& response = client_->response();
  if (response.status != 200) {
    NLOG(lm::kError, "%s http dns error, non-200 status code: %d", log_prefix_.c_str(),
         static_cast<int>(response.status));
    OnError(0);
    return;
  }
  std::string body = std::move(body_);
  auto mark = response.headers.find("Content-Compress");
  if (mark != response.headers.end() && mark->second == "gzip") {
    std::string plain;
    // The check on arriving bytes bounds only the compressed size, so the limit is given again for
    // the unpacked text.
    auto result = GzipDecompress(plain, body.data(), body.size(), kMaxBodyBytes);
    if (result.first != kGzipOk) {
      NLOG(lm::kError, "%s http dns error, decompress fail: %d", log_prefix_.c_str(),
           result.first);
      OnError(0);
      return;
    }
    body = std::move(plain);
  }
  // The service's text: masked, escaped and bounded; the listed strings
  // follow one a line, as many as are kept.
  NLOG(lm::kDebug, "%s http dns return body %s", log_prefix_.c_str(),
       lm::TextForLog(body, kMaxLoggedBodyChars).c_str());
  // The parser needs just the ip type of each domain; the resolver number, first in the pair, is
  // left out.
  std::map<std::string, int32_t> types;
  for (const auto& entry : domains_) types.emplace(entry.first, entry.second.second);
  HttpDnsAnswerResult parsed = ParseHttpDnsAnswer(body, types, server_ip_type_);
  switch (parsed.code) {
    case kHttpDnsAnswerOk:
      break;
    case kHttpDnsAnswerBadJson:
      NLOG(lm::kError, "%s http dns error, parse json fail: %s", log_prefix_.c_str(),
           lm::TextForLog(body, kMaxLoggedBodyChars).c_str());
      OnError(0);
      return;
    case kHttpDnsAnswerBadCode:
      NLOG(lm::kError, "%s http dns error, json return code error", log_prefix_.c_str());
      OnError(0);
      return;
    // Covers kHttpDnsAnswerNoData, the one code without a case of its own.
    default:
      NLOG(lm::kError, "%s http dns error, json no data", log_prefix_.c_str());
      OnError(0);
      return;
  }
  // Every string the service listed, kept or not; the body line above shows
  // the same text already.
  for (const auto& entry : parsed.listed) {
    NLOG(lm::kDebug, "%s resolve domain: %s", log_prefix_.c_str(),
         lm::TextForLog(entry.first).c_str());
    for (const std::string& ip : entry.second) {
      NLOG(lm::kDebug, "%s resolve ip: %s", log_prefix_.c_str(), lm::TextForLog(ip).c_str());
    }
  }
  for (const std::string& ip : parsed.server_listed) {
    NLOG(lm::kDebug, "%s resolve dns ip: %s", log_prefix_.c_str(), lm::TextForLog(ip).c_str());
  }
  // An answer with no usable service address leaves the cached ones alone. This does not affect
  // the result for the domains.
  if (!parsed.server_ips.empty()) {
    manager_->ClearCache(server_host_, "");
    manager_->UpdateCache(server_host_, parsed.server_ips, server_ip_type_, kSourceHttpDns);
  }
  OnResult(parsed.answer);
}

void HttpDnsRequest::Report(int32_t result, int client_error, int32_t resolved) {
  HttpDnsQueryFacts facts;
  bool first = true;
  for (const auto& entry : domains_) {
    if (!first) facts.domains += ",";
    facts.domains += entry.first;
    first = false;
  }
  facts.result = result;
  facts.client_error = client_error;
  facts.resolved = resolved;
  // There is no client when Send fails for lack of a config or context on the first try; those
  // figures then keep their defaults.
  if (client_) {
    facts.address = client_->target().address.ip;
    facts.status = static_cast<int32_t>(client_->response().status);
    const AsyncClientTimings& t = client_->timings();
    facts.total_ms = t.total_ms;
    facts.resolve_ms = t.resolve_ms;
    facts.connect_ms = t.connect_ms;
    facts.request_ms = t.request_ms;
  }
  manager_->ReportHttpDns(facts);
}

void HttpDnsRequest::OnError(int code) {
  if (code != 0) {
    NLOG(lm::kError, "%s http dns error, client error %d", log_prefix_.c_str(), code);
  }
  // Must come before the reset, as Report reads the address, status and timings from the client.
  // Code 0 marks failures found by this class, which are reported as a bad answer, a refused post
  // included.
  Report(code != 0 ? HttpDnsQueryFacts::kClientFailed : HttpDnsQueryFacts::kBadAnswer, code, 0);
  client_.reset();  // may run inside the client's own callback, which it allows
  manager_->OnHttpDnsError(this, domains_, log_prefix_, quiet_);
}

void HttpDnsRequest::OnResult(const HttpDnsAnswer& answer) {
  int32_t resolved = 0;
  // Counts domains with at least one address, not addresses: one domain with three and another
  // with none give 1. An answer without any is still reported as answered.
  for (const auto& entry : answer) resolved += entry.second.second.empty() ? 0 : 1;
  Report(HttpDnsQueryFacts::kAnswered, 0, resolved);
  manager_->OnHttpDnsResult(answer, this);
}

}  // namespace zq

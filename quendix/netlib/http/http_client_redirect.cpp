// AsyncClient: the redirects it follows and the credentials that stay with
// their origin.
#include "quendix/netlib/http/http_client.h"

#include <string>
#include <utility>

#include "quendix/netlib/base/string_utils.h"
#include "quendix/netlib/http/http_connection.h"
#include "quendix/netlib/http/http_context.h"
#include "quendix/netlib/http/http_target.h"
#include "quendix/netlib/http/redirect_location.h"
#include "quendix/netlib/log/logger.h"
#include "quendix/netlib/log/url_for_log.h"

namespace zq {
namespace {

// The player's credentials with its origin; they never go to another one.
constexpr const char* kCredentialHeaders[] = {"Authorization", "Cookie", "Proxy-Authorization"};

// Scheme, host and port compared whole; a URL that does not parse is another
// origin.
bool SameOrigin(const HttpTarget& from, const std::string& url) {
  HttpTarget to;
  HttpRequest unused;
  if (ParseRequestUrl(url, &to, &unused) != 0) return false;
  return from.schema == to.schema && EqualsIgnoreCase(from.host, to.host) && from.port == to.port;
}

}  // namespace

std::string AsyncClient::PrepareUrl(const std::string& url) {
  if (url != last_url_) {
    redirect_url_.clear();
    redirect_count_ = 0;
    redirect_time_ms_ = 0;
    first_resolve_ms_ = first_connect_ms_ = first_response_byte_ms_ = 0;
    last_url_ = url;
    return url;
  }
  if (!redirect_url_.empty()) {
    first_resolve_ms_ = first_connect_ms_ = first_response_byte_ms_ = 0;
    HttpTarget asked;
    HttpRequest unused;
    if (ParseRequestUrl(url, &asked, &unused) != 0 || !SameOrigin(asked, redirect_url_)) {
      DropCredentials();
    }
    return redirect_url_;
  }
  return url;
}

void AsyncClient::DropCredentials() {
  for (const char* name : kCredentialHeaders) {
    if (request_.headers.erase(name) != 0) {
      NLOG(lm::kDebug, "%s '%s' not sent: the redirect left its origin", tag_.c_str(), name);
    }
  }
}

bool AsyncClient::IsRedirectStatus(uint32_t status) {
  return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

bool AsyncClient::FollowsRedirect(uint32_t status) const {
  if (status == 301 || status == 302) return true;
  // 307 and 308 keep the method and its body: only a request without one
  // is repeated at the new place.
  return (status == 307 || status == 308) &&
         (request_.method == "GET" || request_.method == "HEAD");
}

int AsyncClient::Redirect(const std::string& location, bool body_complete) {
  if (!location.empty() && !LocationHasSchema(location)) {
    // A reference without a schema (a path, "../x", "x", "//host/x") resolves
    // against the URL just asked.
    redirect_url_ = RedirectLocationUrl(target_, request_.target, location);
    NLOG(lm::kDebug, "%s redirect url is path, convert it to '%s'", tag_.c_str(),
         lm::UrlForLog(redirect_url_).c_str());
  } else {
    redirect_url_ = location;
    NLOG(lm::kDebug, "%s redirect to '%s'", tag_.c_str(), lm::UrlForLog(redirect_url_).c_str());
  }
  // Credentials stay with the origin they were given for: a hop to another
  // scheme, host or port (https to http included) goes without them, and
  // so does every hop after it.
  if (!SameOrigin(target_, redirect_url_)) DropCredentials();
  candidates_.clear();
  external_ips_.clear();
  external_ips_from_url_ = false;
  if (connection_) {
    bool keep = body_complete && response_.keep_alive && !close_after_ && !forbid_reuse_ &&
                !EqualsIgnoreCase(HeaderValue(request_.headers, "Connection"), "close") &&
                !connection_->HasUnreadInput();
    if (keep) {
      context_->PutConnection(std::move(connection_));
    } else {
      DeleteConnection();
    }
  }
  response_.Reset();
  read_to_close_ = false;
  close_after_ = false;
  ++redirect_count_;
  redirect_time_ms_ += timings_.connect_ms + timings_.resolve_ms + timings_.first_response_byte_ms;
  if (redirect_count_ == 1) {
    first_resolve_ms_ = timings_.resolve_ms;
    first_connect_ms_ = timings_.connect_ms;
    first_response_byte_ms_ = timings_.first_response_byte_ms;
  }
  // A POST answered by 301/302 is repeated as a GET without a body, as
  // browsers do; resending the body elsewhere is not what the server asked.
  // (307 and 308 are followed only for GET and HEAD, which stay as they are.)
  std::string method = request_.method == "POST" ? "GET" : request_.method;
  status_ = kDone;
  int rc = Perform(method, redirect_url_, std::string());
  if (rc == 0) return kClientMovedOn;
  NLOG(lm::kError, "%s perform redirect request failed: %d", tag_.c_str(), rc);
  Finish(rc);
  return kClientMovedOn;
}

}  // namespace zq

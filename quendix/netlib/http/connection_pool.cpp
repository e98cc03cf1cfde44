/*
 * Keeps idle HTTP connections for reuse by endpoint. Put installs handlers that drop a connection
 * as soon as it receives data or fails while idle, and Take hands a live match back to a caller.
 * Removal from inside such a handler goes through the graveyard, which frees the connection on a
 * later loop turn, while eviction, expiry and Clear destroy it directly.
 */
#include "quendix/netlib/http/connection_pool.h"

#include <algorithm>

#include "quendix/netlib/base/time_utils.h"
#include "quendix/netlib/http/connection_target.h"
#include "quendix/netlib/http/http_connection.h"
#include "quendix/netlib/log/logger.h"

namespace zq {

ConnectionPool::ConnectionPool(struct event_base* base, std::string tag, bool quiet,
                               std::string logger_name)
    : tag_(std::move(tag)), quiet_(quiet), logger_name_(std::move(logger_name)) {
  graveyard_.Init(base);
}

ConnectionPool::~ConnectionPool() {
  graveyard_.Clear();
  idle_.clear();
}

// Returns the first live match in insertion order and destroys expired matches on the way. Expired
// connections to other endpoints stay. A now_ms of 0 means the current steady time.
std::unique_ptr<HttpConnection> ConnectionPool::Take(const ConnectionTarget& target,
                                                     uint64_t now_ms) {
  if (now_ms == 0) now_ms = GetSteadyTimeMs();
  for (auto it = idle_.begin(); it != idle_.end();) {
    if (!(*it)->target().SameEndpoint(target)) {
      ++it;
      continue;
    }
    std::unique_ptr<HttpConnection> connection = std::move(*it);
    it = idle_.erase(it);
    if (!connection->IsExpired(now_ms)) return connection;
    NLOG(lm::kDebug, "%s connection '%s' expired, delete it.", tag_.c_str(),
         connection->name().c_str());
  }
  return nullptr;
}

// Does not look at expiry, so Take may still return null after this says true.
bool ConnectionPool::HasMatch(const ConnectionTarget& target) const {
  for (const auto& connection : idle_) {
    if (connection->target().SameEndpoint(target)) return true;
  }
  return false;
}

// idle_ must not be empty, or end() would be erased. On equal times the earlier entry goes.
void ConnectionPool::EvictOldest() {
  auto oldest = idle_.begin();
  for (auto it = idle_.begin(); it != idle_.end(); ++it) {
    if ((*it)->idle_since_ms() < (*oldest)->idle_since_ms()) oldest = it;
  }
  idle_.erase(oldest);
}

void ConnectionPool::Put(std::unique_ptr<HttpConnection> connection) {
  if (!connection) return;
  // With max_idle_ 0 the empty check still lets one connection in. One entry is evicted per call,
  // so a pool already above the limit keeps its size.
  if (!idle_.empty() && idle_.size() >= max_idle_) {
    NLOG(lm::kDebug, "%s connection count in pool is %zu (>=%zu), close oldest one.", tag_.c_str(),
         idle_.size(), max_idle_);
    EvictOldest();
  }
  HttpConnection* conn = connection.get();
  // Drops the previous user's handlers, which could otherwise fire while the connection is idle.
  conn->SetOnConnected(nullptr);
  conn->SetOnSent(nullptr);
  conn->SetReadTarget(nullptr);
  conn->SetOnData([this, conn](const char*, size_t) {
    NLOG(lm::kDebug, "%s connection '%s' received data, remove it from pool.", tag_.c_str(),
         conn->name().c_str());
    // This runs inside the connection's own callback, so Remove must not free it on the spot.
    Remove(conn);
    return kRemovedFromPool;
  });
  conn->SetOnError([this, conn](int code) {
    NLOG(lm::kDebug, "%s connection '%s' on error: %d, remove it from pool.", tag_.c_str(),
         conn->name().c_str(), code);
    Remove(conn);
  });
  conn->Detach();
  idle_.push_back(std::move(connection));
}

void ConnectionPool::Remove(HttpConnection* connection) {
  auto it = std::find_if(idle_.begin(), idle_.end(),
                         [connection](const std::unique_ptr<HttpConnection>& c) {
                           return c.get() == connection;
                         });
  if (it == idle_.end()) return;
  // No further reads until it is deleted on the next turn.
  connection->PauseRead();
  // The move leaves a null entry in idle_, which the erase takes out before anything can walk over
  // it.
  graveyard_.Bury(std::move(*it));
  idle_.erase(it);
}

void ConnectionPool::Clear() {
  for (const auto& connection : idle_) {
    NLOG(lm::kDebug, "%s clear connection '%s' from pool.", tag_.c_str(), connection->name().c_str());
  }
  // Destroys the idle connections at once; those already buried are left to the graveyard.
  idle_.clear();
}

bool ConnectionPool::Contains(const HttpConnection* connection) const {
  for (const auto& c : idle_) {
    if (c.get() == connection) return true;
  }
  return false;
}

}  // namespace zq

#ifndef QUENDIX_NETLIB_HTTP_CONNECTION_POOL_H_
#define QUENDIX_NETLIB_HTTP_CONNECTION_POOL_H_

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "quendix/netlib/event/graveyard.h"

struct event_base;

namespace zq {

class HttpConnection;
struct ConnectionTarget;

// The idle keep-alive client connections of one loop, for all hosts together.
// Owned by the loop's HttpContext; owns every connection it holds. While a
// connection idles here its socket events stay on, so any byte, close or
// error from the server removes it.
class ConnectionPool {
 public:
  static constexpr size_t kDefaultMaxIdle = 5;
  // What the pool's data handler returns: the connection is gone.
  static constexpr int kRemovedFromPool = 30;

  // base: the loop, not owned; tag, quiet and logger name: the context's.
  ConnectionPool(struct event_base* base, std::string tag, bool quiet, std::string logger_name);
  // Deletes every held connection; no handler runs.
  ~ConnectionPool();
  ConnectionPool(const ConnectionPool&) = delete;
  ConnectionPool& operator=(const ConnectionPool&) = delete;

  // The first idle connection for the same schema, host, port and bind
  // address, or null. Matching connections that expired (against now_ms, 0
  // reads the steady clock) are deleted on the way.
  std::unique_ptr<HttpConnection> Take(const ConnectionTarget& target, uint64_t now_ms = 0);
  // Takes over an idle connection, evicting the longest idle one first when
  // the pool is full, whatever host it belongs to.
  void Put(std::unique_ptr<HttpConnection> connection);
  // Drops the connection from the pool; it is deleted on the next loop turn,
  // since this runs from inside the connection's own handlers.
  void Remove(HttpConnection* connection);
  // Deletes every held connection now.
  void Clear();

  size_t size() const { return idle_.size(); }
  bool Contains(const HttpConnection* connection) const;
  // Whether Take could hand out a connection for the target (expired
  // matches count: nothing is deleted here).
  bool HasMatch(const ConnectionTarget& target) const;
  size_t max_idle() const { return max_idle_; }
  void set_max_idle(size_t count) { max_idle_ = count; }

 private:
  void EvictOldest();

  std::string tag_;
  bool quiet_;
  std::string logger_name_;
  size_t max_idle_ = kDefaultMaxIdle;
  // Insertion order: the lookup order and the tie-break among equally old
  // connections.
  std::vector<std::unique_ptr<HttpConnection>> idle_;
  // Removed from inside their handlers; freed on the next turn.
  Graveyard graveyard_;
};

}  // namespace zq

#endif  // QUENDIX_NETLIB_HTTP_CONNECTION_POOL_H_

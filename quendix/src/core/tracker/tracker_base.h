#ifndef QUENDIX_SRC_CORE_TRACKER_TRACKER_BASE_H_
#define QUENDIX_SRC_CORE_TRACKER_TRACKER_BASE_H_

#include <cstddef>
#include <cstdint>
#include <exception>
#include <functional>
#include <memory>
#include <string>
#include <utility>

#include "quendix/netlib/event/event_timer.h"
#include "quendix/src/core/tracker/client_info.h"
#include "quendix/src/core/base/body_packer.h"

namespace zq {

class AsyncClient;
class StatsTrackerResult;
class TrackerManager;

// One tracker query at a time: a JSON POST, optionally gzip-compressed then
// AES-encrypted, the reply checked and decoded, transport failures mapped to
// result codes, and one "tr" statistics record per query. Owned by one task;
// network thread only. The result callback may destroy the tracker.
class TrackerBase {
 public:
  // Replies and inflated replies beyond this are refused (-31).
  static constexpr size_t kMaxReplyBytes = 4u << 20;

  TrackerBase(TrackerManager* manager, const std::string& owner_tag, const std::string& kind);
  virtual ~TrackerBase();
  TrackerBase(const TrackerBase&) = delete;
  TrackerBase& operator=(const TrackerBase&) = delete;

  // -5 while a query is in flight (its body being packed included), else 0;
  // the outcome comes later through result_callback_, never from inside
  // Request.
  int32_t Request();
  // Completes and submits the pending record with the usable peer counts.
  void SetValidPeerCount(size_t ipv4_count, size_t ipv6_count);

  const std::string& tag() const { return tag_; }
  bool in_flight() const;

  std::function<void(int32_t code)> result_callback_;
  TrackerPlayerInfo player_info_;
  uint64_t report_file_size_ = 0;
  uint64_t bitrate_ = 0;
  int32_t last_result_detail_ = 0;
  // Sees each record just before it goes to the report manager, the one
  // submitted by the destructor included (tests).
  std::function<void(const StatsTrackerResult&)> stats_observer_;

  // Maps an HTTP client error to a result code; 0 (no error given) is -7.
  static int32_t MapClientError(int32_t client_code);

 protected:
  virtual std::string GetRequestUrl() = 0;
  virtual const std::string& GetResourceId() = 0;
  virtual int32_t GetPeerCount() = 0;
  virtual std::string BuildRequest() = 0;
  virtual std::pair<int32_t, int32_t> ParseResponse(const std::string& body) = 0;
  virtual std::string GetInfoJson() { return std::string(); }

  TrackerManager* manager_;  // not owned; the Context's
  std::string tag_;
  int32_t request_ppc_ = -1;  // the record's request ppc; 0 forces the record

 private:
  void SendRequest();
  // Sends the packed body with the headers that say what was done to it.
  // May delete this.
  void SendPacked(PackedBody packed);
  // The log lines and headers of a packed body; throws what the packing threw.
  void ApplyPacked(PackedBody* packed);
  // May delete this.
  void PostBody(const std::string& url, std::string body);
  // The request when its lookup will answer empty: the body waits for an
  // address. May delete this.
  void PostBeforePacking(const std::string& url, std::string body, const PackSteps& steps);
  void OnException(const std::exception& e);
  void OnResponse();
  void OnError(int32_t client_code);
  void OnResult(int32_t code, int32_t detail);
  void FillFromClient();
  void SubmitStats();

  EventTimer request_timer_;
  std::unique_ptr<StatsTrackerResult> stats_;
  std::unique_ptr<AsyncClient> client_;
  // The request body on a worker, compressed and encrypted there; cancelled
  // when this goes first. Non-null until its result is back.
  std::shared_ptr<BodyPacker::Job> pack_job_;
  std::string body_;        // the reply body, bounded
  bool body_overflow_ = false;
  std::string domain_;
  std::string resource_id_;
  bool scheduled_ = false;  // request_timer_ armed, not yet run
};

}  // namespace zq

#endif  // QUENDIX_SRC_CORE_TRACKER_TRACKER_BASE_H_

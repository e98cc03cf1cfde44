#ifndef QUENDIX_SRC_CORE_REPORT_REPORT_WORKER_H_
#define QUENDIX_SRC_CORE_REPORT_REPORT_WORKER_H_

#include <cstdint>
#include <memory>
#include <string>

#include "quendix/netlib/event/event_timer.h"
#include "quendix/netlib/event/weak_ref.h"
#include "quendix/src/core/base/body_packer.h"

namespace zq {

class AsyncClient;
class ReportManager;

// One upload of one body: compresses and encrypts it as configured (on a
// worker thread unless none takes the job), POSTs it to the report URL (or
// an edge node) and tells its manager how it ended.
// Owned by the ReportManager, which deletes it in OnWorkerDone; it never
// deletes itself. Network thread only.
class ReportWorker {
 public:
  // manager: not owned; owns this.
  explicit ReportWorker(ReportManager* manager);
  // Abandons a packing or request in flight without any callback.
  ~ReportWorker();
  ReportWorker(const ReportWorker&) = delete;
  ReportWorker& operator=(const ReportWorker&) = delete;

  // Stores the body and runs the upload on the next loop turn, after the
  // caller has registered the worker.
  void Report(int fail_count, std::string body);
  // First failure time of a re-sent body; 0 is ignored.
  void SetTime(uint64_t time);

  // May delete this (the manager deletes the worker when it fails here).
  void Run();
  // Client callbacks. May delete this.
  void OnError(int code);
  void OnResponse();

  const std::string& tag() const { return tag_; }
  const std::string& body() const { return body_; }
  std::string TakeBody() { return std::move(body_); }
  int fail_count() const { return fail_count_; }
  uint64_t time() const { return time_; }
  bool use_edge() const { return use_edge_; }
  void set_use_edge(bool use_edge) { use_edge_ = use_edge; }
  const std::string& request_url() const { return request_url_; }

 private:
  // Runs the upload; returns after the manager was told of a failure (this
  // is then gone) or once the packing or the request is in flight.
  void Start();
  // The packed body's turn on the loop. May delete this.
  void OnPacked(PackedBody packed);
  // Logs what packing did and POSTs the body, as Start.
  void Send(PackedBody packed);
  // May delete this.
  void Fail();

  std::string tag_;         // "[Reporter][n]"
  ReportManager* manager_;  // not owned; owns this
  std::unique_ptr<AsyncClient> client_;
  std::shared_ptr<BodyPacker::Job> pack_job_;  // the body on a worker; cancelled with this
  std::string body_;  // as handed over; never compressed or encrypted in place
  int fail_count_ = 0;
  EventTimer timer_;
  uint64_t time_ = 0;
  bool use_edge_ = true;
  std::string request_url_;
  // Last member: expires first, so callbacks can tell that this is gone.
  WeakOwner weak_;
};

}  // namespace zq

#endif  // QUENDIX_SRC_CORE_REPORT_REPORT_WORKER_H_

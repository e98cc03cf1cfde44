#ifndef QUENDIX_SRC_CORE_BASE_BODY_PACKER_H_
#define QUENDIX_SRC_CORE_BASE_BODY_PACKER_H_

#include <atomic>
#include <functional>
#include <memory>
#include <string>

#include "quendix/netlib/event/weak_ref.h"

struct event_base;

namespace zq {

class AesCbc;
class EventAsync;

// What a request body goes through, read from the settings on the loop
// thread so a worker never reads them.
struct PackSteps {
  bool compress = false;
  std::shared_ptr<const AesCbc> cipher;  // null: encryption off
};

// A request body after gzip, then AES-CBC. What each step did travels with
// it, so the loop logs it as if it had packed the body itself.
struct PackedBody {
  enum class Step { kOff, kApplied, kFailed };
  std::string body;  // a failed step leaves it as the step found it
  Step compress = Step::kOff;
  int compress_code = 0;      // GzipResult of a failed compression
  std::string compress_text;  // its message
  Step encrypt = Step::kOff;
  bool threw = false;  // packing threw (out of memory); body is not usable
  std::string what;    // the exception's text
};

// Packs request bodies (tracker requests, report uploads) on a pool of
// worker threads and hands each back on the loop: a small body's deflate
// costs more network-thread time than the rest of a proxied request. Owned
// by the manager whose requests it packs; loop thread only. Destroying it
// never waits: a job still running finds nobody to wake and drops its body.
class BodyPacker {
 public:
  using PackFn = std::function<PackedBody(std::string body, const PackSteps& steps)>;
  using Done = std::function<void(PackedBody)>;

  // One body on its way through a worker. Its requester holds it to cancel it.
  class Job {
   public:
    // Loop thread: `done` never runs after this, and a worker that has not
    // begun the job skips it.
    void Cancel();

   private:
    friend class BodyPacker;
    // Set on the loop before the job is posted; read by the worker.
    std::string body_;
    PackSteps steps_;
    PackFn pack_;
    // Written by the worker before it hands the job back under the
    // packer's mutex; read on the loop after.
    PackedBody packed_;
    std::atomic<bool> cancelled_{false};
    Done done_;  // loop thread only
  };

  // Gzip (default level, as GzipCompress) then AES-CBC, as `steps` say.
  // Pure; any thread.
  static PackedBody Pack(std::string body, const PackSteps& steps);

  // base: the loop, not owned; outlives this. Without a usable base every
  // Start returns null. pool_name: the worker pool's thread name (15 bytes
  // at most), a literal.
  BodyPacker(struct event_base* base, const char* pool_name);
  ~BodyPacker();
  BodyPacker(const BodyPacker&) = delete;
  BodyPacker& operator=(const BodyPacker&) = delete;

  // Runs pack(body, steps) on a worker thread; `done` gets the result on the
  // loop later, unless the job is cancelled or this is destroyed first. May
  // delete its caller. Takes `body` only when it returns a job; null when no
  // worker can take it, and the caller packs inline.
  std::shared_ptr<Job> Start(std::string& body, const PackSteps& steps, PackFn pack, Done done);

 private:
  struct Shared;

  // Worker thread.
  static void Run(const std::shared_ptr<Shared>& shared, std::shared_ptr<Job> job);
  // Loop thread: hands every finished job to its callback.
  void OnWake();

  const char* pool_name_;
  std::shared_ptr<Shared> shared_;  // with every job posted
  std::unique_ptr<EventAsync> wakeup_;  // null when it could not be made
  // Last member: expires first, so a callback can tell that this is gone.
  WeakOwner weak_;
};

// A manager's packer, made at its first body worth a worker, with the
// function both roads pack with. Loop thread only, except `pack_fn`.
class LazyBodyPacker {
 public:
  // base and pool_name: as BodyPacker's; a null base sends every body to
  // PackNow.
  LazyBodyPacker(struct event_base* base, const char* pool_name)
      : base_(base), pool_name_(pool_name) {}

  // Packs `body` on a worker; `done` gets it on the loop later unless the
  // job is cancelled first. May delete its caller. Null when there is
  // nothing worth a worker (both steps off), no loop or no worker takes the
  // job: `body` is left for PackNow.
  std::shared_ptr<BodyPacker::Job> Start(std::string& body, const PackSteps& steps,
                                         BodyPacker::Done done);
  PackedBody PackNow(std::string body, const PackSteps& steps) const {
    return pack_fn(std::move(body), steps);
  }

  // Packs on either road; must be safe on any thread. Tests wrap it to see
  // where it runs or to hold it there.
  BodyPacker::PackFn pack_fn = &BodyPacker::Pack;

 private:
  struct event_base* base_;
  const char* pool_name_;
  std::unique_ptr<BodyPacker> packer_;  // outlives its requesters' jobs, which they cancel
};

}  // namespace zq

#endif  // QUENDIX_SRC_CORE_BASE_BODY_PACKER_H_

/*
 * Carries a body from the loop to a pool worker and back: Start moves it into a job and posts it,
 * Run packs it and queues the job under the shared mutex, and the wakeup event makes OnWake
 * deliver the result on the loop. A worker holds the shared state, not the packer, and checks the
 * wakeup pointer under the mutex before using it. LazyBodyPacker creates the packer when a body
 * first needs one.
 */
#include "quendix/src/core/base/body_packer.h"

#include <exception>
#include <mutex>
#include <utility>
#include <vector>

#include "quendix/netlib/base/aes_cbc.h"
#include "quendix/netlib/base/gzip_codec.h"
#include "quendix/netlib/base/worker_threads.h"
#include "quendix/netlib/event/event_async.h"

namespace zq {

// What the packer and its posted jobs share; whoever lets go last frees it,
// so the packer may die before a job ends.
struct BodyPacker::Shared {
  std::mutex mutex;
  EventAsync* wakeup = nullptr;  // guarded; null once the packer is gone
  std::vector<std::shared_ptr<Job>> finished;  // guarded
};

void BodyPacker::Job::Cancel() {
  cancelled_.store(true);
  done_ = nullptr;
}

PackedBody BodyPacker::Pack(std::string body, const PackSteps& steps) {
  PackedBody packed;
  if (steps.compress) {
    std::string out;
    auto [code, text] = GzipCompress(out, body.data(), body.size());
    if (code == kGzipOk) {
      body.swap(out);
      packed.compress = PackedBody::Step::kApplied;
    } else {
      packed.compress = PackedBody::Step::kFailed;
      packed.compress_code = code;
      packed.compress_text = std::move(text);
    }
  }
  if (steps.cipher) {
    // Encrypt gets a copy, so if it fails body still holds its input: the gzip output when
    // compression was applied, else the original bytes.
    auto [ok, out] = steps.cipher->Encrypt(std::string(body));
    if (ok) {
      body.swap(out);
      packed.encrypt = PackedBody::Step::kApplied;
    } else {
      packed.encrypt = PackedBody::Step::kFailed;
    }
  }
  packed.body = std::move(body);
  return packed;
}

BodyPacker::BodyPacker(struct event_base* base, const char* pool_name)
    : pool_name_(pool_name), shared_(std::make_shared<Shared>()) {
  auto wakeup = std::make_unique<EventAsync>();
  if (wakeup->Init(base, [this] { OnWake(); }) != 0) return;
  wakeup_ = std::move(wakeup);
  shared_->wakeup = wakeup_.get();
}

BodyPacker::~BodyPacker() {
  std::vector<std::shared_ptr<Job>> dropped;
  {
    std::lock_guard<std::mutex> lock(shared_->mutex);
    // Must come before the event is freed below: Run activates it only under this mutex and after
    // a null check, so no worker can reach a freed event.
    shared_->wakeup = nullptr;
    dropped.swap(shared_->finished);
  }
  wakeup_.reset();
}

std::shared_ptr<BodyPacker::Job> BodyPacker::Start(std::string& body,
                                                                 const PackSteps& steps,
                                                                 PackFn pack, Done done) {
  if (!wakeup_ || !pack) return nullptr;
  auto job = std::make_shared<Job>();
  job->body_ = std::move(body);
  job->steps_ = steps;
  job->pack_ = std::move(pack);
  try {
    WorkerThreads::Post(pool_name_, [shared = shared_, job] { Run(shared, job); });
  } catch (...) {
    // No thread to run it: the posted copy is gone, the body comes back.
    body = std::move(job->body_);
    return nullptr;
  }
  // Setting this after the post is not a race: the worker never touches done_, and OnWake runs on
  // this same thread, so not before Start returns.
  job->done_ = std::move(done);
  return job;
}

void BodyPacker::Run(const std::shared_ptr<Shared>& shared, std::shared_ptr<Job> job) {
  // Cancelled while it waited for a thread: nobody takes the body.
  if (job->cancelled_.load()) return;
  try {
    job->packed_ = job->pack_(std::move(job->body_), job->steps_);
  } catch (const std::exception& e) {
    job->packed_ = PackedBody();
    job->packed_.threw = true;
    job->packed_.what = e.what();
  } catch (...) {
    job->packed_ = PackedBody();
    job->packed_.threw = true;
    job->packed_.what = "unknown";
  }
  std::lock_guard<std::mutex> lock(shared->mutex);
  if (shared->wakeup == nullptr) return;
  shared->finished.push_back(std::move(job));
  shared->wakeup->Activate();
}

void BodyPacker::OnWake() {
  std::vector<std::shared_ptr<Job>> finished;
  {
    // The list is swapped out so that callbacks run unlocked; one that deletes the packer enters
    // the destructor, which takes this same mutex.
    std::lock_guard<std::mutex> lock(shared_->mutex);
    finished.swap(shared_->finished);
  }
  WeakRef self = weak_.Ref();
  for (std::shared_ptr<Job>& job : finished) {
    Done done = std::move(job->done_);
    job->done_ = nullptr;
    if (!done) continue;  // cancelled
    done(std::move(job->packed_));  // may delete the requester
    // Once the packer is gone the rest of the batch is dropped: with three finished jobs and the
    // first callback deleting it, the other two callbacks never run.
    if (!self) return;
  }
}

std::shared_ptr<BodyPacker::Job> LazyBodyPacker::Start(std::string& body, const PackSteps& steps,
                                                       BodyPacker::Done done) {
  if (!steps.compress && !steps.cipher) return nullptr;
  if (!packer_) {
    if (base_ == nullptr) return nullptr;
    packer_ = std::make_unique<BodyPacker>(base_, pool_name_);
  }
  return packer_->Start(body, steps, pack_fn, std::move(done));
}

}  // namespace zq

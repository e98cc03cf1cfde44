/*
 * Routes each request a test proxy receives into one task creation call, overwriting its target
 * and key from fixture fields, and holds the play config from start to stop.
 */
#include "quendix/src/core/proxy/play/tests/stellar_guru_test_helper.h"

#include <utility>

#include "quendix/netlib/http/http_request_record.h"
#include "quendix/src/core/base/context.h"
#include "quendix/src/core/config/config_manager.h"
#include "quendix/src/core/config/play_config.h"
#include "quendix/src/core/proxy/media_info.h"
#include "quendix/src/core/proxy/play/stellar_guru_task.h"
#include "quendix/src/core/proxy/proxy_manager.h"
#include "quendix/src/core/proxy/request_mode.h"
#include "quendix/src/core/proxy/task_factory.h"

namespace zq {
namespace sgt_test {

void StellarGuruFixture::StartProxy(bool keep_sources) {
  // The handler captures this, so it reads origin_url_ and task_id_ when a request arrives, not
  // when the proxy starts.
  PlayerFixture::StartProxy(keep_sources, [this](http::Request&& request, http::Responder* responder) {
    request.target = origin_url_;
    request.path_key = task_id_;
    proxy_->CreateStellarGuruTask(std::move(request), responder, kRequestModePlay, MediaInfo());
  });
  config_ = context_->config_manager_->GetPlayConfig("", false);
}

void StellarGuruFixture::StopProxy() {
  PlayerFixture::StopProxy();
  // Releases the fixture's share; config_ is null from here until the next StartProxy.
  config_.reset();
}

// Searches by the current task_id_, so changing it after a request looks for a different key.
StellarGuruTask* StellarGuruFixture::FindTask() const {
  return PlayerFixture::FindTask<StellarGuruTask>(TaskKind::kStellarGuru, task_id_);
}

}  // namespace sgt_test
}  // namespace zq

#include "quendix/src/core/proxy/play/tests/stellar_guru_test_helper.h"

#include <atomic>
#include <thread>
#include <utility>

#include "quendix/netlib/http/http_request_record.h"
#include "quendix/netlib/http/http_server.h"
#include "quendix/netlib/http/tests/http_server_test_helper.h"
#include "quendix/src/core/base/context.h"
#include "quendix/src/core/base/peer_source_factory.h"
#include "quendix/src/core/config/config_manager.h"
#include "quendix/src/core/config/local_static_config.h"
#include "quendix/src/core/config/play_config.h"
#include "quendix/src/core/proxy/media_info.h"
#include "quendix/src/core/proxy/play/stellar_guru_task.h"
#include "quendix/src/core/proxy/proxy_manager.h"
#include "quendix/src/core/proxy/request_mode.h"
#include "quendix/src/core/proxy/task_factory.h"
#include "quendix/src/core/report/report_config.h"

namespace zq {
namespace sgt_test {

StellarGuruFixture::StellarGuruFixture() = default;
StellarGuruFixture::~StellarGuruFixture() = default;

void StellarGuruFixture::StartProxy(bool keep_sources) {
  ReportConfig& report = LocalStaticConfig<ReportConfig>::Instance();
  report.DisableSample = true;
  report.Interval = 3600000;
  context_ = std::make_unique<Context>(loop_.base());
  if (!keep_sources) context_->peer_source_factory_->Clear();
  context_->proxy_manager_ = std::make_unique<ProxyManager>(context_.get());
  proxy_ = context_->proxy_manager_.get();
  config_ = context_->config_manager_->GetPlayConfig("", false);
  server_ = std::make_unique<HttpServer>(context_->http_context_.get(), "[PLAYER]", true);
  server_->AddHandler("*", [this](http::Request&& request, http::Responder* responder) {
    request.target = origin_url_;
    request.path_key = task_id_;
    proxy_->CreateStellarGuruTask(std::move(request), responder, kRequestModePlay, MediaInfo());
  });
  ASSERT_EQ(server_->Listen(0, "127.0.0.1"), 0);
}

void StellarGuruFixture::StopProxy() {
  if (context_) context_->proxy_manager_.reset();
  server_.reset();
  config_.reset();
  context_.reset();
}

pure_test::Reply StellarGuruFixture::Fetch(const std::string& range_header) {
  std::string raw;
  std::atomic<bool> done{false};
  int port = server_->port();
  std::thread client([&] {
    zq_test::RawClient c(port);
    std::string req =
        "GET /" + task_id_ + " HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) + "\r\n";
    if (!range_header.empty()) req += "Range: " + range_header + "\r\n";
    c.Send(req + "\r\n");
    raw = c.ReadAll(5000);
    done = true;
  });
  EXPECT_TRUE(loop_.RunUntil([&] { return done.load(); }, 15000));
  client.join();
  return pure_test::ParseReply(raw);
}

StellarGuruTask* StellarGuruFixture::FindTask() const {
  const ProxyManager::TaskList* list = proxy_->FindTasks(TaskKind::kStellarGuru, task_id_);
  if (list == nullptr || list->empty()) return nullptr;
  return static_cast<StellarGuruTask*>(list->front().get());
}

}  // namespace sgt_test
}  // namespace zq
